// Operating-system threads kept for reuse by the POSIX backend's
// CreateThread: a thread whose body has returned is parked, and the next
// body runs on a parked thread instead of a new one.
//
// Starting a thread costs a clone, a stack and, at its end, a join and the
// release of that stack; a keep-alive sender started for every held message
// pays that twice per message although it sends nothing unless a check
// outlasts its interval. A parked worker takes a new body with one wake-up.
//
// Unloading: a parked worker waits inside this library's code. Drain wakes
// every parked worker, makes it end and joins it, so that once it returns no
// worker executes code of this library; the library drains from a static
// destructor (which runs before the code is unmapped, at dlclose or at
// exit). A worker parked longer than the idle time-out ends by itself and is
// joined by the next Submit or Drain.
//
// The pool's state has constant initialisation and no destructor: a body
// that is still running when the library drains (a thread detached by
// closing its handle) finds the pool intact when it returns, and ends.
#pragma once

#ifndef _WIN32

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

namespace platform {

// One body to run on a worker. Owned by the submitter; the pool only holds
// it from Submit until Finish has been called.
class PoolJob {
 public:
  virtual ~PoolJob() = default;

  // Runs the body, outside the pool's lock; answers the body's result.
  virtual uint32_t Run() = 0;
  // Publishes the body's end, with the pool's lock held: whoever sees the
  // end afterwards also sees the worker parked or queued for joining, which
  // Drain waits for. The job may be freed from here on.
  virtual void Finish(uint32_t result) = 0;

  // The signal mask the body runs with (a new thread's would be its
  // creator's). Set by the submitter.
  sigset_t signalMask;
};

struct WorkerPoolCounts {
  uint64_t threadsStarted = 0;  // operating-system threads started, ever
  uint32_t parked = 0;          // workers waiting for a body
  uint32_t ended = 0;           // workers that ended and wait to be joined
};

class WorkerPool {
 public:
  // How long a parked worker waits for a body before it ends.
  static constexpr uint32_t kDefaultIdleTimeoutMs = 15000;
  // Parked workers kept at most; a worker whose body ends beyond that ends.
  static constexpr uint32_t kMaxParked = 512;

  constexpr WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a parked worker, or on a new thread when none is parked.
  // False when no thread could be started (the job is then not touched).
  // Joins workers that ended since the last call.
  bool Submit(PoolJob* job);

  // Makes every parked worker end and joins it, together with the workers
  // that ended by themselves and those whose body ends meanwhile. Bodies
  // still running are not waited for. The pool stays usable.
  void Drain();

  // For tests; applies to workers as they park.
  void SetIdleTimeout(uint32_t milliseconds) { idleTimeoutMs_.store(milliseconds); }

  WorkerPoolCounts Counts();

 private:
  struct Worker;

  static void* WorkerMain(void* raw);
  // Parks `self` until a job comes (answered) or it must end (null: it was
  // moved to the ended list). REQUIRES: mutex_ held.
  PoolJob* Park(Worker* self);
  // Takes the ended list. REQUIRES: mutex_ held.
  Worker* TakeEnded();
  static void JoinAll(Worker* ended);
  // REQUIRES: mutex_ held (both).
  void Unlink(Worker* worker);
  void EndLocked(Worker* worker);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  // Signalled when a worker moves to the ended list.
  pthread_cond_t workerEnded_ = PTHREAD_COND_INITIALIZER;
  // Parked workers, most recently parked first. Guarded by mutex_ (all).
  Worker* parkedHead_ = nullptr;
  uint32_t parked_ = 0;
  // Ended workers not joined yet, through Worker::next.
  Worker* ended_ = nullptr;
  uint32_t endedCount_ = 0;
  // Workers a drain told to end that are not on the ended list yet.
  uint32_t leaving_ = 0;
  uint32_t draining_ = 0;  // drains in progress
  uint64_t threadsStarted_ = 0;
  std::atomic<uint32_t> idleTimeoutMs_{kDefaultIdleTimeoutMs};
};

}  // namespace platform

#endif  // !_WIN32
