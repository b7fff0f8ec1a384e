// POSIX backend of the platform layer: our own events, threads and critical
// sections with the semantics of their Win32 counterparts. Thread bodies run
// on reused workers (platform/worker_pool.h).
#ifndef _WIN32

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/timed_start.h"
#include "platform/worker_pool.h"

namespace platform {

namespace {

constexpr uint32_t kEventMagic = 0x45564e54u;   // "EVNT"
constexpr uint32_t kThreadMagic = 0x54485244u;  // "THRD"

// Waits on `cv` until `ready()` or `timeoutMs` passes. REQUIRES: `lock` held.
template <typename Ready>
WaitResult WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     uint32_t timeoutMs, Ready ready) {
  if (timeoutMs == kInfinite) {
    cv.wait(lock, ready);
    return WaitResult::kSignalled;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return cv.wait_until(lock, deadline, ready) ? WaitResult::kSignalled : WaitResult::kTimedOut;
}

// What a thread and its handle share. The worker running the body holds
// one reference and the handle another; whichever lets go last frees it, so
// closing the handle of a running thread detaches it safely.
//
// The body runs on a worker of the pool (or in a thread that waits for it
// before it has started), and the worker parks when the body has returned. `finished` is published
// with the pool's lock held (Finish), so that whoever sees it and then unloads this library finds
// the worker parked or ended, and the library's drain joins it (see worker_pool.h).
struct ThreadState final : PoolJob {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  uint32_t exitCode = kStillActive;
  int references = 2;
  ThreadBody body = nullptr;
  void* argument = nullptr;

  // PoolJob
  uint32_t Run() override { return body(argument); }
  void Finish(uint32_t result) override;
};

void DropReference(ThreadState* state) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    last = --state->references == 0;
  }
  if (last) {
    delete state;
  }
}

void ThreadState::Finish(uint32_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    exitCode = result;
    // Notify under the lock: the waiter may drop the last handle reference
    // as soon as it sees `finished`, and this worker still holds one.
    done.notify_all();
  }
  DropReference(this);
}

// The workers every thread of this library runs on. Constant-initialised
// and never destroyed (see worker_pool.h).
constinit WorkerPool g_workers;

// Joins the workers before the library's code goes away (at dlclose the
// static destructors run before the library is unmapped), waiting this long
// for bodies still running.
constexpr uint32_t kUnloadWaitMs = 5000;
struct DrainAtUnload {
  ~DrainAtUnload() {
    // The timer thread is a body that would not end by itself.
    ShutDownTimedStarts(kUnloadWaitMs);
    g_workers.DrainForUnload(kUnloadWaitMs);
  }
};
DrainAtUnload g_drainAtUnload;

}  // namespace

// Every handle begins with a magic word naming its kind; it is cleared when
// the handle is closed.
struct HandleObject {
  explicit HandleObject(uint32_t kind) : magic(kind) {}
  uint32_t magic;
};

namespace {

struct EventObject : HandleObject {
  EventObject() : HandleObject(kEventMagic) {}
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
};

struct ThreadObject : HandleObject {
  explicit ThreadObject(ThreadState* s) : HandleObject(kThreadMagic), state(s) {}
  ThreadState* state;
};

EventObject* AsEvent(Handle handle) {
  return handle != nullptr && handle->magic == kEventMagic ? static_cast<EventObject*>(handle)
                                                           : nullptr;
}

ThreadObject* AsThread(Handle handle) {
  return handle != nullptr && handle->magic == kThreadMagic ? static_cast<ThreadObject*>(handle)
                                                            : nullptr;
}

}  // namespace

Handle CreateManualResetEvent(bool initiallySignalled) {
  auto* event = new (std::nothrow) EventObject();
  if (event == nullptr) {
    return nullptr;
  }
  event->signalled = initiallySignalled;
  return event;
}

bool SetEvent(Handle handle) {
  EventObject* event = AsEvent(handle);
  if (event == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = true;
  event->changed.notify_all();
  return true;
}

bool ResetEvent(Handle handle) {
  EventObject* event = AsEvent(handle);
  if (event == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = false;
  return true;
}

WaitResult WaitForObject(Handle handle, uint32_t timeoutMs) {
  if (EventObject* event = AsEvent(handle)) {
    std::unique_lock<std::mutex> lock(event->mutex);
    return WaitUntil(event->changed, lock, timeoutMs, [event] { return event->signalled; });
  }
  if (ThreadObject* thread = AsThread(handle)) {
    ThreadState* state = thread->state;
    // A body that has not started yet starts now (without a time-out, here).
    g_workers.Claim(state, timeoutMs == kInfinite);
    std::unique_lock<std::mutex> lock(state->mutex);
    return WaitUntil(state->done, lock, timeoutMs, [state] { return state->finished; });
  }
  return WaitResult::kFailed;
}

Handle CreateThread(ThreadBody body, void* argument) {
  if (body == nullptr) {
    return nullptr;
  }
  auto* state = new (std::nothrow) ThreadState();
  if (state == nullptr) {
    return nullptr;
  }
  state->body = body;
  state->argument = argument;
  // The body runs with this thread's signal mask, as a new thread would.
  sigemptyset(&state->signalMask);
  pthread_sigmask(SIG_SETMASK, nullptr, &state->signalMask);
  auto* handle = new (std::nothrow) ThreadObject(state);
  if (handle == nullptr) {
    delete state;
    return nullptr;
  }
  if (!g_workers.Submit(state)) {
    delete handle;
    delete state;
    return nullptr;
  }
  return handle;
}

bool GetExitCodeThread(Handle handle, uint32_t* exitCode) {
  ThreadObject* thread = AsThread(handle);
  if (thread == nullptr || exitCode == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(thread->state->mutex);
  *exitCode = thread->state->exitCode;
  return true;
}

void CloseHandle(Handle handle) {
  if (EventObject* event = AsEvent(handle)) {
    event->magic = 0;
    delete event;
    return;
  }
  if (ThreadObject* thread = AsThread(handle)) {
    // A running body goes on by itself; its worker holds the other
    // reference.
    thread->magic = 0;
    DropReference(thread->state);
    delete thread;
  }
}

ThreadPoolCounts GetThreadPoolCounts() {
  const WorkerPoolCounts counts = g_workers.Counts();
  ThreadPoolCounts result;
  result.threadsStarted = counts.threadsStarted;
  result.parked = counts.parked;
  result.endedUnjoined = counts.ended;
  result.deferred = counts.deferred;
  result.ranInWaiter = counts.ranInline;
  return result;
}

void SetThreadPoolIdleTimeout(uint32_t milliseconds) { g_workers.SetIdleTimeout(milliseconds); }

void SetThreadStartDelay(uint32_t microseconds) { g_workers.SetStartDelay(microseconds); }

void DrainThreadPool() { g_workers.Drain(); }

void Sleep(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int32_t InterlockedIncrement(volatile int32_t* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedDecrement(volatile int32_t* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedExchange(volatile int32_t* value, int32_t newValue) {
  return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

int32_t InterlockedRead(const volatile int32_t* value) {
  return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

namespace {
std::recursive_mutex* NativeOf(unsigned char* storage) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(std::recursive_mutex) <= sizeof(storage_));
  static_assert(alignof(std::recursive_mutex) <= 8);
  new (storage_) std::recursive_mutex();
}

CriticalSection::~CriticalSection() { NativeOf(storage_)->~recursive_mutex(); }

void CriticalSection::Enter() { NativeOf(storage_)->lock(); }

void CriticalSection::Leave() { NativeOf(storage_)->unlock(); }

}  // namespace platform

#endif  // !_WIN32
