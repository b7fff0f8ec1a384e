/*
 * Serves bytes held in memory block by block; the position is shared, so a copied reader goes on
 * where the other stopped.
 */
#include "checker/message_scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace checker {

BlockReader StringBlockReader(std::string_view text) {
  auto offset = std::make_shared<size_t>(0);
  return [text, offset](char* buffer, size_t size) -> int64_t {
    const size_t n = std::min(size, text.size() - *offset);
    if (n > 0) {
      std::memcpy(buffer, text.data() + *offset, n);
    }
    *offset += n;
    return static_cast<int64_t>(n);
  };
}

}  // namespace checker
