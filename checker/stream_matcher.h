// Finds a pattern in a stream fed in pieces of any size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "checker/byte_sink.h"

namespace checker {

// Finds `pattern` in a stream fed in pieces of any size (KMP, no buffering
// beyond the pattern's prefix table).
class StreamMatcher final : public ByteSink {
 public:
  // "*pattern" must outlive the matcher.
  explicit StreamMatcher(const std::string* pattern);

  // ByteSink
  void Feed(std::string_view bytes) override;
  // Forgets a partial match (a new, unrelated stream begins).
  void ResetPartial() override { matched_ = 0; }

  void FeedByte(unsigned char byte);
  bool Found() const { return found_; }

 private:
  const std::string* const pattern_;
  std::basic_string<size_t> failure_;
  size_t matched_ = 0;
  bool found_ = false;
};

}  // namespace checker
