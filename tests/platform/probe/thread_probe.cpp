// A library of its own with the platform layer linked in, as the plug-in
// has it: the test loads it, lets it run threads and unloads it again.
#include <cstdint>

#include "platform/platform.h"

extern "C" {

// Runs `count` threads at once on workers (each waits until all have
// started), waits for each and closes its handle, then one more with the
// start delay, which makes one of the parked workers the timekeeper: their
// workers are parked when this returns. The number that ran.
__attribute__((visibility("default"))) int ProbeRunThreads(int count) {
  constexpr int kMost = 64;
  platform::SetThreadStartDelay(0);
  platform::Handle threads[kMost] = {};
  platform::Handle release = platform::CreateManualResetEvent(false);
  if (release == nullptr) return 0;
  int ran = 0;
  for (int i = 0; i < count && i < kMost; ++i) {
    threads[i] = platform::CreateThread(
        [](void* event) -> uint32_t {
          platform::WaitForObject(static_cast<platform::Handle>(event), platform::kInfinite);
          return 3;
        },
        release);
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
  platform::Handle deferred = platform::CreateThread([](void*) -> uint32_t { return 3; }, nullptr);
  uint32_t code = 0;
  if (deferred != nullptr &&
      platform::WaitForObject(deferred, 10000) == platform::WaitResult::kSignalled &&
      platform::GetExitCodeThread(deferred, &code) && code == 3) {
    ++ran;
  }
  platform::CloseHandle(deferred);
  return ran;
}

__attribute__((visibility("default"))) uint32_t ProbeParkedWorkers() {
  return platform::GetThreadPoolCounts().parked;
}

}  // extern "C"
