/*
 * Lock and Unlock keep two records under one mutex: the exclusive owner with its depth, and a
 * count for each sharing thread. Blocked threads wait on one condition variable, which is
 * signalled when a thread gives up its last exclusive or shared level.
 */
#include "framework/shared_lock.h"

namespace framework {

HostError SharedExclusiveLock::Lock(bool exclusive) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (exclusiveDepth_ > 0 && owner_ == self) {
    ++exclusiveDepth_;
    return ERR_OK;
  }
  auto mine = sharers_.find(self);
  if (!exclusive) {
    // Waiting here could deadlock, since a waiting writer is itself waiting for this thread to
    // leave.
    if (mine != sharers_.end()) {
      ++mine->second;
      return ERR_OK;
    }
    changed_.wait(lock, [this] { return exclusiveDepth_ == 0 && waitingWriters_ == 0; });
    sharers_[self] = 1;
    return ERR_OK;
  }
  if (mine != sharers_.end()) {
    if (upgrading_) {
      return ERR_UNEXPECTED;
    }
    upgrading_ = true;
    ++waitingWriters_;
    // The upgrading thread keeps its shared entry, so it waits for a count of 1, not 0, and still
    // shares the lock after its exclusive levels are released.
    changed_.wait(lock, [this] { return exclusiveDepth_ == 0 && sharers_.size() == 1; });
    --waitingWriters_;
    upgrading_ = false;
  } else {
    ++waitingWriters_;
    changed_.wait(lock, [this] { return exclusiveDepth_ == 0 && sharers_.empty(); });
    --waitingWriters_;
  }
  owner_ = self;
  exclusiveDepth_ = 1;
  return ERR_OK;
}

HostError SharedExclusiveLock::Unlock() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  if (exclusiveDepth_ > 0 && owner_ == self) {
    if (--exclusiveDepth_ == 0) {
      owner_ = std::thread::id();
      // Wakes every waiter because readers, writers and an upgrader wait for different conditions.
      changed_.notify_all();
    }
    return ERR_OK;
  }
  auto mine = sharers_.find(self);
  if (mine == sharers_.end()) {
    return ERR_UNEXPECTED;
  }
  if (--mine->second == 0) {
    sharers_.erase(mine);
    changed_.notify_all();
  }
  return ERR_OK;
}

uint32_t SharedExclusiveLock::HeldExclusive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exclusiveDepth_ > 0 && owner_ == std::this_thread::get_id() ? exclusiveDepth_ : 0;
}

uint32_t SharedExclusiveLock::HeldShared() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto mine = sharers_.find(std::this_thread::get_id());
  return mine == sharers_.end() ? 0 : mine->second;
}

}  // namespace framework
