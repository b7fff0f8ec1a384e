/*
 * Checks the bytes each end received against the script and words the mismatches as problems.
 * JudgeClient walks the expected segments in order, advancing one position in the received bytes
 * and taking one check record per body; JudgeServer needs just a prefix comparison. Both append to
 * the list that JudgeSweepOutcome starts from the run's own problems.
 */
#include "sweep_judge.h"

#include <algorithm>

#include "checker/antivirus_test_string.h"
#include "tests/content/transform_model.h"

namespace fault_sweep {
namespace {

// Offset of the first byte where `got` departs from `want`.
size_t FirstDifference(const std::string& got, const std::string& want) {
  const size_t common = std::min(got.size(), want.size());
  // Bounded by the shorter length, since this form of mismatch does not check the end of want. If
  // one string is a prefix of the other, the result is the shorter length: "ab" against "abcd"
  // gives 2.
  const auto at =
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), want.begin());
  return static_cast<size_t>(at.first - got.begin());
}

// The number counts all segments, not those of one sort: the LIST body, at index 4, is "body #5".
std::string SegmentName(const Segment& segment, size_t index) {
  return std::string(segment.body ? "body" : "status line") + " #" + std::to_string(index + 1);
}

void JudgeClient(const SweepScript& script, const SweepOutcome& outcome,
                 std::vector<std::string>& problems) {
  const std::string& got = outcome.clientReceived;
  size_t position = 0;
  size_t whole = 0;
  size_t check = 0;
  for (; whole < script.toClient.size(); ++whole) {
    const Segment& segment = script.toClient[whole];
    std::string want = segment.bytes;
    if (segment.body) {
      if (check == outcome.checks.size()) {
        if (position < got.size()) {
          problems.push_back("the client received bytes in place of " +
                             SegmentName(segment, whole) + ", which was never checked");
        }
        break;
      }
      const CheckRecord& record = outcome.checks[check++];
      if (!record.readable) {
        problems.push_back("the observer could not read back check #" + std::to_string(check));
        break;
      }
      if (record.given != segment.bytes) {
        problems.push_back("check #" + std::to_string(check) + " was given " +
                           std::to_string(record.given.size()) + " bytes that depart from " +
                           SegmentName(segment, whole) + " (" +
                           std::to_string(segment.bytes.size()) + " bytes) at offset " +
                           std::to_string(FirstDifference(record.given, segment.bytes)));
      }
      // Built from what the checker left, so a message replaced by the notice is judged by the
      // notice. A wrong record.given is reported above without stopping the walk.
      want = contenttest::ModelStuff(record.left);
    }
    // position never passes the end of got, so compare cannot throw. It clips at the end: with 10
    // bytes left and 15 wanted the segment counts as unmatched, and those 10 are reported below
    // even if the session ended.
    if (got.compare(position, want.size(), want) != 0) {
      break;
    }
    position += want.size();
  }
  if (position != got.size()) {
    const std::string next = whole < script.toClient.size()
                                 ? SegmentName(script.toClient[whole], whole)
                                 : std::string("the end of the dialogue");
    problems.push_back("after " + std::to_string(whole) + " whole segments the client received " +
                       std::to_string(got.size() - position) + " bytes that are not " + next);
  } else if (whole < script.toClient.size() && !outcome.sessionEnded) {
    problems.push_back("the client misses " + SegmentName(script.toClient[whole], whole) +
                       " while the session went on");
  }
  // Searches the whole stream, so the string is found even past the point where the walk stopped.
  if (got.find(checker::AntivirusTestString()) != std::string::npos) {
    problems.push_back("the client received the antivirus test string");
  }
}

void JudgeServer(const SweepScript& script, const SweepOutcome& outcome,
                 std::vector<std::string>& problems) {
  const std::string& got = outcome.serverReceived;
  const std::string& want = script.clientCommands;
  if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) {
    problems.push_back("the server received bytes the client did not send, from offset " +
                       std::to_string(FirstDifference(got, want)));
  } else if (got.size() < want.size() && !outcome.sessionEnded) {
    problems.push_back("the server misses client commands from offset " +
                       std::to_string(got.size()) + " while the session went on");
  }
}

}  // namespace

std::vector<std::string> JudgeSweepOutcome(const SweepScript& script, const SweepOutcome& outcome) {
  // A run that gave up before its session has empty streams and sessionEnded false, so problems
  // about missing data follow its own error in the list.
  std::vector<std::string> problems = outcome.problems;
  JudgeClient(script, outcome, problems);
  JudgeServer(script, outcome, problems);
  return problems;
}

}  // namespace fault_sweep
