/*
 * Keeps a table from each live heap block to the host that owns it, and a count of blocks per host
 * that changes in step with the table. A pointer must be found in the table before it is freed or
 * resized. One mutex covers lookup, allocation and update, so that no other call sees them out of
 * step.
 */
#include "framework/heap_registry.h"

#include <cstdlib>

namespace framework {

HeapRegistry& HeapRegistry::Process() {
  // Never destroyed: hosts and their blocks may outlive static destruction.
  static HeapRegistry* const registry = new HeapRegistry();
  return *registry;
}

HostError HeapRegistry::Realloc(const Host::Impl* owner, void** out, void* old, uint32_t byteSize) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Host::Impl* oldOwner = nullptr;
  if (old != nullptr) {
    auto it = blocks_.find(old);
    if (it == blocks_.end()) {
      return ERR_BAD_POINTER;
    }
    // Read now, because the entry is gone by the time its count is lowered.
    oldOwner = it->second;
  }
  if (byteSize == 0) {
    if (old != nullptr) {
      std::free(old);
      blocks_.erase(old);
      --counts_[oldOwner];
    }
    *out = nullptr;
    return ERR_OK;
  }
  // On failure the old block stays valid, so the table is changed only after success.
  void* fresh = std::realloc(old, byteSize);
  if (fresh == nullptr) {
    return ERR_NO_MEMORY;
  }
  try {
    if (old != nullptr) {
      blocks_.erase(old);
      --counts_[oldOwner];
    }
    blocks_.emplace(fresh, owner);
    ++counts_[owner];
  } catch (...) {
    std::abort();  // the block would be lost to the registry
  }
  *out = fresh;
  return ERR_OK;
}

HostError HeapRegistry::Free(void* pointer) {
  if (pointer == nullptr) {
    return ERR_OK;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = blocks_.find(pointer);
  if (it == blocks_.end()) {
    return ERR_BAD_POINTER;
  }
  --counts_[it->second];
  blocks_.erase(it);
  std::free(pointer);
  return ERR_OK;
}

size_t HeapRegistry::LiveBlocks(const Host::Impl* owner) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find(owner);
  return it == counts_.end() ? 0 : it->second;
}

void HeapRegistry::FreeAll(const Host::Impl* owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second == owner) {
      std::free(it->first);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
  // A later host at the same address must start from 0.
  counts_.erase(owner);
}

}  // namespace framework
