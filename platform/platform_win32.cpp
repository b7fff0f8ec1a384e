// Win32 backend of the platform layer: thin wrappers over the kernel's own
// events, threads and critical sections.
#ifdef _WIN32

#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace {

// Some SDKs define the interlocked functions as macros over intrinsics, which
// would rename ours too. Take them here, then drop the macros.
LONG KernelIncrement(volatile LONG* value) { return InterlockedIncrement(value); }
LONG KernelDecrement(volatile LONG* value) { return InterlockedDecrement(value); }
LONG KernelExchange(volatile LONG* value, LONG newValue) {
  return InterlockedExchange(value, newValue);
}
LONG KernelCompareExchange(volatile LONG* value, LONG exchange, LONG comparand) {
  return InterlockedCompareExchange(value, exchange, comparand);
}

}  // namespace

#undef InterlockedIncrement
#undef InterlockedDecrement
#undef InterlockedExchange
#undef InterlockedCompareExchange

namespace platform {

namespace {

HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// Threads started by CreateThread; each body has a thread of its own here.
volatile LONG g_threadsStarted = 0;

// The body and argument of a new thread, owned by the thread once it runs.
struct ThreadStart {
  ThreadBody body;
  void* argument;
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  return start.body(start.argument);
}

CRITICAL_SECTION* NativeOf(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

Handle CreateManualResetEvent(bool initiallySignalled) {
  return reinterpret_cast<Handle>(
      ::CreateEventW(nullptr, TRUE, initiallySignalled ? TRUE : FALSE, nullptr));
}

bool SetEvent(Handle event) { return event != nullptr && ::SetEvent(Native(event)) != FALSE; }

bool ResetEvent(Handle event) { return event != nullptr && ::ResetEvent(Native(event)) != FALSE; }

WaitResult WaitForObject(Handle object, uint32_t timeoutMs) {
  if (object == nullptr) return WaitResult::kFailed;
  switch (::WaitForSingleObject(Native(object), timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

Handle CreateThread(ThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) return nullptr;
  HANDLE thread = ::CreateThread(nullptr, 0, ThreadEntry, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return nullptr;
  }
  KernelIncrement(&g_threadsStarted);
  return reinterpret_cast<Handle>(thread);
}

bool GetExitCodeThread(Handle thread, uint32_t* exitCode) {
  if (thread == nullptr || exitCode == nullptr) return false;
  DWORD code = 0;
  if (::GetExitCodeThread(Native(thread), &code) == FALSE) return false;
  *exitCode = code;
  return true;
}

void CloseHandle(Handle handle) {
  if (handle != nullptr) ::CloseHandle(Native(handle));
}

ThreadPoolCounts GetThreadPoolCounts() {
  ThreadPoolCounts counts;
  counts.threadsStarted = static_cast<uint32_t>(KernelCompareExchange(&g_threadsStarted, 0, 0));
  return counts;
}

// Nothing is parked on Windows: a DLL cannot join its threads while the
// loader unloads it (DllMain runs under the loader lock), so each body has
// a thread of its own, which ends with it.
void SetThreadPoolIdleTimeout(uint32_t /*milliseconds*/) {}

void SetThreadStartDelay(uint32_t /*microseconds*/) {}

void DrainThreadPool() {}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

int32_t InterlockedIncrement(volatile int32_t* value) {
  return KernelIncrement(reinterpret_cast<volatile LONG*>(value));
}

int32_t InterlockedDecrement(volatile int32_t* value) {
  return KernelDecrement(reinterpret_cast<volatile LONG*>(value));
}

int32_t InterlockedExchange(volatile int32_t* value, int32_t newValue) {
  return KernelExchange(reinterpret_cast<volatile LONG*>(value), newValue);
}

int32_t InterlockedRead(const volatile int32_t* value) {
  return KernelCompareExchange(
      reinterpret_cast<volatile LONG*>(const_cast<volatile int32_t*>(value)), 0, 0);
}

CriticalSection::CriticalSection() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_));
  static_assert(alignof(CRITICAL_SECTION) <= 8);
  ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection() { ::DeleteCriticalSection(NativeOf(storage_)); }

void CriticalSection::Enter() { ::EnterCriticalSection(NativeOf(storage_)); }

void CriticalSection::Leave() { ::LeaveCriticalSection(NativeOf(storage_)); }

}  // namespace platform

#endif  // _WIN32
