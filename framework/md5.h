// MD5 message digest (RFC 1321), used to check plug-in metadata.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace framework {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5();
  void Update(const void* data, size_t size);
  // The digest of everything given to Update. The object is spent after it.
  Digest Finish();

  static Digest Of(const void* data, size_t size);
  static std::string Hex(const Digest& digest);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bitCount_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace framework
