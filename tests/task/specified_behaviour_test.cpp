// Behaviours of the task that other programs rely on, each pinned down: the
// stop procedure's wait line at most once a second, and what a process
// request answers for each kind of result of the session's processor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "session/mail_session_processor.h"
#include "task/pop3_protocoller.h"
#include "task/stop_clock.h"
#include "tests/task/task_fixture.h"

using namespace pop3;  // the plug-in under test

namespace {

using task_test::FakeSession;
using task_test::TaskTest;

// The stop procedure's clock for StopWaitTest: it reads the seconds of
// `script`, one a call, and once they are used up the last session closes.
struct ScriptedStop {
  std::vector<std::time_t> seconds;
  size_t calls = 0;
  TaskTest* test = nullptr;
  std::function<void()> closeLast;
};
ScriptedStop* scripted = nullptr;

std::time_t ScriptedSeconds() {
  const size_t call = scripted->calls++;
  if (call + 1 == scripted->seconds.size()) {
    scripted->closeLast();
  }
  return scripted->seconds[std::min(call, scripted->seconds.size() - 1)];
}

class StopWaitTest : public TaskTest {
 protected:
  ~StopWaitTest() override {
    SetStopClock(nullptr);
    scripted = nullptr;
  }
};

TEST_F(StopWaitTest, TheLineForTheSessionsLeftComesAtMostOnceASecond) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  FakeSession session;
  ASSERT_EQ(CreateSession(session), ERR_OK);
  ASSERT_EQ(Task()->sessionCount, 1);
  stopAllAnswer_ = 1;  // the monitor has sessions to stop: the task waits

  // Seven rounds of the wait over three seconds; the session closes in the
  // last one.
  ScriptedStop script{{1000, 1000, 1000, 1001, 1001, 1002, 1002}, 0, this, {}};
  script.closeLast = [&] { CloseSession(session); };
  scripted = &script;
  SetStopClock(&ScriptedSeconds);
  ASSERT_EQ(SetState(TASK_REQUEST_STOP), ERR_OK);

  EXPECT_EQ(script.calls, script.seconds.size());
  const std::vector<std::string> lines = TaskLines();
  const auto waits = std::count(lines.begin(), lines.end(), "pop3\tStill 1 sessions to wait...");
  EXPECT_EQ(waits, 3) << "one line in each of the three seconds";
  EXPECT_EQ(lines.back(), "pop3\tStop request processed");
}

// A processor whose Process answers what the test says.
class AnsweringProcessor final : public CMailSessionProcessor {
 public:
  explicit AnsweringProcessor(HostError answer) : answer_(answer) {}
  int32_t Run() override { return 0; }
  HostError Process(int32_t, const uint8_t*, uint32_t) override { return answer_; }
  HostError Init(const void*) override { return ERR_OK; }

 private:
  ~AnsweringProcessor() override = default;
  const HostError answer_;
};

struct ResultCase {
  const char* name;
  HostError processed;  // what the processor's Process answers
  uint32_t status;      // what the request's status then reads
  HostError answer;     // what the task answers the request
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ProcessResultTest : public TaskTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ProcessResultTest, MapsToTheRequestsStatusAndAnswer) {
  const ResultCase& c = GetParam();
  FakeSession session;
  auto* const processor = new AnsweringProcessor(c.processed);
  session.context[TrafficProtocoller::kPop3HandlerContextWord] =
      reinterpret_cast<uintptr_t>(processor);
  uint32_t status = 0x5a5a5a5au;
  EXPECT_EQ(Process(session, SIDE_SERVER, "+OK\r\n", task_, &status), c.answer);
  EXPECT_EQ(status, c.status);
  session.context[TrafficProtocoller::kPop3HandlerContextWord] = 0;
  processor->Release();
}

INSTANTIATE_TEST_SUITE_P(Results, ProcessResultTest,
                         ::testing::Values(
                             // A failed Process: not taken (-1), and the request answered 0.
                             ResultCase{"MinusOne", -1, 0xffffffffu, 0},
                             ResultCase{"Unexpected", ERR_UNEXPECTED, 0xffffffffu, 0},
                             ResultCase{"MostNegative", INT32_MIN, 0xffffffffu, 0},
                             ResultCase{"Ok", ERR_OK, PS_PROCESSING, 1},
                             ResultCase{"Positive", 1, PS_PROCESSING, 1}),
                         [](const ::testing::TestParamInfo<ResultCase>& param) {
                           return param.param.name;
                         });

}  // namespace
