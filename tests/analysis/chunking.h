// Cuts a byte string into chunks the way a network delivers it: at every
// split point, and byte by byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace analysistest {

using Chunks = std::vector<std::string_view>;

// Calls `visit` with the two chunks [0, split) and [split, end) for every
// split from 1 to size - 1 (a string of one byte gives no call).
inline void ForEachSplit(std::string_view bytes,
                         const std::function<void(size_t split, const Chunks&)>& visit) {
  for (size_t split = 1; split < bytes.size(); ++split) {
    visit(split, Chunks{bytes.substr(0, split), bytes.substr(split)});
  }
}

// One chunk per byte.
inline Chunks ByteByByte(std::string_view bytes) {
  Chunks chunks;
  for (size_t i = 0; i < bytes.size(); ++i) {
    chunks.push_back(bytes.substr(i, 1));
  }
  return chunks;
}

}  // namespace analysistest
