/*
 * Checks the platform layer's events, threads, critical section, interlocked operations and sleep
 * against real threads. Thread bodies are plain functions that get one raw pointer, either an
 * event handle or state on the test's stack. That state must outlive its use, so tests wait for
 * the thread, or for an event it sets last, before leaving the scope. Where the order matters, an
 * event holds the body back, so the checks made meanwhile do not depend on scheduling.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

using platform::Handle;
using platform::WaitResult;

// Upper limit for waits that should succeed. They return as soon as the object is signalled, so
// only a failing test takes this long.
constexpr uint32_t kGenerousMs = 10000;

// Closes a platform handle at the end of a scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) platform::CloseHandle(handle_);
  }
  // Not copyable, because two owners would close the same handle twice.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  Handle get() const { return handle_; }

 private:
  Handle const handle_;
};

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  ScopedHandle event(platform::CreateManualResetEvent(false));
  ASSERT_NE(event.get(), nullptr);
  // A time-out of 0 only probes the state; the next line, with 1 ms, really waits.
  EXPECT_EQ(platform::WaitForObject(event.get(), 0), WaitResult::kTimedOut);
  EXPECT_EQ(platform::WaitForObject(event.get(), 1), WaitResult::kTimedOut);
  ASSERT_TRUE(platform::SetEvent(event.get()));
  EXPECT_EQ(platform::WaitForObject(event.get(), 0), WaitResult::kSignalled);
  // The earlier wait must not have used up the signal. If it had, this one would never return.
  EXPECT_EQ(platform::WaitForObject(event.get(), platform::kInfinite), WaitResult::kSignalled);
  ASSERT_TRUE(platform::ResetEvent(event.get()));
  EXPECT_EQ(platform::WaitForObject(event.get(), 0), WaitResult::kTimedOut);
}

TEST(EventTest, InitiallySignalled) {
  ScopedHandle event(platform::CreateManualResetEvent(true));
  EXPECT_EQ(platform::WaitForObject(event.get(), 0), WaitResult::kSignalled);
}

TEST(EventTest, SetFromAnotherThreadWakesEveryWaiter) {
  ScopedHandle event(platform::CreateManualResetEvent(false));
  ScopedHandle setter(platform::CreateThread(
      [](void* raw) -> uint32_t {
        platform::SetEvent(static_cast<Handle>(raw));
        return 0;
      },
      event.get()));
  ASSERT_NE(setter.get(), nullptr);
  // The setter may run before or after this wait begins; the event stays set, so both orders pass.
  EXPECT_EQ(platform::WaitForObject(event.get(), platform::kInfinite), WaitResult::kSignalled);
  EXPECT_EQ(platform::WaitForObject(event.get(), kGenerousMs), WaitResult::kSignalled);
  // The thread must be done with the event before the scope ends and closes it.
  EXPECT_EQ(platform::WaitForObject(setter.get(), kGenerousMs), WaitResult::kSignalled);
}

TEST(EventTest, NullHandleFails) {
  // A null handle is told apart from an object that is merely not signalled: kFailed, not
  // kTimedOut.
  EXPECT_EQ(platform::WaitForObject(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(platform::SetEvent(nullptr));
  EXPECT_FALSE(platform::ResetEvent(nullptr));
  platform::CloseHandle(nullptr);  // does nothing
}

// A thread body that waits for `release`, then answers `result`.
struct GatedBody {
  Handle release;
  uint32_t result;
  // Static, so that it fits CreateThread's plain function pointer; `raw` is the GatedBody, which
  // must live until the thread has returned.
  static uint32_t Run(void* raw) {
    auto* self = static_cast<GatedBody*>(raw);
    platform::WaitForObject(self->release, platform::kInfinite);
    return self->result;
  }
};

TEST(ThreadTest, ExitCodeIsStillActiveUntilTheBodyReturns) {
  ScopedHandle release(platform::CreateManualResetEvent(false));
  // The result has to differ from kStillActive, or the exit code could not show that the body has
  // ended.
  GatedBody body{release.get(), 42};
  ScopedHandle thread(platform::CreateThread(&GatedBody::Run, &body));
  ASSERT_NE(thread.get(), nullptr);
  uint32_t code = 0;
  ASSERT_TRUE(platform::GetExitCodeThread(thread.get(), &code));
  // The body cannot have returned yet, since `release` is not set, so there is no race with the
  // thread's start.
  EXPECT_EQ(code, platform::kStillActive);
  EXPECT_EQ(platform::WaitForObject(thread.get(), 1), WaitResult::kTimedOut);
  platform::SetEvent(release.get());
  EXPECT_EQ(platform::WaitForObject(thread.get(), kGenerousMs), WaitResult::kSignalled);
  ASSERT_TRUE(platform::GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  // A finished thread stays signalled.
  EXPECT_EQ(platform::WaitForObject(thread.get(), 0), WaitResult::kSignalled);
}

TEST(ThreadTest, ClosingARunningThreadDetachesIt) {
  ScopedHandle release(platform::CreateManualResetEvent(false));
  ScopedHandle finished(platform::CreateManualResetEvent(false));
  struct Body {
    Handle release;
    Handle finished;
  } body{release.get(), finished.get()};
  // A bare handle instead of a ScopedHandle, because the test closes it halfway through.
  Handle thread = platform::CreateThread(
      [](void* raw) -> uint32_t {
        auto* b = static_cast<Body*>(raw);
        platform::WaitForObject(b->release, platform::kInfinite);
        platform::SetEvent(b->finished);
        return 7;
      },
      &body);
  ASSERT_NE(thread, nullptr);
  // The body is still held by `release` here, so the handle is closed while the thread surely
  // runs.
  platform::CloseHandle(thread);
  platform::SetEvent(release.get());
  // With the thread's handle gone, only this event can show that the body went on to its end.
  EXPECT_EQ(platform::WaitForObject(finished.get(), kGenerousMs), WaitResult::kSignalled);
}

TEST(ThreadTest, ExitCodeOfSomethingElseFails) {
  ScopedHandle event(platform::CreateManualResetEvent(false));
  // A marker value: it must still be 5 after both failures, so a failed call leaves the output
  // alone.
  uint32_t code = 5;
  EXPECT_FALSE(platform::GetExitCodeThread(event.get(), &code));
  EXPECT_FALSE(platform::GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(platform::CreateThread(nullptr, nullptr), nullptr);
}

TEST(CriticalSectionTest, ReentrantForItsOwner) {
  platform::CriticalSection section;
  section.Enter();
  // A lock that is not reentrant would block its own thread here.
  section.Enter();
  { platform::CriticalSectionLock again(&section); }
  section.Leave();
  section.Leave();
}

// Threads that add to a plain counter under the section, entering it twice
// each time: the total is exact only if the section excludes.
TEST(CriticalSectionTest, ExcludesOtherThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  struct Shared {
    platform::CriticalSection section;
    long counter = 0;
  } shared;
  std::vector<Handle> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(platform::CreateThread(
        [](void* raw) -> uint32_t {
          auto* s = static_cast<Shared*>(raw);
          // kRounds is a constant, so the lambda needs no capture, and only a lambda without
          // captures converts to a function pointer.
          for (int round = 0; round < kRounds; ++round) {
            platform::CriticalSectionLock outer(&s->section);
            platform::CriticalSectionLock inner(&s->section);
            // Read and write are separate steps so that a missing lock shows: two threads that
            // both see 7 would both write 8, and one addition would be lost.
            const long seen = s->counter;
            s->counter = seen + 1;
          }
          return 0;
        },
        &shared));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (Handle thread : threads) {
    EXPECT_EQ(platform::WaitForObject(thread, 60000), WaitResult::kSignalled);
    platform::CloseHandle(thread);
  }
  // 8 threads with 5000 rounds each make 40000. The counter is read without the section because
  // the threads have been waited for.
  EXPECT_EQ(shared.counter, static_cast<long>(kThreads) * kRounds);
}

TEST(InterlockedTest, ResultsAndPreviousValues) {
  volatile int32_t value = 0;
  EXPECT_EQ(platform::InterlockedIncrement(&value), 1);
  EXPECT_EQ(platform::InterlockedIncrement(&value), 2);
  EXPECT_EQ(platform::InterlockedDecrement(&value), 1);
  // Exchange answers the old value, 1, and leaves 40, while increment and decrement answer the new
  // value.
  EXPECT_EQ(platform::InterlockedExchange(&value, 40), 1);
  EXPECT_EQ(platform::InterlockedRead(&value), 40);
  EXPECT_EQ(platform::InterlockedDecrement(&value), 39);
}

TEST(InterlockedTest, ExactUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  struct Shared {
    volatile int32_t counter = 0;
  } shared;
  std::vector<Handle> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(platform::CreateThread(
        [](void* raw) -> uint32_t {
          auto* s = static_cast<Shared*>(raw);
          for (int round = 0; round < kRounds; ++round) {
            platform::InterlockedIncrement(&s->counter);
          }
          for (int round = 0; round < kRounds / 2; ++round) {
            platform::InterlockedDecrement(&s->counter);
          }
          return 0;
        },
        &shared));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (Handle thread : threads) {
    EXPECT_EQ(platform::WaitForObject(thread, 60000), WaitResult::kSignalled);
    platform::CloseHandle(thread);
  }
  // Each thread adds 20000 and takes away 10000, so eight of them leave 80000.
  EXPECT_EQ(platform::InterlockedRead(&shared.counter), kThreads * (kRounds - kRounds / 2));
}

// Sleep waits at least as long as asked (the task's stop poll counts on
// it); Sleep(0) only yields.
TEST(SleepTest, WaitsAtLeastTheTimeAsked) {
  for (const uint32_t ms : {0U, 1U, 25U}) {
    const auto start = std::chrono::steady_clock::now();
    platform::Sleep(ms);
    // Only the lower limit is checked, since a busy system may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << ms;
  }
}

}  // namespace
