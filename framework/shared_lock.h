// A shared/exclusive lock with per-thread ownership, behind session lock
// objects.
//
// A thread may take it again while holding it (shared or exclusive, any
// mix); each successful Lock is matched by one Unlock. A thread that holds
// it shared and asks for it exclusively is upgraded once the other sharers
// have left; when two threads ask for that at once, the second is refused
// rather than let both wait for each other forever. Waiting writers hold off
// new sharers (but never a thread that already shares it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host/host_types.h"

namespace framework {

class SharedExclusiveLock {
 public:
  SharedExclusiveLock() = default;
  SharedExclusiveLock(const SharedExclusiveLock&) = delete;
  SharedExclusiveLock& operator=(const SharedExclusiveLock&) = delete;

  // ERR_UNEXPECTED when an upgrade would deadlock.
  HostError Lock(bool exclusive);
  // Releases one level held by this thread (exclusive levels first).
  // ERR_UNEXPECTED when this thread holds nothing.
  HostError Unlock();

  // For tests: what the calling thread holds.
  uint32_t HeldExclusive() const;
  uint32_t HeldShared() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;  // holder of the exclusive levels
  uint32_t exclusiveDepth_ = 0;
  std::unordered_map<std::thread::id, uint32_t> sharers_;
  uint32_t waitingWriters_ = 0;
  bool upgrading_ = false;
};

}  // namespace framework
