// Operating-system threads kept for reuse by the POSIX backend's
// CreateThread: a thread whose body has returned is parked, and a later
// body runs on a parked thread instead of a new one.
//
// Starting a thread costs a clone, a stack and, at its end, a join and the
// release of that stack; a keep-alive sender started for every held message
// paid that twice per message although it sends nothing unless a check
// outlasts its interval. Handing a body to a parked worker costs no clone,
// but still a wake-up of another thread, and the wait for its end another:
// where waking a thread takes an interrupt of another processor (notably in
// a virtual machine) that is most of what such a short-lived body costs.
//
// Deferred start: a body does not start on a worker at once but within the
// start delay (2 ms), as if its thread had not been scheduled yet. One
// parked worker, the timekeeper, wakes every millisecond while bodies were
// started recently and hands each one whose delay has passed to a worker
// (itself first). A body that is waited for without a time-out before it
// has started runs in the waiting thread, with its creator's signal mask:
// a keep-alive sender stopped right after a quick check never wakes another
// thread at all. A wait with a time-out hands a body that has not started
// to a worker at once. Waits, exit codes and closing behave as for a thread
// of its own.
//
// Unloading: a parked worker waits inside this library's code. Drain hands
// every deferred body to a worker, makes every parked worker (the timekeeper
// too) end and joins it, so that once it returns no worker executes code of
// this library but bodies still running. The library's static destructor
// (which runs before the code is unmapped, at dlclose or at exit) calls
// DrainForUnload, which also waits a while for the bodies still running and
// closes the pool, so that a body returning later ends its worker instead of
// parking it. A worker parked longer than the idle time-out ends by itself
// and is joined by the next Submit or Drain.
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

// One body to run. Owned by the submitter; the pool only holds it from
// Submit until Finish has been called.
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

 private:
  friend class WorkerPool;
  // The pool's bookkeeping, guarded by its mutex.
  enum class Stage { kNew, kDeferred, kStarted };
  Stage stage_ = Stage::kNew;
  uint64_t startBy_ = 0;         // monotonic nanoseconds, while deferred
  PoolJob* previous_ = nullptr;  // in the deferred list
  PoolJob* next_ = nullptr;
};

struct WorkerPoolCounts {
  uint64_t threadsStarted = 0;  // operating-system threads started, ever
  uint64_t ranInline = 0;       // bodies run by a thread that waited for them
  uint32_t parked = 0;          // workers waiting for a body (the timekeeper too)
  uint32_t ended = 0;           // workers that ended and wait to be joined
  uint32_t deferred = 0;        // bodies not started yet
};

class WorkerPool {
 public:
  // How long a parked worker waits for a body before it ends.
  static constexpr uint32_t kDefaultIdleTimeoutMs = 15000;
  // How long a body may wait for a worker.
  static constexpr uint32_t kDefaultStartDelayUs = 2000;
  // How often the timekeeper looks for bodies to start, and for how long
  // after the last Submit it goes on doing so.
  static constexpr uint64_t kTimekeeperPeriodNs = uint64_t{1000} * 1000;
  static constexpr uint64_t kTimekeeperActiveNs = uint64_t{50} * 1000 * 1000;
  // Parked workers kept at most; a worker whose body ends beyond that ends.
  static constexpr uint32_t kMaxParked = 512;

  constexpr WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes `job` to be run: deferred, or with no start delay handed to a
  // parked worker or a new thread at once. False when no thread could be
  // had for it (the job is then not touched). Joins workers that ended
  // since the last call.
  bool Submit(PoolJob* job);

  // Called by a thread about to wait for `job`'s end: a job not started
  // yet runs in this thread when `inlineAllowed` (the wait has no time-out),
  // else it is handed to a worker now.
  void Claim(PoolJob* job, bool inlineAllowed);

  // Hands every deferred job to a worker, makes every parked worker end and
  // joins it, together with the workers that ended by themselves and those
  // whose body ends meanwhile. Bodies still running are not waited for. The
  // pool stays usable.
  void Drain();

  // For the library's unload: drains, waits up to `waitMs` for the workers
  // still running a body (a thread whose handle was closed while it ran)
  // and leaves the pool closed: a body that returns from now on ends its
  // worker instead of parking it in code that is about to be unmapped, and
  // Submit fails.
  void DrainForUnload(uint32_t waitMs);

  // For tests; applied to what comes after.
  void SetIdleTimeout(uint32_t milliseconds) { idleTimeoutMs_.store(milliseconds); }
  // 0: every body is handed to a worker at Submit.
  void SetStartDelay(uint32_t microseconds) { startDelayUs_.store(microseconds); }

  WorkerPoolCounts Counts();

 private:
  struct Worker;

  static void* WorkerMain(void* raw);
  // What `self` runs next: a job, or null when it must end (it is then on
  // the ended list). REQUIRES: mutex_ held (for every member below).
  PoolJob* Park(Worker* self);
  // Starts `job` on a parked worker or a new thread; false when neither
  // can be had.
  bool HandOff(PoolJob* job);
  // A new thread for `job` (null: the new worker becomes the timekeeper).
  Worker* StartThread(PoolJob* job);
  // Makes a parked worker (or a new thread) the timekeeper, unless there is
  // one.
  bool AppointTimekeeper();
  // Queues `job` to start at `startBy`, first or last.
  void Defer(PoolJob* job, uint64_t startBy, bool first);
  void Undefer(PoolJob* job);
  Worker* TakeEnded();
  static void JoinAll(Worker* ended);
  void Unlink(Worker* worker);
  void EndLocked(Worker* worker);
  // Tells every parked worker and the timekeeper to end.
  void TellParkedToLeave();

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  // Signalled when a worker moves to the ended list.
  pthread_cond_t workerEnded_ = PTHREAD_COND_INITIALIZER;
  // Parked workers, most recently parked first; the timekeeper is not
  // among them. Guarded by mutex_ (all).
  Worker* parkedHead_ = nullptr;
  uint32_t parked_ = 0;
  Worker* timekeeper_ = nullptr;
  // Deferred jobs in the order of their start.
  PoolJob* deferredHead_ = nullptr;
  PoolJob* deferredTail_ = nullptr;
  uint32_t deferred_ = 0;
  uint64_t lastSubmit_ = 0;  // monotonic nanoseconds
  // Ended workers not joined yet, through Worker::next.
  Worker* ended_ = nullptr;
  uint32_t endedCount_ = 0;
  // Workers a drain told to end that are not on the ended list yet.
  uint32_t leaving_ = 0;
  uint32_t draining_ = 0;  // drains in progress (one more for good once closed)
  bool closed_ = false;    // by DrainForUnload
  uint32_t workers_ = 0;   // threads started that have not ended
  uint64_t threadsStarted_ = 0;
  uint64_t ranInline_ = 0;
  std::atomic<uint32_t> idleTimeoutMs_{kDefaultIdleTimeoutMs};
  std::atomic<uint32_t> startDelayUs_{kDefaultStartDelayUs};
};

}  // namespace platform

#endif  // !_WIN32
