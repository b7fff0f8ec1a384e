/*
 * Exercises the host's session lock from one thread and from several: nested holds, sharing,
 * exclusion in both directions, upgrading, and a counter that only the exclusive lock protects.
 * The blocking tests do not measure time. They raise a flag before releasing and let the second
 * thread report whether it saw the flag once it got the lock. Every test works on one lock made by
 * the fixture's own host.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/host.h"
#include "host/host_object.h"
#include "platform/platform.h"
#include "tests/support/io_util.h"

namespace {

using testing_support::ScopedObject;

constexpr uint32_t kGenerousMs = 10000;

class SessionLockTest : public ::testing::Test {
 protected:
  // lock_ is made by host_, so host_ must stay declared before it; that order also destroys the
  // lock holder before the host.
  SessionLockTest() : lock_(host_.NewSessionLock()) {}
  framework::Host host_;
  ScopedObject lock_;
};

TEST_F(SessionLockTest, ReentrantSharedAndExclusive) {
  // Unlock is not told which mode to release, so each call undoes one Lock. Two exclusive holds
  // and a shared one need three calls, and the fourth is refused.
  EXPECT_EQ(host::Lock(lock_, true), ERR_OK);
  EXPECT_EQ(host::Lock(lock_, true), ERR_OK);
  EXPECT_EQ(host::Lock(lock_, false), ERR_OK);  // shared inside exclusive
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_UNEXPECTED);  // nothing held any more
  EXPECT_EQ(host::Lock(lock_, false), ERR_OK);
  EXPECT_EQ(host::Lock(lock_, false), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_UNEXPECTED);
}

TEST_F(SessionLockTest, SharersDoNotExcludeEachOther) {
  ASSERT_EQ(host::Lock(lock_, false), ERR_OK);
  std::atomic<HostError> other{ERR_UNEXPECTED};
  std::thread sharer([&] {
    other = host::Lock(lock_, false);
    host::Unlock(lock_);
  });
  sharer.join();  // would hang if a sharer blocked another
  EXPECT_EQ(other.load(), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
}

// A thread asking while the lock is held exclusively gets it only after the
// holder has let go: the holder raises `released` before its Unlock, and the
// waiter must see it.
TEST_F(SessionLockTest, ExclusiveExcludesSharersAndWriters) {
  for (const bool waiterExclusive : {false, true}) {
    ASSERT_EQ(host::Lock(lock_, true), ERR_OK);
    platform::Handle started = platform::CreateManualResetEvent(false);
    std::atomic<bool> released{false};
    std::atomic<bool> sawReleased{false};
    std::thread waiter([&] {
      // The event only tells that the thread is about to ask for the lock. A working lock gives
      // the same result whether the request comes before or after the release, so the test cannot
      // fail by timing.
      platform::SetEvent(started);
      host::Lock(lock_, waiterExclusive);
      sawReleased = released.load();
      host::Unlock(lock_);
    });
    ASSERT_EQ(platform::WaitForObject(started, kGenerousMs), platform::WaitResult::kSignalled);
    released = true;
    EXPECT_EQ(host::Unlock(lock_), ERR_OK);
    waiter.join();
    EXPECT_TRUE(sawReleased.load()) << (waiterExclusive ? "writer" : "sharer");
    platform::CloseHandle(started);
  }
}

TEST_F(SessionLockTest, WriterWaitsForSharers) {
  ASSERT_EQ(host::Lock(lock_, false), ERR_OK);
  platform::Handle started = platform::CreateManualResetEvent(false);
  std::atomic<bool> released{false};
  std::atomic<bool> sawReleased{false};
  // The reverse of the test above: here a shared hold has to keep a writer out.
  std::thread writer([&] {
    platform::SetEvent(started);
    host::Lock(lock_, true);
    sawReleased = released.load();
    host::Unlock(lock_);
  });
  ASSERT_EQ(platform::WaitForObject(started, kGenerousMs), platform::WaitResult::kSignalled);
  released = true;
  host::Unlock(lock_);
  writer.join();
  EXPECT_TRUE(sawReleased.load());
  platform::CloseHandle(started);
}

TEST_F(SessionLockTest, SoleSharerIsUpgradedAndUnlocksBoth) {
  ASSERT_EQ(host::Lock(lock_, false), ERR_OK);
  // The same thread already holds the lock shared. With no other sharer the exclusive request must
  // succeed at once instead of waiting for its own hold.
  ASSERT_EQ(host::Lock(lock_, true), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_OK);
  EXPECT_EQ(host::Unlock(lock_), ERR_UNEXPECTED);
  // Free again for another thread's exclusive lock.
  std::thread other([&] {
    EXPECT_EQ(host::Lock(lock_, true), ERR_OK);
    host::Unlock(lock_);
  });
  other.join();
}

TEST_F(SessionLockTest, ManyThreadsCountUnderTheExclusiveLock) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  // A plain long on purpose: a lock that let two writers in could lose updates, and the sum would
  // fall short of 6 * 2000 = 12000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // Adding i shifts the shared rounds from thread to thread, so sharers and writers mix. The
        // shared hold is released before the exclusive request, so no upgrade is asked for here.
        if ((round + i) % 3 == 0) {
          host::Lock(lock_, false);
          host::Unlock(lock_);
        }
        host::Lock(lock_, true);
        counter = counter + 1;
        host::Unlock(lock_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST_F(SessionLockTest, ObjectsThatAreNoLockRefuse) {
  ScopedObject io(host_.NewTempIo());
  // An IO's method table is no lock table; the lock entry points check the
  // object they are called on.
  const HostLockMethods* methods = host::MethodsOf<HostLockMethods>(lock_);
  EXPECT_EQ(methods->Lock(io, 1), ERR_BAD_POINTER);
  EXPECT_EQ(methods->Unlock(io, 0), ERR_BAD_POINTER);
}

}  // namespace
