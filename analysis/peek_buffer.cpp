#include "analysis/peek_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace pop3 {

namespace {

// Storage grows in steps of this many bytes.
constexpr uint64_t kGrowthStep = 512;

}  // namespace

PeekBuffer::PeekBuffer(uint32_t byteLimit) : byteLimit_(byteLimit) {}

PeekBuffer::~PeekBuffer() {
  platform::CriticalSectionLock hold(&lock_);
  std::fill(storage_.begin(), storage_.end(), uint8_t{0});
  length_ = 0;
}

uint32_t PeekBuffer::Append(const uint8_t* data, uint32_t count) {
  platform::CriticalSectionLock hold(&lock_);
  if (data == nullptr) {
    count = 0;
  }
  // Bytes beyond the limit are dropped; a full buffer takes nothing.
  count = std::min(count, byteLimit_ - length_);
  const uint64_t needed = static_cast<uint64_t>(length_) + count;
  if (needed > 0 && storage_.size() <= needed) {
    // Always strictly larger than needed, so a zero byte follows the content
    // (a storage exactly as large as needed grows too).
    const uint64_t grown = (needed / kGrowthStep + 1) * kGrowthStep;
    try {
      if (grown > storage_.max_size()) {
        return 0;
      }
      storage_.resize(static_cast<size_t>(grown), uint8_t{0});
    } catch (const std::exception&) {
      return 0;  // the buffer keeps its earlier content
    }
  }
  if (storage_.empty()) {
    return 0;
  }
  if (count > 0) {
    std::memcpy(storage_.data() + length_, data, count);
    length_ += count;
  }
  return length_;
}

void PeekBuffer::Consume(uint32_t count) {
  platform::CriticalSectionLock hold(&lock_);
  if (storage_.empty()) {
    length_ = 0;
    return;
  }
  if (count != 0 && count <= length_) {
    uint8_t* bytes = storage_.data();
    const uint32_t rest = length_ - count;
    std::memmove(bytes, bytes + count, rest);
    std::memset(bytes + rest, 0, count);
    length_ = rest;
  } else {
    std::memset(storage_.data(), 0, length_);
    length_ = 0;
  }
}

}  // namespace pop3
