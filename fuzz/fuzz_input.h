// Reads a fuzz input front to back as small numbers and byte runs. Past its
// end every number reads as 0 and every run as empty, so any input decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class FuzzInput {
 public:
  // `data` is not owned and must stay valid while the reader is used.
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return position_ >= size_; }
  uint8_t Byte();
  // Two bytes, little-endian.
  uint16_t Word();
  // The next `count` bytes, or fewer at the end.
  std::string_view Bytes(size_t count);
  // A record's bytes: a length byte, then that many bytes.
  std::string_view Record() { return Bytes(Byte()); }
  // Everything not read yet.
  std::string_view Rest() { return Bytes(size_ - position_); }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t position_ = 0;
};

}  // namespace fuzz
