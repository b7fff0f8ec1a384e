// The host heap: the blocks HeapRealloc hands out, tracked for the whole
// process with the host each belongs to. A record's strings can then be given
// back through a serial descriptor (which is handed only the record), and a
// pointer that is no heap block is refused instead of freed.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "framework/host.h"
#include "host/host_types.h"

namespace framework {

class HeapRegistry {
 public:
  // The one registry of the process; it lives as long as the process.
  static HeapRegistry& Process();

  // realloc for `owner`: a block of `byteSize` bytes (the old content kept)
  // in *out. `old` is null or a live block (of any host; the new block is
  // `owner`'s). A size of 0 frees `old` and gives null. ERR_BAD_POINTER when
  // `old` is no block, ERR_NO_MEMORY when memory is short (`old` stays).
  HostError Realloc(const Host::Impl* owner, void** out, void* old, uint32_t byteSize);
  // Frees a live block, whatever host it belongs to; null is fine.
  // ERR_BAD_POINTER when `pointer` is no block.
  HostError Free(void* pointer);
  // Blocks of `owner` not yet freed.
  size_t LiveBlocks(const Host::Impl* owner) const;
  // Frees the blocks `owner` never gave back (when the host goes).
  void FreeAll(const Host::Impl* owner);

 private:
  HeapRegistry() = default;

  mutable std::mutex mutex_;
  std::unordered_map<void*, const Host::Impl*> blocks_;
  std::unordered_map<const Host::Impl*, size_t> counts_;  // no entry: 0
};

}  // namespace framework
