// The keep-alive senders of a processor made as the task makes it wait ten
// seconds between two lines: the interval is read off the clock they wait
// on, never waited for.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "session/keep_alive_clock.h"
#include "session/pop3_session_processor.h"
#include "tests/session/session_harness.h"

using namespace pop3;  // the plug-in under test

namespace {

using plugintest::ManualClock;
using sessiontest::ProcessorHarness;

// Passes the waits on to a manual clock and keeps the interval of each.
class IntervalRecorder final : public IKeepAliveClock {
 public:
  explicit IntervalRecorder(ManualClock& clock) : clock_(clock) {}

  void SenderStarted(platform::Handle stop) override { clock_.SenderStarted(stop); }
  bool WaitForNextLine(platform::Handle stop, uint32_t intervalMs) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      intervals_.push_back(intervalMs);
    }
    return clock_.WaitForNextLine(stop, intervalMs);
  }
  std::vector<uint32_t> Intervals() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return intervals_;
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::vector<uint32_t> intervals_;
};

TEST(KeepAliveIntervalTest, TheTasksProcessorWaitsTenSecondsBetweenTwoLines) {
  ProcessorHarness h;
  IntervalRecorder recorder(h.clock);
  // The task makes its processors without an interval of its own.
  h.processor = std::make_unique<CPOP3SessionProcessor>(&recorder);
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  // A slow check during which one interval passes: the server keep-alive
  // sends a NOOP.
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  h.Server(h.PendingReplyAnswers());
  h.Close();
  const std::vector<uint32_t> intervals = recorder.Intervals();
  ASSERT_FALSE(intervals.empty());
  for (const uint32_t interval : intervals) {
    EXPECT_EQ(interval, 10000u);
  }
}

}  // namespace
