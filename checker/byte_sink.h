// Receives a stream of bytes in pieces, and word that a new, unrelated
// stream begins.
#pragma once

#include <string_view>

namespace checker {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Feed(std::string_view bytes) = 0;
  virtual void ResetPartial() = 0;
};

}  // namespace checker
