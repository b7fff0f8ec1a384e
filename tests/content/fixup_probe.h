// Shared pieces of the transform tests: filler text and a fix-up that
// records how it was called.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/pop3_wire.h"

namespace contenttest {

// Bytes that hold no CR: filler that never forms a sequence.
inline std::string Filler(size_t size) {
  std::string filler;
  filler.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    filler += static_cast<char>('a' + i % 26);
  }
  return filler;
}

// A ChunkFixup that changes nothing and counts its calls (a plain function,
// so the counts live here; a test sets `calls` to 0 first).
struct FixupProbe {
  static inline uint32_t calls = 0;
  static inline uint32_t lastLength = 0;

  static uint32_t Fixup(uint8_t*, uint32_t length, uint32_t capacity) {
    ++calls;
    lastLength = length;
    EXPECT_EQ(capacity, pop3::wire::kUnstuffBufferSize);
    return length;
  }
};

}  // namespace contenttest
