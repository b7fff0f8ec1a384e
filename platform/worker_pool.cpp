#include "platform/worker_pool.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace platform {

// One operating-system thread. Made by Submit, freed by whoever joins it.
struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  // Signalled when a job arrives or a drain tells the worker to end. On the
  // monotonic clock, for the idle time-out.
  pthread_cond_t wake;
  // Guarded by the pool's mutex (the four below).
  PoolJob* job = nullptr;  // the body to run next; null while parked
  bool leave = false;      // a drain unlinked it: end
  Worker* previous = nullptr;  // in the parked list
  Worker* next = nullptr;      // in the parked list, then in the ended list
  // Set by the thread itself as it ends (a joiner must not depend on the
  // id pthread_create stores, which the thread may outrun).
  pthread_t id{};
  // The signal mask this thread runs with now; touched by the thread only.
  sigset_t signalMask;
};

namespace {

timespec DeadlineAfter(uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(milliseconds % 1000) * 1000000u;
  now.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000u);
  now.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
  return now;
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

}  // namespace

bool WorkerPool::Submit(PoolJob* job) {
  Worker* ended = nullptr;
  bool handedOver = false;
  {
    MutexLock lock(&mutex_);
    ended = TakeEnded();
    if (Worker* const worker = parkedHead_) {
      Unlink(worker);
      worker->job = job;
      pthread_cond_signal(&worker->wake);
      handedOver = true;
    }
  }
  // Outside the lock: these have ended or are about to.
  JoinAll(ended);
  if (handedOver) {
    return true;
  }

  // Owned by the new thread while it runs, then by whoever joins it.
  auto* const worker = new (std::nothrow) Worker();
  if (worker == nullptr) {
    return false;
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
    return false;
  }
  worker->pool = this;
  worker->job = job;
  // A new thread starts with its creator's mask, which the job holds.
  worker->signalMask = job->signalMask;
  pthread_t id;
  if (pthread_create(&id, nullptr, &WorkerPool::WorkerMain, worker) != 0) {
    pthread_cond_destroy(&worker->wake);
    delete worker;
    return false;
  }
  MutexLock lock(&mutex_);
  ++threadsStarted_;
  return true;
}

void* WorkerPool::WorkerMain(void* raw) {
  auto* const self = static_cast<Worker*>(raw);
  WorkerPool* const pool = self->pool;
  // Set before the thread was made; later jobs are read under the lock.
  PoolJob* job = self->job;
  while (job != nullptr) {
    if (std::memcmp(&job->signalMask, &self->signalMask, sizeof(sigset_t)) != 0) {
      pthread_sigmask(SIG_SETMASK, &job->signalMask, nullptr);
      self->signalMask = job->signalMask;
    }
    const uint32_t result = job->Run();
    MutexLock lock(&pool->mutex_);
    job->Finish(result);  // the job may be gone from here on
    self->job = nullptr;
    job = pool->Park(self);
  }
  // `self` is on the ended list: nothing of it is touched any more.
  return nullptr;
}

PoolJob* WorkerPool::Park(Worker* self) {
  if (draining_ > 0 || parked_ >= kMaxParked) {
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
  const timespec deadline = DeadlineAfter(idleTimeoutMs_.load());
  while (self->job == nullptr && !self->leave) {
    if (pthread_cond_timedwait(&self->wake, &mutex_, &deadline) == ETIMEDOUT &&
        self->job == nullptr && !self->leave) {
      Unlink(self);
      EndLocked(self);
      return nullptr;
    }
  }
  if (self->leave) {
    --leaving_;  // unlinked by the drain
    EndLocked(self);
    return nullptr;
  }
  return self->job;  // unlinked by Submit
}

void WorkerPool::Drain() {
  MutexLock lock(&mutex_);
  ++draining_;
  for (;;) {
    while (Worker* const worker = parkedHead_) {
      Unlink(worker);
      worker->leave = true;
      ++leaving_;
      pthread_cond_signal(&worker->wake);
    }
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

WorkerPoolCounts WorkerPool::Counts() {
  MutexLock lock(&mutex_);
  WorkerPoolCounts counts;
  counts.threadsStarted = threadsStarted_;
  counts.parked = parked_;
  counts.ended = endedCount_;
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
  worker->id = pthread_self();
  worker->next = ended_;
  ended_ = worker;
  ++endedCount_;
  pthread_cond_broadcast(&workerEnded_);
}

}  // namespace platform

#endif  // !_WIN32
