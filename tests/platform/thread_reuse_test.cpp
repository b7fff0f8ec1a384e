// Thread bodies on reused workers (POSIX backend): the handle semantics stay
// those of a thread of its own, while a body that follows another costs no
// new operating-system thread, and one stopped before it has started costs
// no other thread at all; idle workers end, and a library's workers are
// joined before it is unloaded.
#ifndef _WIN32

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::Handle;
using platform::WaitResult;

constexpr uint32_t kGenerousMs = 10000;

// The kernel's id of the calling thread.
pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread `tid` of this process has gone (a joined thread may
// still be listed for a moment after the join has returned). Threads are
// followed by id rather than counted: a sanitizer's runtime has threads of
// its own.
bool ThreadGone(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

// Waits until `done()` holds, up to a generous time-out.
template <typename Done>
bool WaitUntil(Done done) {
  for (uint32_t waited = 0; waited < kGenerousMs; ++waited) {
    if (done()) return true;
    platform::Sleep(1);
  }
  return done();
}

// What a body saw of the thread it ran on.
struct Seen {
  Handle release = nullptr;  // waited for before answering, when set
  pthread_t self{};
  bool usr2Blocked = false;
  uint32_t result = 0;
  pid_t tid = 0;

  static uint32_t Run(void* raw) {
    auto* seen = static_cast<Seen*>(raw);
    seen->self = pthread_self();
    seen->tid = ThreadId();
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen->usr2Blocked = sigismember(&mask, SIGUSR2) == 1;
    if (seen->release != nullptr) platform::WaitForObject(seen->release, platform::kInfinite);
    return seen->result;
  }
};

// Starts a body with `seen`, waits for it and closes the handle.
void RunToEnd(Seen* seen) {
  Handle thread = platform::CreateThread(&Seen::Run, seen);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
  platform::CloseHandle(thread);
}

// Starts a body for each of `bodies` (their `release` set), sets `release`
// once all have started, and waits for each: their workers are parked when
// this returns.
void RunAtOnce(std::vector<Seen>* bodies, Handle release) {
  std::vector<Handle> threads;
  for (Seen& seen : *bodies) {
    threads.push_back(platform::CreateThread(&Seen::Run, &seen));
    ASSERT_NE(threads.back(), nullptr);
  }
  platform::SetEvent(release);
  for (Handle thread : threads) {
    EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
    platform::CloseHandle(thread);
  }
}

// Bodies handed to workers at once (no start delay), so that what runs on
// which worker can be seen.
class ThreadReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetThreadStartDelay(0); }
  void TearDown() override {
    platform::SetThreadPoolIdleTimeout(15000);
    platform::SetThreadStartDelay(2000);
    platform::DrainThreadPool();
  }
};

TEST_F(ThreadReuseTest, AFollowingBodyRunsOnTheParkedWorker) {
  Seen first{nullptr, {}, false, 1};
  RunToEnd(&first);
  const uint64_t started = platform::GetThreadPoolCounts().threadsStarted;
  EXPECT_GE(platform::GetThreadPoolCounts().parked, 1u);
  for (uint32_t round = 0; round < 100; ++round) {
    Seen next{nullptr, {}, false, round};
    RunToEnd(&next);
    // The worker parked before the waiter could start the next body, and
    // the most recently parked one is taken first.
    EXPECT_TRUE(pthread_equal(next.self, first.self)) << round;
  }
  EXPECT_EQ(platform::GetThreadPoolCounts().threadsStarted, started);
}

TEST_F(ThreadReuseTest, AReusedWorkerKeepsTheHandleSemantics) {
  Seen warmUp{nullptr, {}, false, 0};
  RunToEnd(&warmUp);
  Handle release = platform::CreateManualResetEvent(false);
  ASSERT_NE(release, nullptr);
  struct Case {
    uint32_t result;
  };
  // 259 is the still-active value: a body may answer it all the same.
  for (const Case c : {Case{0}, Case{42}, Case{platform::kStillActive}, Case{0xffffffffu}}) {
    SCOPED_TRACE(c.result);
    platform::ResetEvent(release);
    Seen seen{release, {}, false, c.result};
    Handle thread = platform::CreateThread(&Seen::Run, &seen);
    ASSERT_NE(thread, nullptr);
    uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, platform::kStillActive);
    EXPECT_EQ(platform::WaitForObject(thread, 1), WaitResult::kTimedOut);
    platform::SetEvent(release);
    EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
    EXPECT_EQ(platform::WaitForObject(thread, 0), WaitResult::kSignalled);
    ASSERT_TRUE(platform::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, c.result);
    EXPECT_TRUE(pthread_equal(seen.self, warmUp.self));
    platform::CloseHandle(thread);
  }
  platform::CloseHandle(release);
}

TEST_F(ThreadReuseTest, ManyBodiesAtOnceReuseTheWorkersOfTheLastRound) {
  constexpr int kThreads = 24;
  Handle release = platform::CreateManualResetEvent(false);
  ASSERT_NE(release, nullptr);
  uint64_t startedAfterFirstRound = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    platform::ResetEvent(release);
    std::vector<Seen> seen(kThreads, Seen{release, {}, false, 7});
    ASSERT_NO_FATAL_FAILURE(RunAtOnce(&seen, release));
    EXPECT_GE(platform::GetThreadPoolCounts().parked, static_cast<uint32_t>(kThreads));
    if (round == 0) {
      startedAfterFirstRound = platform::GetThreadPoolCounts().threadsStarted;
    } else {
      EXPECT_EQ(platform::GetThreadPoolCounts().threadsStarted, startedAfterFirstRound);
    }
  }
  platform::CloseHandle(release);
}

TEST_F(ThreadReuseTest, TheBodyRunsWithItsCreatorsSignalMask) {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  Seen blocked{nullptr, {}, false, 0};
  RunToEnd(&blocked);
  EXPECT_TRUE(blocked.usr2Blocked);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
  Seen unblocked{nullptr, {}, false, 0};
  RunToEnd(&unblocked);
  EXPECT_TRUE(pthread_equal(unblocked.self, blocked.self));  // the same worker
  EXPECT_FALSE(unblocked.usr2Blocked);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
  Seen again{nullptr, {}, false, 0};
  RunToEnd(&again);
  EXPECT_TRUE(again.usr2Blocked);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST_F(ThreadReuseTest, IdleWorkersEndAndAreJoinedByTheNextStart) {
  platform::DrainThreadPool();
  platform::SetThreadPoolIdleTimeout(20);
  Seen first{nullptr, {}, false, 0};
  RunToEnd(&first);
  EXPECT_TRUE(WaitUntil([] { return platform::GetThreadPoolCounts().parked == 0; }));
  EXPECT_EQ(platform::GetThreadPoolCounts().endedUnjoined, 1u);
  platform::SetThreadPoolIdleTimeout(15000);
  const uint64_t started = platform::GetThreadPoolCounts().threadsStarted;
  Seen next{nullptr, {}, false, 0};
  RunToEnd(&next);
  // A new thread, and the ended one joined on the way.
  EXPECT_EQ(platform::GetThreadPoolCounts().threadsStarted, started + 1);
  EXPECT_EQ(platform::GetThreadPoolCounts().endedUnjoined, 0u);
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(first.tid); }));
  EXPECT_FALSE(ThreadGone(next.tid));
  platform::DrainThreadPool();
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(next.tid); }));
}

TEST_F(ThreadReuseTest, DrainJoinsParkedWorkersButNotRunningBodies) {
  platform::DrainThreadPool();
  Handle release = platform::CreateManualResetEvent(false);
  ASSERT_NE(release, nullptr);
  // Parked workers: four bodies at once.
  std::vector<Seen> parked(4, Seen{release, {}, false, 0});
  ASSERT_NO_FATAL_FAILURE(RunAtOnce(&parked, release));
  platform::ResetEvent(release);
  // Closed while it runs: detached, and still running through the drain.
  struct Running {
    Handle release;
    std::atomic<pid_t> tid{0};
  } running{release};
  Handle handle = platform::CreateThread(
      [](void* raw) -> uint32_t {
        auto* r = static_cast<Running*>(raw);
        r->tid.store(ThreadId());
        platform::WaitForObject(r->release, platform::kInfinite);
        return 0;
      },
      &running);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return running.tid.load() != 0; }));
  platform::CloseHandle(handle);
  platform::DrainThreadPool();
  EXPECT_EQ(platform::GetThreadPoolCounts().parked, 0u);
  EXPECT_EQ(platform::GetThreadPoolCounts().endedUnjoined, 0u);
  const pid_t runningTid = running.tid.load();
  for (const Seen& seen : parked) {
    if (seen.tid != runningTid) {
      EXPECT_TRUE(WaitUntil([&] { return ThreadGone(seen.tid); }));
    }
  }
  EXPECT_FALSE(ThreadGone(runningTid));
  platform::SetEvent(release);
  EXPECT_TRUE(WaitUntil([] { return platform::GetThreadPoolCounts().parked == 1; }));
  platform::DrainThreadPool();
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(runningTid); }));
  // The pool goes on after a drain.
  Seen after{nullptr, {}, false, 5};
  RunToEnd(&after);
  platform::CloseHandle(release);
}

// With the start delay (the default).
class DeferredStartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetThreadStartDelay(2000);
    platform::DrainThreadPool();
  }
};

TEST_F(DeferredStartTest, AThreadWaitedForBeforeItStartsRunsInTheWaiter) {
  Seen warmUp{nullptr, {}, false, 0};
  RunToEnd(&warmUp);
  // No body starts by itself here, however slowly this thread gets to wait.
  platform::SetThreadStartDelay(60 * 1000 * 1000);
  const platform::ThreadPoolCounts before = platform::GetThreadPoolCounts();
  for (uint32_t round = 0; round < 200; ++round) {
    Seen seen{nullptr, {}, false, round};
    Handle thread = platform::CreateThread(&Seen::Run, &seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(platform::WaitForObject(thread, platform::kInfinite), WaitResult::kSignalled);
    uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, round);
    platform::CloseHandle(thread);
    // Not a worker: this thread ran it (a worker of its own would have had
    // to be woken up twice).
    EXPECT_TRUE(pthread_equal(seen.self, pthread_self())) << round;
  }
  const platform::ThreadPoolCounts after = platform::GetThreadPoolCounts();
  EXPECT_EQ(after.threadsStarted, before.threadsStarted);
  EXPECT_EQ(after.ranInWaiter, before.ranInWaiter + 200);
  EXPECT_EQ(after.deferred, 0u);
}

TEST_F(DeferredStartTest, ABodyNobodyWaitsForStartsByItself) {
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst);
    Handle started = platform::CreateManualResetEvent(false);
    ASSERT_NE(started, nullptr);
    struct Body {
      Handle started;
      pthread_t self;
    } body{started, {}};
    Handle thread = platform::CreateThread(
        [](void* raw) -> uint32_t {
          auto* b = static_cast<Body*>(raw);
          b->self = pthread_self();
          platform::SetEvent(b->started);
          return 0;
        },
        &body);
    ASSERT_NE(thread, nullptr);
    if (closeFirst) platform::CloseHandle(thread);  // detached: it still runs
    EXPECT_EQ(platform::WaitForObject(started, kGenerousMs), WaitResult::kSignalled);
    EXPECT_FALSE(pthread_equal(body.self, pthread_self()));
    if (!closeFirst) {
      EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
      platform::CloseHandle(thread);
    }
    platform::CloseHandle(started);
  }
}

// A wait with a time-out does not run the body itself (it could not keep
// its time-out): the body starts on a worker at once.
TEST_F(DeferredStartTest, AWaitWithATimeOutStartsTheBodyOnAWorker) {
  Handle release = platform::CreateManualResetEvent(false);
  Handle started = platform::CreateManualResetEvent(false);
  ASSERT_NE(release, nullptr);
  ASSERT_NE(started, nullptr);
  platform::SetThreadStartDelay(60 * 1000 * 1000);  // never by itself here
  struct Body {
    Handle release;
    Handle started;
    pthread_t self;
  } body{release, started, {}};
  Handle thread = platform::CreateThread(
      [](void* raw) -> uint32_t {
        auto* b = static_cast<Body*>(raw);
        b->self = pthread_self();
        platform::SetEvent(b->started);
        platform::WaitForObject(b->release, platform::kInfinite);
        return 9;
      },
      &body);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform::GetThreadPoolCounts().deferred, 1u);
  EXPECT_EQ(platform::WaitForObject(thread, 0), WaitResult::kTimedOut);
  EXPECT_EQ(platform::WaitForObject(started, kGenerousMs), WaitResult::kSignalled);
  EXPECT_FALSE(pthread_equal(body.self, pthread_self()));
  uint32_t code = 0;
  ASSERT_TRUE(platform::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, platform::kStillActive);
  platform::SetEvent(release);
  EXPECT_EQ(platform::WaitForObject(thread, platform::kInfinite), WaitResult::kSignalled);
  ASSERT_TRUE(platform::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 9u);
  platform::CloseHandle(thread);
  platform::CloseHandle(release);
  platform::CloseHandle(started);
}

// Run in the waiter, a body still has its creator's signal mask, and the
// waiter gets its own back.
TEST_F(DeferredStartTest, InTheWaiterTheBodyHasItsCreatorsSignalMask) {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  platform::SetThreadStartDelay(60 * 1000 * 1000);  // the waiter runs it, however late
  Seen seen{nullptr, {}, false, 0};
  Handle thread = platform::CreateThread(&Seen::Run, &seen);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
  EXPECT_EQ(platform::WaitForObject(thread, platform::kInfinite), WaitResult::kSignalled);
  platform::CloseHandle(thread);
  EXPECT_TRUE(pthread_equal(seen.self, pthread_self()));
  EXPECT_TRUE(seen.usr2Blocked);
  sigset_t now;
  sigemptyset(&now);
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Bodies whose delay passes together start on workers of their own: the
// first one may wait for the second (a keep-alive sender runs until the
// check that another one's stop ends).
TEST_F(DeferredStartTest, BodiesThatStartTogetherRunOnWorkersOfTheirOwn) {
  platform::DrainThreadPool();  // no parked worker: the timekeeper is the only one
  Handle secondDone = platform::CreateManualResetEvent(false);
  Handle firstDone = platform::CreateManualResetEvent(false);
  ASSERT_NE(secondDone, nullptr);
  ASSERT_NE(firstDone, nullptr);
  struct Events {
    Handle secondDone;
    Handle firstDone;
  } events{secondDone, firstDone};
  // The second is due before the first, behind it in the queue: the
  // timekeeper wakes for the first and finds both due.
  platform::SetThreadStartDelay(20000);
  Handle first = platform::CreateThread(
      [](void* raw) -> uint32_t {
        auto* e = static_cast<Events*>(raw);
        const bool seen =
            platform::WaitForObject(e->secondDone, kGenerousMs) == WaitResult::kSignalled;
        platform::SetEvent(e->firstDone);
        return seen ? 1 : 0;
      },
      &events);
  platform::SetThreadStartDelay(1000);
  Handle second = platform::CreateThread(
      [](void* raw) -> uint32_t {
        platform::SetEvent(static_cast<Events*>(raw)->secondDone);
        return 2;
      },
      &events);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Waiting on the events, not the threads: neither body runs here.
  EXPECT_EQ(platform::WaitForObject(firstDone, 2 * kGenerousMs), WaitResult::kSignalled);
  EXPECT_EQ(platform::WaitForObject(first, kGenerousMs), WaitResult::kSignalled);
  EXPECT_EQ(platform::WaitForObject(second, kGenerousMs), WaitResult::kSignalled);
  uint32_t code = 0;
  ASSERT_TRUE(platform::GetExitCodeThread(first, &code));
  EXPECT_EQ(code, 1u);
  platform::CloseHandle(first);
  platform::CloseHandle(second);
  platform::CloseHandle(secondDone);
  platform::CloseHandle(firstDone);
}

// A timekeeper that starts two bodies at once while a third waits hands the
// second to a parked worker, which appoints a new timekeeper; the timekeeper
// must not appoint yet another, taking a second worker off the parked list
// that then neither keeps time nor is reached by a drain (and whose idle
// end unlinks it a second time, losing the list).
TEST_F(DeferredStartTest, StartingTwoBodiesAtOnceLosesNoParkedWorker) {
  platform::DrainThreadPool();
  platform::SetThreadPoolIdleTimeout(10 * 60 * 1000);
  // Four parked workers: four bodies at once, without delay.
  platform::SetThreadStartDelay(0);
  Handle release = platform::CreateManualResetEvent(false);
  ASSERT_NE(release, nullptr);
  std::vector<Seen> parked(4, Seen{release, {}, false, 0});
  ASSERT_NO_FATAL_FAILURE(RunAtOnce(&parked, release));
  // A is due after B but ahead of it in the queue, C well after both: the
  // timekeeper wakes for A and finds B due too, with C still waiting.
  Handle done[3] = {platform::CreateManualResetEvent(false),
                    platform::CreateManualResetEvent(false),
                    platform::CreateManualResetEvent(false)};
  const uint32_t delaysUs[3] = {20000, 1000, 300000};
  Handle bodies[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(done[i], nullptr);
    platform::SetThreadStartDelay(delaysUs[i]);
    bodies[i] = platform::CreateThread(
        [](void* raw) -> uint32_t {
          platform::SetEvent(static_cast<Handle>(raw));
          return 0;
        },
        done[i]);
    ASSERT_NE(bodies[i], nullptr);
  }
  // Waiting on the events, not the threads: no body runs here.
  for (Handle event : done) {
    EXPECT_EQ(platform::WaitForObject(event, kGenerousMs), WaitResult::kSignalled);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(platform::WaitForObject(bodies[i], kGenerousMs), WaitResult::kSignalled);
    platform::CloseHandle(bodies[i]);
    platform::CloseHandle(done[i]);
  }
  platform::DrainThreadPool();
  EXPECT_EQ(platform::GetThreadPoolCounts().parked, 0u);
  for (const Seen& seen : parked) {
    EXPECT_TRUE(WaitUntil([&] { return ThreadGone(seen.tid); })) << seen.tid;
  }
  platform::SetThreadPoolIdleTimeout(15000);
  platform::CloseHandle(release);
}

TEST_F(DeferredStartTest, DrainStartsTheBodiesThatHaveNotStarted) {
  platform::SetThreadStartDelay(60 * 1000 * 1000);
  Handle started = platform::CreateManualResetEvent(false);
  ASSERT_NE(started, nullptr);
  Handle thread = platform::CreateThread(
      [](void* raw) -> uint32_t {
        platform::SetEvent(static_cast<Handle>(raw));
        return 0;
      },
      started);
  ASSERT_NE(thread, nullptr);
  platform::CloseHandle(thread);
  EXPECT_EQ(platform::GetThreadPoolCounts().deferred, 1u);
  platform::DrainThreadPool();
  EXPECT_EQ(platform::GetThreadPoolCounts().deferred, 0u);
  EXPECT_EQ(platform::WaitForObject(started, kGenerousMs), WaitResult::kSignalled);
  platform::CloseHandle(started);
}

// The library's parked workers are joined when it is unloaded: afterwards
// none of its threads is left, and nothing of it runs (a worker left parked
// would wake into unmapped code at its idle time-out and crash the test).
TEST(ThreadUnloadTest, UnloadingALibraryJoinsItsParkedWorkers) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* library = dlopen(THREAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto run = reinterpret_cast<int (*)(int, pid_t*)>(dlsym(library, "ProbeRunThreads"));
    auto parked = reinterpret_cast<uint32_t (*)()>(dlsym(library, "ProbeParkedWorkers"));
    ASSERT_NE(run, nullptr);
    ASSERT_NE(parked, nullptr);
    pid_t workers[9] = {};
    EXPECT_EQ(run(8, workers), 9);
    EXPECT_EQ(parked(), 8u);  // one of them the timekeeper
    for (const pid_t tid : workers) {
      ASSERT_NE(tid, 0);
      EXPECT_FALSE(ThreadGone(tid));
    }
    ASSERT_EQ(dlclose(library), 0);
    // Really gone, not merely released.
    EXPECT_EQ(dlopen(THREAD_PROBE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    for (const pid_t tid : workers) {
      EXPECT_TRUE(WaitUntil([tid] { return ThreadGone(tid); })) << tid;
    }
  }
}

// A thread whose handle was closed while it ran, still running when the
// library is unloaded: the unload waits for it, so that it does not return
// into unmapped code (which would crash the test) or park a worker there.
TEST(ThreadUnloadTest, UnloadingALibraryWaitsForADetachedBody) {
  void* library = dlopen(THREAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto start = reinterpret_cast<int (*)(uint32_t, pid_t*)>(dlsym(library, "ProbeStartDetached"));
  ASSERT_NE(start, nullptr);
  pid_t tid = 0;
  ASSERT_EQ(start(300, &tid), 1);
  EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&tid, __ATOMIC_SEQ_CST) != 0; }));
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(dlopen(THREAD_PROBE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // Joined by the unload (without the wait it would wake into unmapped code).
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(__atomic_load_n(&tid, __ATOMIC_SEQ_CST)); }));
}

}  // namespace

#endif  // !_WIN32
