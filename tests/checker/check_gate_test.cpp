// The bound on checks running at once, through the mail checker with a
// gate scanner (a scripted clamd that holds each request until the test
// lets it go): N run, the next waits its turn in order, and a stop while it
// waits defers its message.
#include "checker/check_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checker/mail_checker.h"
#include "framework/host.h"
#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::ClamdSessionReader;
using checker_test::FakeDaemon;
using checker_test::WriteAll;

constexpr auto kLong = std::chrono::seconds(60);

// A clamd that holds every request until Release lets that many go, and
// counts the requests it holds.
class GateClamd {
 public:
  GateClamd()
      : daemon_([this](int fd) {
          ClamdSessionReader session(fd);
          std::string message;
          while (session.Next(&message) == ClamdSessionReader::Got::kInstream) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            order_.push_back(message);
            changed_.notify_all();
            changed_.wait_for(lock, kLong, [&] { return released_ > 0; });
            --released_;
            --held_;
            lock.unlock();
            if (!WriteAll(fd, session.Numbered("stream: OK"))) return;
          }
        }) {}
  ~GateClamd() { Release(1000); }

  std::string Address() const { return daemon_.Address(); }
  void Release(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  // Waits until `count` requests are held.
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLong, [&] { return held_ == count; });
  }
  // Waits until `count` requests have come.
  bool WaitSeen(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLong, [&] { return order_.size() == count; });
  }
  int held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int released_ = 0;
  std::vector<std::string> order_;  // the messages, as they came
  FakeDaemon daemon_;               // last: its threads use the members above
};

class CheckGateTest : public ::testing::Test {
 protected:
  // Checks `text` on a thread of its own; the decision lands in *out.
  std::thread CheckOnThread(MailChecker& checker, std::string text, CheckDecision* out) {
    return std::thread([this, &checker, text, out] {
      HostObject* io = host_.NewTempIo();
      uint32_t written = 0;
      host::WriteAt(io, &written, 0, text.data(), static_cast<uint32_t>(text.size()));
      *out = checker.Check(io, 0);
      host::CloseObject(io);
    });
  }

  framework::Host host_;
};

std::string Message(int n) { return "Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n"; }

TEST_F(CheckGateTest, NChecksRunAtOnceAndTheNextWaitsItsTurnInOrder) {
  constexpr int kLimit = 2;
  GateClamd clamd;
  CheckerOptions options;
  options.clamdAddress = clamd.Address();
  options.gate = std::make_shared<CheckGate>(kLimit);
  MailChecker checker(host_, options);
  std::string error;
  ASSERT_TRUE(checker.Prepare(&error)) << error;

  std::vector<CheckDecision> decisions(kLimit + 2);
  std::vector<std::thread> threads;
  for (int n = 0; n < kLimit; ++n) {
    threads.push_back(CheckOnThread(checker, Message(n), &decisions[n]));
  }
  ASSERT_TRUE(clamd.WaitHeld(kLimit));
  // Two more come, one after the other: both wait, clamd sees neither.
  threads.push_back(CheckOnThread(checker, Message(kLimit), &decisions[kLimit]));
  ASSERT_TRUE(options.gate->WaitForWaiting(1, kLong));
  threads.push_back(CheckOnThread(checker, Message(kLimit + 1), &decisions[kLimit + 1]));
  ASSERT_TRUE(options.gate->WaitForWaiting(2, kLong));
  EXPECT_EQ(options.gate->running(), static_cast<size_t>(kLimit));
  EXPECT_EQ(clamd.held(), kLimit);

  // One ends: the first that waited starts, the second still waits.
  clamd.Release(1);
  ASSERT_TRUE(clamd.WaitSeen(kLimit + 1));
  EXPECT_EQ(clamd.order().back(), Message(kLimit));
  EXPECT_EQ(clamd.held(), kLimit);
  EXPECT_EQ(options.gate->waiting(), 1u);
  clamd.Release(3);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clamd.order().back(), Message(kLimit + 1));
  for (size_t n = 0; n < decisions.size(); ++n) {
    EXPECT_EQ(decisions[n].verdict, CheckVerdict::kClean) << n << ": " << decisions[n].detail;
    EXPECT_FALSE(decisions[n].deferred) << n;
    EXPECT_EQ(decisions[n].waited.count() > 0, n >= kLimit) << n;
  }
  EXPECT_NE(DescribeDecision(decisions[kLimit]).find("for its turn (--max-concurrent-checks 2)"),
            std::string::npos)
      << DescribeDecision(decisions[kLimit]);
  EXPECT_EQ(DescribeDecision(decisions[0]).find("--max-concurrent-checks"), std::string::npos);
  EXPECT_EQ(options.gate->running(), 0u);
}

TEST_F(CheckGateTest, AStopWhileACheckWaitsDefersItsMessage) {
  GateClamd clamd;
  CheckerOptions options;
  options.clamdAddress = clamd.Address();
  options.onScannerError = OnScannerError::kPass;  // a stop defers all the same
  options.gate = std::make_shared<CheckGate>(1);
  MailChecker checker(host_, options);
  std::string error;
  ASSERT_TRUE(checker.Prepare(&error)) << error;

  CheckDecision running;
  CheckDecision waiting;
  std::thread first = CheckOnThread(checker, Message(1), &running);
  ASSERT_TRUE(clamd.WaitHeld(1));
  std::thread second = CheckOnThread(checker, Message(2), &waiting);
  ASSERT_TRUE(options.gate->WaitForWaiting(1, kLong));
  options.gate->Stop();
  second.join();
  EXPECT_TRUE(waiting.deferred);
  EXPECT_EQ(waiting.verdict, CheckVerdict::kError);
  EXPECT_EQ(waiting.detail, "pop3guard is stopping: the check had not begun");
  EXPECT_NE(DescribeDecision(waiting).find("deferred"), std::string::npos)
      << DescribeDecision(waiting);
  // The one running goes on to its verdict.
  clamd.Release(1);
  first.join();
  EXPECT_EQ(running.verdict, CheckVerdict::kClean) << running.detail;
  EXPECT_FALSE(running.deferred);
  // The request answers a failure: the plug-in does not deliver, the
  // message stays on the server.
  HostObject* io = host_.NewTempIo();
  EXPECT_EQ(checker.Answer(nullptr, io), ERR_NOT_AVAILABLE);
  host::CloseObject(io);
  EXPECT_EQ(clamd.order().size(), 1u);
}

TEST(CheckGateUnitTest, ALimitRaisedLetsTheWaitingStartAndZeroBoundsNothing) {
  CheckGate gate(1);
  ASSERT_EQ(gate.Enter(), CheckGate::Entry::kEntered);
  std::vector<std::thread> waiters;
  for (int n = 0; n < 2; ++n) {
    waiters.emplace_back([&gate] {
      bool waited = false;
      EXPECT_EQ(gate.Enter(&waited), CheckGate::Entry::kEntered);
      EXPECT_TRUE(waited);
    });
  }
  ASSERT_TRUE(gate.WaitForWaiting(2, kLong));
  gate.SetLimit(0);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(gate.running(), 3u);
  bool waited = true;
  EXPECT_EQ(gate.Enter(&waited), CheckGate::Entry::kEntered);
  EXPECT_FALSE(waited);
  for (int n = 0; n < 4; ++n) gate.Leave();
  gate.Stop();
  EXPECT_EQ(gate.Enter(), CheckGate::Entry::kStopped);
  gate.Start();
  EXPECT_EQ(gate.Enter(), CheckGate::Entry::kEntered);
  gate.Leave();
}

}  // namespace
}  // namespace checker
