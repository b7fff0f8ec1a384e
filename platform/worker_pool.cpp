#include "platform/worker_pool.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace platform {

// One operating-system thread. Made by StartThread, freed by whoever joins
// it.
struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  // Signalled when a job arrives, the worker is made the timekeeper, or a
  // drain tells it to end. On the monotonic clock, for the time-outs.
  pthread_cond_t wake;
  // Guarded by the pool's mutex (the four below).
  PoolJob* job = nullptr;      // the body to run next
  bool leave = false;          // a drain told it to end
  Worker* previous = nullptr;  // in the parked list
  Worker* next = nullptr;      // in the parked list, then in the ended list
  // Set by the thread itself as it ends (a joiner must not depend on the
  // id pthread_create stores, which the thread may outrun).
  pthread_t id{};
  // The signal mask this thread runs with now; touched by the thread only.
  sigset_t signalMask;
};

namespace {

uint64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

timespec AtNs(uint64_t ns) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns / 1000000000u);
  at.tv_nsec = static_cast<long>(ns % 1000000000u);
  return at;
}

// Holds a pthread mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexLock() { pthread_mutex_unlock(mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* const mutex_;
};

void CurrentSignalMask(sigset_t* mask) {
  sigemptyset(mask);
  pthread_sigmask(SIG_SETMASK, nullptr, mask);
}

}  // namespace

bool WorkerPool::Submit(PoolJob* job) {
  Worker* ended = nullptr;
  bool taken = true;
  {
    MutexLock lock(&mutex_);
    ended = TakeEnded();
    job->stage_ = PoolJob::Stage::kNew;
    const uint32_t delayUs = startDelayUs_.load();
    if (closed_) {
      taken = false;  // the library is going away
    } else if (delayUs == 0 || draining_ > 0) {
      taken = HandOff(job);
    } else {
      const uint64_t now = NowNs();
      lastSubmit_ = now;
      Defer(job, now + uint64_t{delayUs} * 1000u, false);
      if (timekeeper_ == nullptr && !AppointTimekeeper()) {
        // No thread would ever start it.
        Undefer(job);
        job->stage_ = PoolJob::Stage::kNew;
        taken = false;
      }
    }
  }
  // Outside the lock: these have ended or are about to.
  JoinAll(ended);
  return taken;
}

void WorkerPool::Claim(PoolJob* job, bool inlineAllowed) {
  {
    MutexLock lock(&mutex_);
    if (job->stage_ != PoolJob::Stage::kDeferred) {
      return;
    }
    Undefer(job);
    if (!inlineAllowed) {
      if (!HandOff(job)) {
        Defer(job, job->startBy_, true);  // the timekeeper tries again
      }
      return;
    }
    job->stage_ = PoolJob::Stage::kStarted;
    ++ranInline_;
  }
  sigset_t own;
  CurrentSignalMask(&own);
  const bool swap = std::memcmp(&own, &job->signalMask, sizeof(sigset_t)) != 0;
  if (swap) {
    pthread_sigmask(SIG_SETMASK, &job->signalMask, nullptr);
  }
  const uint32_t result = job->Run();
  if (swap) {
    pthread_sigmask(SIG_SETMASK, &own, nullptr);
  }
  MutexLock lock(&mutex_);
  job->Finish(result);
}

bool WorkerPool::HandOff(PoolJob* job) {
  job->stage_ = PoolJob::Stage::kStarted;
  Worker* worker = parkedHead_;
  if (worker != nullptr) {
    Unlink(worker);
  } else if (timekeeper_ != nullptr) {
    // Rather than a new thread. Deferred jobs get another timekeeper (a new
    // thread, there being no parked one); without them the next worker to
    // park keeps the time.
    worker = std::exchange(timekeeper_, nullptr);
  }
  if (worker != nullptr) {
    worker->job = job;
    pthread_cond_signal(&worker->wake);
    if (timekeeper_ == nullptr && deferred_ > 0) {
      AppointTimekeeper();
    }
    return true;
  }
  if (StartThread(job) != nullptr) {
    return true;
  }
  job->stage_ = PoolJob::Stage::kNew;
  return false;
}

WorkerPool::Worker* WorkerPool::StartThread(PoolJob* job) {
  // Owned by the new thread while it runs, then by whoever joins it.
  auto* const worker = new (std::nothrow) Worker();
  if (worker == nullptr) {
    return nullptr;
  }
  pthread_condattr_t attributes;
  bool made = pthread_condattr_init(&attributes) == 0;
  if (made) {
    made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&worker->wake, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!made) {
    delete worker;
    return nullptr;
  }
  worker->pool = this;
  worker->job = job;
  // A new thread starts with its creator's mask.
  CurrentSignalMask(&worker->signalMask);
  pthread_t id;
  if (pthread_create(&id, nullptr, &WorkerPool::WorkerMain, worker) != 0) {
    pthread_cond_destroy(&worker->wake);
    delete worker;
    return nullptr;
  }
  ++threadsStarted_;
  ++workers_;
  return worker;
}

bool WorkerPool::AppointTimekeeper() {
  if (draining_ > 0) {
    return false;
  }
  if (timekeeper_ != nullptr) {
    // One already (a hand-off may have appointed it): a second appointment
    // would take a worker off the parked list that nobody then reaches.
    return true;
  }
  if (Worker* const worker = parkedHead_) {
    Unlink(worker);
    timekeeper_ = worker;
    pthread_cond_signal(&worker->wake);
    return true;
  }
  Worker* const worker = StartThread(nullptr);
  if (worker == nullptr) {
    return false;
  }
  timekeeper_ = worker;
  return true;
}

void* WorkerPool::WorkerMain(void* raw) {
  auto* const self = static_cast<Worker*>(raw);
  WorkerPool* const pool = self->pool;
  pthread_mutex_lock(&pool->mutex_);
  PoolJob* job = std::exchange(self->job, nullptr);
  pthread_mutex_unlock(&pool->mutex_);
  for (;;) {
    if (job != nullptr) {
      if (std::memcmp(&job->signalMask, &self->signalMask, sizeof(sigset_t)) != 0) {
        pthread_sigmask(SIG_SETMASK, &job->signalMask, nullptr);
        self->signalMask = job->signalMask;
      }
      const uint32_t result = job->Run();
      pthread_mutex_lock(&pool->mutex_);
      job->Finish(result);  // the job may be gone from here on
    } else {
      pthread_mutex_lock(&pool->mutex_);
    }
    job = pool->Park(self);
    pthread_mutex_unlock(&pool->mutex_);
    if (job == nullptr) {
      // `self` is on the ended list: nothing of it is touched any more.
      return nullptr;
    }
  }
}

PoolJob* WorkerPool::Park(Worker* self) {
  for (;;) {
    if (self->job != nullptr) {
      return std::exchange(self->job, nullptr);  // handed over as timekeeper
    }
    if (draining_ > 0 || self->leave) {
      if (self->leave) {
        --leaving_;  // unlinked by the drain
      }
      if (timekeeper_ == self) {
        timekeeper_ = nullptr;
      }
      EndLocked(self);
      return nullptr;
    }
    const uint64_t now = NowNs();
    const bool active = deferred_ > 0 || now - lastSubmit_ < kTimekeeperActiveNs;
    if (timekeeper_ == nullptr && active) {
      timekeeper_ = self;
    }
    if (timekeeper_ == self) {
      if (!active) {
        timekeeper_ = nullptr;  // nothing to keep time for: park
        continue;
      }
      // Every job whose delay has passed is started: the first one here
      // (so this worker stops keeping time first, and no other job is
      // handed to it), the others on other workers.
      if (deferredHead_ != nullptr && deferredHead_->startBy_ <= now) {
        timekeeper_ = nullptr;
        PoolJob* const mine = deferredHead_;
        Undefer(mine);
        mine->stage_ = PoolJob::Stage::kStarted;
        while (deferredHead_ != nullptr && deferredHead_->startBy_ <= now) {
          PoolJob* const due = deferredHead_;
          Undefer(due);
          if (!HandOff(due)) {
            Defer(due, due->startBy_, true);  // no thread to be had: later
            break;
          }
        }
        if (deferred_ > 0 || now - lastSubmit_ < kTimekeeperActiveNs) {
          AppointTimekeeper();  // failing that, the next worker to park is it
        }
        return mine;
      }
      uint64_t until = now + kTimekeeperPeriodNs;
      if (deferredHead_ != nullptr && deferredHead_->startBy_ < until) {
        until = deferredHead_->startBy_;
      }
      const timespec at = AtNs(until);
      pthread_cond_timedwait(&self->wake, &mutex_, &at);
      continue;
    }

    if (parked_ >= kMaxParked) {
      EndLocked(self);
      return nullptr;
    }
    self->previous = nullptr;
    self->next = parkedHead_;
    if (parkedHead_ != nullptr) {
      parkedHead_->previous = self;
    }
    parkedHead_ = self;
    ++parked_;
    const timespec deadline = AtNs(now + uint64_t{idleTimeoutMs_.load()} * 1000000u);
    // Unlinked by whoever hands it a job, appoints it or tells it to leave.
    while (self->job == nullptr && !self->leave && timekeeper_ != self) {
      if (pthread_cond_timedwait(&self->wake, &mutex_, &deadline) == ETIMEDOUT &&
          self->job == nullptr && !self->leave && timekeeper_ != self) {
        Unlink(self);
        EndLocked(self);
        return nullptr;
      }
    }
    if (self->job != nullptr) {
      return std::exchange(self->job, nullptr);
    }
  }
}

void WorkerPool::Defer(PoolJob* job, uint64_t startBy, bool first) {
  job->stage_ = PoolJob::Stage::kDeferred;
  job->startBy_ = startBy;
  if (first) {
    job->previous_ = nullptr;
    job->next_ = deferredHead_;
    if (deferredHead_ != nullptr) {
      deferredHead_->previous_ = job;
    } else {
      deferredTail_ = job;
    }
    deferredHead_ = job;
  } else {
    job->next_ = nullptr;
    job->previous_ = deferredTail_;
    if (deferredTail_ != nullptr) {
      deferredTail_->next_ = job;
    } else {
      deferredHead_ = job;
    }
    deferredTail_ = job;
  }
  ++deferred_;
}

void WorkerPool::Undefer(PoolJob* job) {
  if (job->previous_ != nullptr) {
    job->previous_->next_ = job->next_;
  } else {
    deferredHead_ = job->next_;
  }
  if (job->next_ != nullptr) {
    job->next_->previous_ = job->previous_;
  } else {
    deferredTail_ = job->previous_;
  }
  job->previous_ = nullptr;
  job->next_ = nullptr;
  --deferred_;
}

void WorkerPool::Drain() {
  MutexLock lock(&mutex_);
  ++draining_;
  // Bodies not started yet start now; their workers end after them.
  while (PoolJob* const job = deferredHead_) {
    Undefer(job);
    if (!HandOff(job)) {
      Defer(job, job->startBy_, true);
      break;
    }
  }
  for (;;) {
    TellParkedToLeave();
    while (leaving_ > 0) {
      pthread_cond_wait(&workerEnded_, &mutex_);
    }
    Worker* const ended = TakeEnded();
    if (ended == nullptr) {
      break;
    }
    // Bodies that end meanwhile see the drain and end too; the next round
    // joins them.
    pthread_mutex_unlock(&mutex_);
    JoinAll(ended);
    pthread_mutex_lock(&mutex_);
  }
  --draining_;
}

void WorkerPool::TellParkedToLeave() {
  while (Worker* const worker = parkedHead_) {
    Unlink(worker);
    worker->leave = true;
    ++leaving_;
    pthread_cond_signal(&worker->wake);
  }
  if (Worker* const worker = timekeeper_) {
    timekeeper_ = nullptr;
    worker->leave = true;
    ++leaving_;
    pthread_cond_signal(&worker->wake);
  }
}

void WorkerPool::DrainForUnload(uint32_t waitMs) {
  Drain();
  Worker* ended = nullptr;
  {
    MutexLock lock(&mutex_);
    closed_ = true;
    ++draining_;  // for good: every worker that looks for work from now on ends
    // workerEnded_ waits on the realtime clock (it is statically initialised).
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const uint64_t at = static_cast<uint64_t>(deadline.tv_sec) * 1000000000u +
                        static_cast<uint64_t>(deadline.tv_nsec) + uint64_t{waitMs} * 1000000u;
    deadline = AtNs(at);
    for (;;) {
      TellParkedToLeave();
      if (workers_ == 0) {
        break;
      }
      if (pthread_cond_timedwait(&workerEnded_, &mutex_, &deadline) == ETIMEDOUT) {
        break;  // a body that does not end: nothing more to be done
      }
    }
    ended = TakeEnded();
  }
  JoinAll(ended);
}

WorkerPoolCounts WorkerPool::Counts() {
  MutexLock lock(&mutex_);
  WorkerPoolCounts counts;
  counts.threadsStarted = threadsStarted_;
  counts.ranInline = ranInline_;
  counts.parked = parked_ + (timekeeper_ != nullptr ? 1 : 0);
  counts.ended = endedCount_;
  counts.deferred = deferred_;
  return counts;
}

WorkerPool::Worker* WorkerPool::TakeEnded() {
  Worker* const ended = ended_;
  ended_ = nullptr;
  endedCount_ = 0;
  return ended;
}

void WorkerPool::JoinAll(Worker* ended) {
  while (ended != nullptr) {
    Worker* const next = ended->next;
    pthread_join(ended->id, nullptr);
    pthread_cond_destroy(&ended->wake);
    delete ended;
    ended = next;
  }
}

void WorkerPool::Unlink(Worker* worker) {
  if (worker->previous != nullptr) {
    worker->previous->next = worker->next;
  } else {
    parkedHead_ = worker->next;
  }
  if (worker->next != nullptr) {
    worker->next->previous = worker->previous;
  }
  worker->previous = nullptr;
  worker->next = nullptr;
  --parked_;
}

void WorkerPool::EndLocked(Worker* worker) {
  --workers_;
  worker->id = pthread_self();
  worker->next = ended_;
  ended_ = worker;
  ++endedCount_;
  pthread_cond_broadcast(&workerEnded_);
}

}  // namespace platform

#endif  // !_WIN32
