// A library of its own with the platform layer linked in, as the plug-in
// has it: the test loads it, lets it run threads and unloads it again.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

extern "C" {

namespace {

// What one body gets: the event it waits for, where it writes its thread id.
struct Slot {
  platform::Handle release;
  pid_t* tid;
};

uint32_t Body(void* raw) {
  auto* slot = static_cast<Slot*>(raw);
  *slot->tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (slot->release != nullptr) {
    platform::WaitForObject(slot->release, platform::kInfinite);
  }
  return 3;
}

}  // namespace

// Runs `count` threads at once on workers (each waits until all have
// started), waits for each and closes its handle, then one more with the
// start delay, which makes one of the parked workers the timekeeper: their
// workers are parked when this returns. The number that ran; the thread
// ids of the bodies go to `tids` (count + 1 of them).
__attribute__((visibility("default"))) int ProbeRunThreads(int count, pid_t* tids) {
  constexpr int kMost = 64;
  platform::SetThreadStartDelay(0);
  platform::Handle threads[kMost] = {};
  Slot slots[kMost + 1] = {};
  platform::Handle release = platform::CreateManualResetEvent(false);
  if (release == nullptr) return 0;
  int ran = 0;
  for (int i = 0; i < count && i < kMost; ++i) {
    slots[i] = Slot{release, &tids[i]};
    threads[i] = platform::CreateThread(&Body, &slots[i]);
  }
  platform::SetEvent(release);
  for (int i = 0; i < count && i < kMost; ++i) {
    uint32_t code = 0;
    if (threads[i] != nullptr &&
        platform::WaitForObject(threads[i], platform::kInfinite) ==
            platform::WaitResult::kSignalled &&
        platform::GetExitCodeThread(threads[i], &code) && code == 3) {
      ++ran;
    }
    platform::CloseHandle(threads[i]);
  }
  platform::CloseHandle(release);
  platform::SetThreadStartDelay(2000);
  const int last = count < kMost ? count : kMost;
  slots[last] = Slot{nullptr, &tids[last]};
  platform::Handle deferred = platform::CreateThread(&Body, &slots[last]);
  uint32_t code = 0;
  if (deferred != nullptr &&
      platform::WaitForObject(deferred, 10000) == platform::WaitResult::kSignalled &&
      platform::GetExitCodeThread(deferred, &code) && code == 3) {
    ++ran;
  }
  platform::CloseHandle(deferred);
  return ran;
}

// Starts a body that sleeps `ms` milliseconds and returns, and closes its
// handle at once: a thread still running, detached, when the library is
// unloaded. Its thread id goes to `tid` once it runs. 1 when it started.
__attribute__((visibility("default"))) int ProbeStartDetached(uint32_t ms, pid_t* tid) {
  struct Nap {
    uint32_t ms;
    pid_t* tid;
  };
  static Nap nap;
  nap = Nap{ms, tid};
  platform::Handle thread = platform::CreateThread(
      [](void* raw) -> uint32_t {
        auto* n = static_cast<Nap*>(raw);
        __atomic_store_n(n->tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
        platform::Sleep(n->ms);
        return 0;
      },
      &nap);
  if (thread == nullptr) return 0;
  platform::CloseHandle(thread);
  return 1;
}

__attribute__((visibility("default"))) uint32_t ProbeParkedWorkers() {
  return platform::GetThreadPoolCounts().parked;
}

}  // extern "C"
