// A small, bounded, locked byte buffer holding the first bytes of a run of
// data in one direction.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace pop3 {

// Storage grows in 512-byte steps and is always larger than the content, so
// the held bytes are followed by at least one zero byte.
class PeekBuffer {
 public:
  explicit PeekBuffer(uint32_t byteLimit);
  ~PeekBuffer();
  PeekBuffer(const PeekBuffer&) = delete;
  PeekBuffer& operator=(const PeekBuffer&) = delete;

  // Appends up to the byte limit; answers the new length, or 0 when growing
  // failed or no storage exists yet. Takes the lock itself.
  uint32_t Append(const uint8_t* data, uint32_t count);
  // Drops the first `count` bytes; 0 or more than held empties the buffer.
  // Takes the lock itself.
  void Consume(uint32_t count);

  // Readers of the content bracket their reads with Enter and Leave.
  void Enter() { lock_.Enter(); }
  void Leave() { lock_.Leave(); }
  // Null while there is no storage.
  uint8_t* GetData() { return storage_.empty() ? nullptr : storage_.data(); }
  uint32_t GetLength() const { return length_; }

 private:
  std::vector<uint8_t> storage_;
  const uint32_t byteLimit_;
  uint32_t length_ = 0;
  platform::CriticalSection lock_;
};

// Holds a peek buffer's lock for the length of a scope. `buffer` must outlive
// the holder.
class PeekBufferLock {
 public:
  explicit PeekBufferLock(PeekBuffer* buffer) : buffer_(buffer) { buffer_->Enter(); }
  ~PeekBufferLock() { buffer_->Leave(); }
  PeekBufferLock(const PeekBufferLock&) = delete;
  PeekBufferLock& operator=(const PeekBufferLock&) = delete;

 private:
  PeekBuffer* const buffer_;
};

}  // namespace pop3
