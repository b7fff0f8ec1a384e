// POSIX backend of the platform layer: our own events, threads and critical
// sections with the semantics of their Win32 counterparts.
#ifndef _WIN32

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/platform.h"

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

// What a thread and its handle share. The thread holds one reference and the
// handle another; whichever lets go last frees it, so closing the handle of
// a running thread detaches it safely.
//
// `finished` is set when the body has returned, but the thread still runs a
// few instructions of ours after that. Whoever sees it finished through a
// wait or a close therefore joins it, so that once the wait or the close
// returns, the thread no longer executes any code of this library (which
// may be unloaded right after).
struct ThreadState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool joinClaimed = false;  // someone joins (or detached) the thread
  uint32_t exitCode = kStillActive;
  int references = 2;
  pthread_t id{};
  ThreadBody body = nullptr;
  void* argument = nullptr;
};

// Joins a finished thread once; later callers find it claimed.
void JoinIfFinished(ThreadState* state) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->finished || state->joinClaimed) return;
    state->joinClaimed = true;
  }
  pthread_join(state->id, nullptr);
}

void DropReference(ThreadState* state) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    last = --state->references == 0;
  }
  if (last) delete state;
}

void* ThreadEntry(void* raw) {
  auto* state = static_cast<ThreadState*>(raw);
  const uint32_t code = state->body(state->argument);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->exitCode = code;
    // Notify under the lock: the waiter may drop the last handle reference
    // as soon as it sees `finished`, and this thread still holds one.
    state->done.notify_all();
  }
  DropReference(state);
  return nullptr;
}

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
  if (event == nullptr) return nullptr;
  event->signalled = initiallySignalled;
  return event;
}

bool SetEvent(Handle handle) {
  EventObject* event = AsEvent(handle);
  if (event == nullptr) return false;
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = true;
  event->changed.notify_all();
  return true;
}

bool ResetEvent(Handle handle) {
  EventObject* event = AsEvent(handle);
  if (event == nullptr) return false;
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
    WaitResult result = WaitResult::kTimedOut;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      result = WaitUntil(state->done, lock, timeoutMs, [state] { return state->finished; });
    }
    if (result == WaitResult::kSignalled) JoinIfFinished(state);
    return result;
  }
  return WaitResult::kFailed;
}

Handle CreateThread(ThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  auto* state = new (std::nothrow) ThreadState();
  if (state == nullptr) return nullptr;
  state->body = body;
  state->argument = argument;
  auto* handle = new (std::nothrow) ThreadObject(state);
  if (handle == nullptr) {
    delete state;
    return nullptr;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete handle;
    delete state;
    return nullptr;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  // The thread may run before pthread_create has stored its id: it only ever
  // reads `body` and `argument`, and the id is read by joiners afterwards.
  const int rc = pthread_create(&state->id, &attributes, ThreadEntry, state);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete handle;
    delete state;
    return nullptr;
  }
  return handle;
}

bool GetExitCodeThread(Handle handle, uint32_t* exitCode) {
  ThreadObject* thread = AsThread(handle);
  if (thread == nullptr || exitCode == nullptr) return false;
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
    thread->magic = 0;
    ThreadState* state = thread->state;
    bool detach = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->finished && !state->joinClaimed) {
        state->joinClaimed = true;
        detach = true;
      }
    }
    if (detach) {
      pthread_detach(state->id);  // a running thread goes on by itself
    } else {
      JoinIfFinished(state);
    }
    DropReference(state);
    delete thread;
  }
}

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
