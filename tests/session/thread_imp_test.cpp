#include "session/thread_imp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "session/mail_session_processor.h"

using namespace pop3;  // the plug-in under test

namespace {

// A body that reports what it saw and waits for the stop event, or returns
// at once.
class Worker : public CThreadImp {
 public:
  explicit Worker(bool returnAtOnce = false, int32_t answer = 0)
      : returnAtOnce_(returnAtOnce), answer_(answer) {
    started_ = platform::CreateManualResetEvent(false);
  }
  // Stops here, not only in a base destructor: the thread runs Worker::Run and uses started_, so
  // it must have ended before this part of the object goes and the handle is closed.
  ~Worker() override {
    Stop();
    platform::CloseHandle(started_);
  }

  int32_t Run() override {
    // A zero timeout only polls the event. The result is stored before started_ is signalled, so a
    // test that has passed WaitStarted reads this run's value.
    sawSignalledAtStart_ =
        platform::WaitForObject(StopEvent(), 0) == platform::WaitResult::kSignalled;
    runs_.fetch_add(1);
    platform::SetEvent(started_);
    if (!returnAtOnce_) {
      platform::WaitForObject(StopEvent(), platform::kInfinite);
    }
    return answer_;
  }

  bool WaitStarted() {
    // Bounded to 20 seconds, so a thread that never starts fails the test instead of hanging it.
    return platform::WaitForObject(started_, 20000) == platform::WaitResult::kSignalled;
  }
  // The event is manual-reset and stays signalled after a run; call this between Stop and the next
  // Start.
  void ResetStarted() { platform::ResetEvent(started_); }
  bool EventSignalled() const {
    return platform::WaitForObject(StopEvent(), 0) == platform::WaitResult::kSignalled;
  }
  bool Held() const { return HoldsThread(); }
  platform::Handle Thread() const { return ThreadHandle(); }

  std::atomic<int> runs_{0};
  std::atomic<bool> sawSignalledAtStart_{false};

 private:
  platform::Handle started_ = nullptr;
  const bool returnAtOnce_;
  const int32_t answer_;
};

TEST(ThreadImp, StopWithoutStartAnswersZeroAndLeavesTheEventAlone) {
  Worker worker;
  EXPECT_EQ(worker.Stop(), ERR_OK);
  EXPECT_FALSE(worker.EventSignalled());
  EXPECT_FALSE(worker.Held());
}

TEST(ThreadImp, StartRunsTheBodyAndStopEndsIt) {
  Worker worker;
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_FALSE(worker.sawSignalledAtStart_);
  EXPECT_EQ(worker.Stop(), ERR_OK);
  EXPECT_FALSE(worker.Held());
  EXPECT_TRUE(worker.EventSignalled());  // left signalled
  EXPECT_EQ(worker.runs_.load(), 1);
}

TEST(ThreadImp, SecondStartWhileRunningFailsAndTheFirstThreadGoesOn) {
  Worker worker;
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_EQ(worker.Start(), ERR_UNEXPECTED);
  EXPECT_TRUE(worker.Held());
  // The refused Start must not disturb the stop event, or the first body would wake and end.
  EXPECT_FALSE(worker.EventSignalled());
  EXPECT_EQ(worker.Stop(), ERR_OK);
  EXPECT_EQ(worker.runs_.load(), 1);
}

TEST(ThreadImp, RestartAfterStopSeesAnUnsignalledEvent) {
  Worker worker;
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  worker.Stop();
  // Without this, the next WaitStarted would return on the first run's signal, and the check after
  // it could read the old sawSignalledAtStart_.
  worker.ResetStarted();
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_FALSE(worker.sawSignalledAtStart_);
  worker.Stop();
  EXPECT_EQ(worker.runs_.load(), 2);
}

TEST(ThreadImp, AFinishedThreadStillBlocksStartUntilStop) {
  Worker worker(/*returnAtOnce=*/true);
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  // Waits on the thread itself, since started_ is signalled before the body returns. Even a
  // finished thread keeps its handle held, which is why the next Start is refused.
  ASSERT_EQ(platform::WaitForObject(worker.Thread(), 20000), platform::WaitResult::kSignalled);
  EXPECT_EQ(worker.Start(), ERR_UNEXPECTED);
  EXPECT_EQ(worker.Stop(), ERR_OK);  // the body has returned: no wait
  EXPECT_FALSE(worker.Held());
  worker.ResetStarted();
  EXPECT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_EQ(worker.Stop(), ERR_OK);
}

// Whatever the body answers, the thread ends with exit code 0, so an answer
// of 259 cannot pass for a running thread.
class ExitCode : public ::testing::TestWithParam<int32_t> {};

TEST_P(ExitCode, IsZeroWhateverTheBodyAnswers) {
  Worker worker(/*returnAtOnce=*/true, GetParam());
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_EQ(platform::WaitForObject(worker.Thread(), 20000), platform::WaitResult::kSignalled);
  // Starts non-zero, so the 0 expected below has to come from the call.
  uint32_t code = 1;
  ASSERT_TRUE(platform::GetExitCodeThread(worker.Thread(), &code));
  EXPECT_EQ(code, 0u);
  worker.Stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, ExitCode,
                         ::testing::Values(0, 1, static_cast<int32_t>(platform::kStillActive), -1,
                                           ERR_UNEXPECTED));

// StartAfter: the thread is made at its deadline, or never when Stop comes
// first; meanwhile the object holds it as if it ran.
TEST(ThreadImp, StoppedBeforeItsDeadlineTheBodyNeverRuns) {
  Worker worker;
  ASSERT_EQ(worker.StartAfter(600000), ERR_OK);
  EXPECT_TRUE(worker.Held());
  EXPECT_EQ(worker.Start(), ERR_UNEXPECTED);
  EXPECT_EQ(worker.StartAfter(1), ERR_UNEXPECTED);
  EXPECT_EQ(worker.Stop(), ERR_OK);
  EXPECT_FALSE(worker.Held());
  EXPECT_EQ(worker.runs_.load(), 0);
  // Started again at once, it runs and sees an unsignalled event.
  ASSERT_EQ(worker.Start(), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_FALSE(worker.sawSignalledAtStart_.load());
  worker.Stop();
}

TEST(ThreadImp, AtItsDeadlineTheBodyRunsAndStopEndsIt) {
  Worker worker;
  ASSERT_EQ(worker.StartAfter(1), ERR_OK);
  ASSERT_TRUE(worker.WaitStarted());
  EXPECT_FALSE(worker.sawSignalledAtStart_.load());
  EXPECT_TRUE(worker.Held());
  EXPECT_EQ(worker.Stop(), ERR_OK);  // the body waits for the event: ended by it
  EXPECT_FALSE(worker.Held());
  EXPECT_EQ(worker.runs_.load(), 1);
}

TEST(ThreadImp, DestructionStopsARunningThread) {
  auto worker = std::make_unique<Worker>();
  ASSERT_EQ(worker->Start(), ERR_OK);
  ASSERT_TRUE(worker->WaitStarted());
  worker.reset();  // joins; a leak or a hang here is the failure
}

// The base of session processors answers "not recognised" to everything.
class BareProcessor : public CMailSessionProcessor {
 public:
  int32_t Run() override { return 0; }
  HostError Process(int32_t, const uint8_t*, uint32_t) override { return ERR_OK; }
  HostError Init(const void*) override { return ERR_OK; }
};

TEST(MailSessionProcessor, BaseDetectAnswersNotRecognised) {
  BareProcessor processor;
  const uint8_t retr[] = "RETR 1\r\n";
  // The size leaves out the string's terminating NUL: 9 - 1 = 8 bytes.
  EXPECT_EQ(processor.Detect(SIDE_CLIENT, retr, sizeof retr - 1), VERDICT_NOT_RECOGNISED);
  EXPECT_EQ(processor.Detect(SIDE_SERVER, retr, sizeof retr - 1), VERDICT_NOT_RECOGNISED);
  EXPECT_EQ(processor.Detect(SIDE_CLIENT, nullptr, 0), VERDICT_NOT_RECOGNISED);
  // An unknown side and a null pointer with a non-zero length: the base has to answer without
  // reading the data.
  EXPECT_EQ(processor.Detect(7, nullptr, 100), VERDICT_NOT_RECOGNISED);
}

}  // namespace
