#include "session/noop_server_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/fault_injector.h"
#include "platform/timed_start.h"
#include "tests/session/session_harness.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using framework::HostOp;
using plugintest::Bytes;
using plugintest::Delivery;
using plugintest::HostFixture;
using plugintest::Length;

// The base gives every test its own host, target and session, so neither faults nor recorded lines
// carry over.
class NoopThreadTest : public ::testing::Test, protected HostFixture {};

TEST_F(NoopThreadTest, SendsTheLineEveryIntervalUntilStopped) {
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                SIDE_CLIENT, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  // Three is a minimum. More lines may go out before Stop, so the checks below use the recorded
  // number and not 3.
  ASSERT_TRUE(target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, 3));
  EXPECT_EQ(sender.Stop(), ERR_OK);
  // Taken after Stop, this copy is the mark that the last check compares against.
  const std::vector<Delivery> sent = target->Deliveries();
  ASSERT_GE(sent.size(), 3u);
  for (const Delivery& d : sent) {
    EXPECT_EQ(d.msgId, PS_PROCESSING);
    EXPECT_EQ(d.status, PS_PROCESSING);
    EXPECT_EQ(d.direction, SIDE_CLIENT);
    EXPECT_EQ(d.bytes, kClientKeepAliveLine);
    EXPECT_EQ(d.clientProcessId, plugintest::kClientProcessId);  // session part copied
  }
  // Nothing answered them, and nothing consumes the client sender's count.
  EXPECT_EQ(sender.PendingReplies(), static_cast<int32_t>(sent.size()));
  EXPECT_EQ(target->Deliveries().size(), sent.size());  // stopped means stopped
}

TEST_F(NoopThreadTest, StopWithinTheFirstIntervalSendsNothing) {
  CNOOPThread sender;
  // The interval is 600000 ms, ten minutes, so the first line cannot fall due before Stop ends the
  // wait.
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  EXPECT_EQ(sender.Stop(), ERR_OK);
  EXPECT_TRUE(target->Deliveries().empty());
  EXPECT_EQ(sender.PendingReplies(), 0);
}

// The common case of a held message: its check ends within the interval.
// The sender then made no thread and not even its line's IO.
TEST_F(NoopThreadTest, StoppedWithinTheFirstIntervalItMadeNoThread) {
  const uint64_t startedBefore = platform::GetTimedStartCounts().started;
  const uint64_t createsBefore = host.Faults().Calls(HostOp::kCreateObject);
  for (int i = 0; i < 100; ++i) {
    CNOOPServerThread sender;
    ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                  SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
              ERR_OK);
    EXPECT_TRUE(sender.IsSending());
    EXPECT_EQ(sender.Stop(), ERR_OK);
    EXPECT_FALSE(sender.IsSending());
  }
  EXPECT_EQ(platform::GetTimedStartCounts().started, startedBefore);
  EXPECT_EQ(host.Faults().Calls(HostOp::kCreateObject), createsBefore);
  EXPECT_TRUE(target->Deliveries().empty());
}

// Made at the first line's deadline, the thread sends that line at once.
TEST_F(NoopThreadTest, TheThreadMadeAtTheDeadlineSendsTheFirstLineAtOnce) {
  const uint64_t startedBefore = platform::GetTimedStartCounts().started;
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                SIDE_CLIENT, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, 1));
  sender.Stop();
  EXPECT_EQ(platform::GetTimedStartCounts().started, startedBefore + 1);
}

TEST_F(NoopThreadTest, StartSendingWhileRunningFailsAndKeepsTheRunningLine) {
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  // Line and direction both differ from the running ones, so if the refused call had any effect it
  // would show as a client line.
  EXPECT_EQ(sender.StartSending(&session, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                SIDE_CLIENT, plugintest::kBusyIntervalMs, target->object()),
            ERR_UNEXPECTED);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 2));
  sender.Stop();
  EXPECT_EQ(target->CountLines(SIDE_CLIENT, kClientKeepAliveLine), 0u);
}

TEST_F(NoopThreadTest, AFailedSendTakesBackItsCount) {
  // The target records a message before it answers, so the lines can still be awaited although
  // each send fails.
  target->SetDeliveryAnswer(ERR_NOT_AVAILABLE);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 3));
  sender.Stop();
  // At least three lines reached the target, yet the count is 0: only sends that succeed stay
  // counted.
  EXPECT_EQ(sender.PendingReplies(), 0);
}

TEST_F(NoopThreadTest, AFailedSendInTheHostTakesBackItsCount) {
  // Sticky makes each send from the first on fail. With a single failure the later lines would
  // arrive and be counted.
  host.Faults().FailNth(HostOp::kSendMessage, 1, ERR_NO_MEMORY, /*sticky=*/true);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  // A few attempts, as the host counts them.
  ASSERT_TRUE(
      plugintest::SpinUntil([&] { return host.Faults().Calls(HostOp::kSendMessage) >= 3; }));
  // Stopped before the fault is cleared; the other way round, a line could still get through and
  // spoil both checks below.
  sender.Stop();
  host.Faults().Clear();
  EXPECT_EQ(sender.PendingReplies(), 0);
  // Here the send fails in the host, before the target's handler, so unlike in the test above
  // nothing is recorded.
  EXPECT_TRUE(target->Deliveries().empty());
}

// A line IO that cannot be made or filled ends the thread at once; nothing
// is sent and a Stop is still needed before the next start.
struct FailingOp {
  const char* name;
  HostOp op;
};
// GoogleTest finds this by argument type and prints the row's name in messages instead of its raw
// bytes.
void PrintTo(const FailingOp& row, std::ostream* os) { *os << row.name; }

class NoopRunFailure : public NoopThreadTest, public ::testing::WithParamInterface<FailingOp> {};

TEST_P(NoopRunFailure, EndsTheThreadWithoutSending) {
  // Not sticky, so just one call fails.
  host.Faults().FailNth(GetParam().op, 1, ERR_NO_MEMORY);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  // The start itself succeeds because the failing call is made later, on the sender's thread. The
  // test therefore waits until the host has counted that call.
  ASSERT_TRUE(plugintest::SpinUntil([&] { return host.Faults().Calls(GetParam().op) != 0; }));
  EXPECT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_UNEXPECTED);
  sender.Stop();
  EXPECT_TRUE(target->Deliveries().empty());
  EXPECT_EQ(sender.PendingReplies(), 0);
  // Cleared before the second start, which shows that a run ended by a failure leaves nothing
  // behind that hinders the next.
  host.Faults().Clear();
  // Armed again, it works.
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
  sender.Stop();
}

// The last argument names each case after its row, giving names that end in CreateObject and
// WriteAt instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(LineIo, NoopRunFailure,
                         ::testing::Values(FailingOp{"CreateObject", HostOp::kCreateObject},
                                           FailingOp{"WriteAt", HostOp::kWriteAt}),
                         [](const auto& row) { return std::string(row.param.name); });

// The clock decides when a line is due.

TEST_F(NoopThreadTest, EachTickOfTheClockSendsOneLine) {
  // Declared before the sender, which keeps a pointer to it, and so destroyed after it.
  plugintest::ManualClock clock;
  CNOOPThread sender(&clock);
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  // Both intervals pass at once, but the clock hands them out one per wait, so two separate lines
  // go out.
  clock.Tick(2);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 2));
  sender.Stop();
  // An exact number is possible here: after two lines the sender has used up its intervals, and
  // the clock ignores real time.
  EXPECT_EQ(target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 2u);
  EXPECT_EQ(sender.PendingReplies(), 2);
}

TEST_F(NoopThreadTest, ARepliedNoopIsCountedOff) {
  plugintest::ManualClock clock;
  // The server variant is used because it also takes reply reports, through IKeepAliveReplies.
  CNOOPServerThread sender(&clock);
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  clock.Tick(1);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
  // One tick allows one line, so the count is exactly 1 before the reply is reported.
  sender.Stop();
  ASSERT_EQ(sender.PendingReplies(), 1);
  // Counted off by whoever finds the reply; the count outlives the stop.
  IKeepAliveReplies& replies = sender;
  // Takes one line off the count, from 1 to 0, with the sender's thread already ended.
  replies.ReplyStripped();
  EXPECT_EQ(sender.PendingReplies(), 0);
}

// A clock whose wait watches no stop event: only SenderStopping ends it.
class StopBlindClock final : public IKeepAliveClock {
 public:
  void SenderStopping(platform::Handle stop) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = stop;
    }
    told_.notify_all();
  }
  bool WaitForNextLine(platform::Handle stop, uint32_t /*intervalMs*/) override {
    std::unique_lock<std::mutex> hold(mutex_);
    waiting_ = true;
    told_.notify_all();
    // Bounded, so that a sender that never tells the clock fails the test
    // instead of hanging it.
    toldInTime_ = told_.wait_for(hold, std::chrono::seconds(10), [&] { return stopping_ == stop; });
    EXPECT_EQ(platform::WaitForObject(stop, 0), platform::WaitResult::kSignalled)
        << "the clock was told of the stop before its event was set";
    return false;
  }
  bool ToldInTime() {
    std::lock_guard<std::mutex> hold(mutex_);
    return toldInTime_;
  }
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> hold(mutex_);
    return told_.wait_for(hold, std::chrono::seconds(30), [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  platform::Handle stopping_{};
  bool waiting_ = false;
  bool toldInTime_ = false;
};

TEST_F(NoopThreadTest, StopTellsTheClockSoThatItsWaitEnds) {
  StopBlindClock clock;
  CNOOPThread sender(&clock);
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(clock.WaitUntilWaiting());
  EXPECT_EQ(sender.Stop(), ERR_OK);
  EXPECT_TRUE(clock.ToldInTime()) << "Stop did not tell the clock";
  EXPECT_FALSE(sender.IsSending());
  EXPECT_EQ(target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 0u);
}

// A clock that makes a sender's thread only when told to, as a clock that
// knows when the first line is due does.
class DeferringClock final : public IKeepAliveClock {
 public:
  bool StartsWhenDue(platform::Handle /*stop*/, const std::function<void()>& start) override {
    start_ = start;
    return true;
  }
  void SenderStopping(platform::Handle /*stop*/) override {
    start_ = nullptr;
    ++stops_;
  }
  bool WaitForNextLine(platform::Handle stop, uint32_t /*intervalMs*/) override {
    // One line, then the stop.
    if (!sentOne_.exchange(true)) {
      return true;
    }
    platform::WaitForObject(stop, platform::kInfinite);
    return false;
  }
  // The start, as the clock would call it at the first line's time.
  void StartNow() { std::exchange(start_, nullptr)(); }
  bool HoldsStart() const { return start_ != nullptr; }
  int Stops() const { return stops_; }

 private:
  std::function<void()> start_;
  int stops_ = 0;
  std::atomic<bool> sentOne_{false};
};

TEST_F(NoopThreadTest, OnAClockThatStartsItWhenDueNoThreadRunsBefore) {
  DeferringClock clock;
  CNOOPThread sender(&clock);
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(clock.HoldsStart());
  EXPECT_TRUE(sender.IsSending());
  // Held as if it ran: a second start is refused.
  EXPECT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_UNEXPECTED);
  clock.StartNow();
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
  EXPECT_EQ(sender.Stop(), ERR_OK);
  EXPECT_FALSE(sender.IsSending());
  EXPECT_EQ(target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 1u);
}

TEST_F(NoopThreadTest, OnAClockThatStartsItWhenDueAStopFirstMakesNoThread) {
  DeferringClock clock;
  CNOOPThread sender(&clock);
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  EXPECT_EQ(sender.Stop(), ERR_OK);
  EXPECT_FALSE(sender.IsSending());
  EXPECT_FALSE(clock.HoldsStart()) << "the clock still holds the start after Stop";
  EXPECT_EQ(clock.Stops(), 1);
  EXPECT_EQ(target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 0u);
  // And it can be started again.
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, plugintest::kQuietIntervalMs, target->object()),
            ERR_OK);
  EXPECT_TRUE(clock.HoldsStart());
  EXPECT_EQ(sender.Stop(), ERR_OK);
}

}  // namespace
