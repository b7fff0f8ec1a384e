// Where the words of a plug-in's metadata resource stand: the loader
// checks them and `pop3guard --version` tells them, from this one layout.
// 118 bytes: magic "Vorlix" and a zero byte, section "metadata" and a zero
// byte, little-endian 32-bit words, and the MD5 digest of bytes 0..101 in
// bytes 102..117.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace framework::metadata {

inline constexpr size_t kSize = 118;
inline constexpr char kMagic[7] = {'V', 'o', 'r', 'l', 'i', 'x', '\0'};
inline constexpr char kSection[9] = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a', '\0'};
inline constexpr size_t kPluginIdOffset = 32;
inline constexpr size_t kInterfacePluginIdOffset = 48;
inline constexpr size_t kSubtypeOffset = 52;
inline constexpr size_t kVersionOffset = 56;
inline constexpr size_t kInstanceSizeOffset = 60;
inline constexpr size_t kInterfaceIdOffset = 72;
// The digest covers the bytes before it.
inline constexpr size_t kDigestOffset = 102;

// The little-endian word at `offset`; the caller checked the size first.
inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace framework::metadata
