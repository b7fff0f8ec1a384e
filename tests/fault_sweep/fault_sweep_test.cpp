// The host-failure sweep: a whole session is played once to count the host
// calls the plug-in makes, then once more for every one of them with just
// that call failing. Each run must end without a crash, a leak, a corrupted
// or unchecked message at the client, or a task that cannot be stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sweep_judge.h"
#include "sweep_run.h"
#include "sweep_script.h"

namespace fault_sweep {
namespace {

using framework::HostOp;

// Each kind fails with a code it really answers in the host library.
struct OpCase {
  HostOp op;
  const char* name;
  HostError code;
};

// Names the case in gtest's messages.
void PrintTo(const OpCase& c, std::ostream* out) { *out << c.name; }

const OpCase kOpCases[] = {
    {HostOp::kCreateObject, "CreateObject", ERR_NO_MEMORY},
    {HostOp::kReadAt, "ReadAt", ERR_UNEXPECTED},   // the spill file's read failed
    {HostOp::kWriteAt, "WriteAt", ERR_NO_MEMORY},  // no room left
    {HostOp::kGetSize, "GetSize", ERR_UNEXPECTED},
    {HostOp::kSetSize, "SetSize", ERR_NO_MEMORY},
    {HostOp::kHeapRealloc, "HeapRealloc", ERR_NO_MEMORY},
    {HostOp::kSendMessage, "SendMessage", ERR_NOT_AVAILABLE},  // a side refused the data
    {HostOp::kLock, "Lock", ERR_UNEXPECTED},
};

const SweepScript& Script() {
  static const SweepScript script = BuildSweepScript();
  return script;
}

const SweepOutcome& CleanRun() {
  static const SweepOutcome outcome = RunSweepSession(Script(), std::nullopt);
  return outcome;
}

size_t IndexOf(HostOp op) { return static_cast<size_t>(op); }

// The numbers of the calls of `op` to fail, from the clean run: every call
// the plug-in made. Up to the failing call a run makes the same calls as
// the clean one, so the number names the same call, with one exception: the
// keep-alive threads create and write their line's IO while the session
// thread goes on, so for CreateObject and WriteAt the number names a call
// of whichever thread comes first. Among the writes are also the checker's
// notice writes, which interleave with those of the keep-alive threads and
// are failed as well.
std::vector<uint32_t> SweptCalls(const SweepOutcome& clean, HostOp op) {
  if (op == HostOp::kSendMessage) {
    return clean.pluginSends;
  }
  const std::vector<CallRange>& host = clean.hostCalls[IndexOf(op)];
  std::vector<uint32_t> calls;
  for (uint32_t call = 1; call <= clean.calls[IndexOf(op)]; ++call) {
    const bool hosts = std::any_of(host.begin(), host.end(), [call](const CallRange& range) {
      return call >= range.first && call <= range.last;
    });
    if (!hosts) {
      calls.push_back(call);
    }
  }
  return calls;
}

TEST(FaultSweepBaseline, TheCleanSessionDeliversEveryCheckedMessage) {
  const SweepOutcome& clean = CleanRun();
  for (const std::string& problem : JudgeSweepOutcome(Script(), clean)) {
    ADD_FAILURE() << problem;
  }
  EXPECT_FALSE(clean.sessionEnded) << clean.endReason;
  // LIST, UIDL and the three messages were checked; the infected one was
  // replaced by the checker's notice.
  const size_t bodies = static_cast<size_t>(std::count_if(
      Script().toClient.begin(), Script().toClient.end(), [](const Segment& s) { return s.body; }));
  EXPECT_EQ(clean.checks.size(), bodies);
  EXPECT_EQ(clean.replacedByChecker, 1u);
  // The large message went through a temporary IO that had spilled.
  ASSERT_FALSE(clean.checks.empty());
  EXPECT_TRUE(clean.checks.back().spilled);
  EXPECT_FALSE(clean.checks.front().spilled);
  for (const OpCase& c : kOpCases) {
    const size_t swept = SweptCalls(clean, c.op).size();
    const size_t checkerWrites = c.op == HostOp::kWriteAt ? clean.replacedByChecker : 0;
    std::printf("%s: %zu calls by the plug-in, %zu by the checker swept with them, %u in all\n",
                c.name, swept - checkerWrites, checkerWrites, clean.calls[IndexOf(c.op)]);
  }
}

class FaultSweepTest : public ::testing::TestWithParam<OpCase> {};

TEST_P(FaultSweepTest, EveryCallOfTheKindFailsOnce) {
  const OpCase& c = GetParam();
  const SweepOutcome& clean = CleanRun();
  ASSERT_TRUE(JudgeSweepOutcome(Script(), clean).empty()) << "the clean session already fails";
  const std::vector<uint32_t> calls = SweptCalls(clean, c.op);
  if (calls.empty()) {
    GTEST_SKIP() << "the plug-in makes no " << c.name << " call in the session";
  }
  // FAULT_SWEEP_CALL=n replays only the n-th point of each kind.
  size_t only = 0;
  if (const char* text = std::getenv("FAULT_SWEEP_CALL"); text != nullptr) {
    only = static_cast<size_t>(std::strtoul(text, nullptr, 10));
  }
  size_t failedPoints = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (only != 0 && i + 1 != only) {
      continue;
    }
    const std::string point = std::string(c.name) + " call " + std::to_string(i + 1) + " of " +
                              std::to_string(calls.size()) + " (host call number " +
                              std::to_string(calls[i]) + ")";
    SCOPED_TRACE(point);
    const SweepOutcome outcome = RunSweepSession(Script(), FailurePoint{c.op, calls[i], c.code});
    std::vector<std::string> problems = JudgeSweepOutcome(Script(), outcome);
    if (outcome.calls[IndexOf(c.op)] < calls[i]) {
      problems.push_back("the session never reached the call");
    }
    for (const std::string& problem : problems) {
      ADD_FAILURE() << problem;
    }
    failedPoints += problems.empty() ? 0 : 1;
  }
  std::printf("%s: %zu failure points, %zu of them failed\n", c.name, calls.size(), failedPoints);
}

INSTANTIATE_TEST_SUITE_P(HostOps, FaultSweepTest, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace fault_sweep
