// Kernel services the plug-in relies on: manual-reset events, threads with an
// exit code, re-entrant critical sections, interlocked arithmetic and Sleep.
//
// Two backends with the same semantics: the Win32 API on Windows, and our own
// implementation on POSIX systems. Handles are owned by whoever created them
// and closed with CloseHandle.
#pragma once

#include <cstdint>

namespace platform {

// An event or a thread. Opaque; null means none.
struct HandleObject;
using Handle = HandleObject*;

inline constexpr uint32_t kInfinite = 0xffffffffu;
// Exit code of a thread that is still running.
inline constexpr uint32_t kStillActive = 259;

enum class WaitResult { kSignalled, kTimedOut, kFailed };

// A manual-reset event, unnamed. Null when it cannot be created.
Handle CreateManualResetEvent(bool initiallySignalled);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Waits until `object` is signalled (an event that is set, a thread that has
// ended) or `timeoutMs` passes. A null or invalid handle answers kFailed.
WaitResult WaitForObject(Handle object, uint32_t timeoutMs);

// A thread that starts at once and runs `body(argument)`; its exit code is
// what the body returns. Null when it cannot be created.
using ThreadBody = uint32_t (*)(void* argument);
Handle CreateThread(ThreadBody body, void* argument);

// kStillActive while the thread runs. False for a handle that is no thread.
bool GetExitCodeThread(Handle thread, uint32_t* exitCode);

// Closes an event or a thread handle. Closing a running thread's handle
// detaches it.
void CloseHandle(Handle handle);

// Thread reuse. On POSIX systems a body runs on a parked worker thread when
// there is one, and the worker parks again when the body has returned; a
// worker parked for the idle time-out (15 s) ends. A body starts within the
// start delay (2 ms), as if its thread were not scheduled yet; one that is
// waited for without a time-out before it has started runs in the waiting
// thread instead (with its creator's signal mask), so that a thread stopped
// right after it was made costs no other thread a wake-up. The library joins
// its parked workers before it is unloaded (a static destructor), so no
// worker runs its code once it is gone; a body still running then is the
// caller's to have stopped, as before. The Windows backend starts a thread
// per body, at once.
struct ThreadPoolCounts {
  uint64_t threadsStarted = 0;  // operating-system threads started, ever
  uint64_t ranInWaiter = 0;     // bodies run by the thread that waited for them
  uint32_t parked = 0;          // workers waiting for a body
  uint32_t endedUnjoined = 0;   // workers that ended and wait to be joined
  uint32_t deferred = 0;        // bodies that have not started yet
};
ThreadPoolCounts GetThreadPoolCounts();
// How long a worker that parks from now on waits for a body before it ends.
void SetThreadPoolIdleTimeout(uint32_t milliseconds);
// How long a body made from now on may wait before it starts; 0: at once on
// a worker.
void SetThreadStartDelay(uint32_t microseconds);
// Starts every body that has not started, ends and joins every parked
// worker (and those that ended by themselves); bodies still running are not
// waited for. Later CreateThread calls work as before.
void DrainThreadPool();

void Sleep(uint32_t milliseconds);

// Interlocked 32-bit arithmetic. Each returns the resulting value
// (Exchange: the previous value). Read is an atomic load.
int32_t InterlockedIncrement(volatile int32_t* value);
int32_t InterlockedDecrement(volatile int32_t* value);
int32_t InterlockedExchange(volatile int32_t* value, int32_t newValue);
int32_t InterlockedRead(const volatile int32_t* value);

// A critical section, re-entrant for its owning thread.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
  // Room for the backend's native object (a CRITICAL_SECTION on Windows,
  // a recursive mutex elsewhere).
  alignas(8) unsigned char storage_[64];
};

// Holds a critical section for the length of a scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* section) : section_(section) { section_->Enter(); }
  ~CriticalSectionLock() { section_->Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* const section_;
};

}  // namespace platform
