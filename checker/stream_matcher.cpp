#include "checker/stream_matcher.h"

#include <string.h>  // memmem

#include <cstring>

namespace checker {

namespace {

// A piece this many times the pattern's length or longer is searched whole
// (memmem) rather than byte by byte from each possible first byte.
constexpr size_t kSearchAtLeast = 4;

}  // namespace

StreamMatcher::StreamMatcher(const std::string* pattern) : pattern_(pattern) {
  failure_.assign(pattern_->size(), 0);
  size_t k = 0;
  for (size_t i = 1; i < pattern_->size(); ++i) {
    while (k > 0 && (*pattern_)[i] != (*pattern_)[k]) {
      k = failure_[k - 1];
    }
    if ((*pattern_)[i] == (*pattern_)[k]) {
      ++k;
    }
    failure_[i] = k;
  }
}

void StreamMatcher::FeedByte(unsigned char byte) {
  if (found_ || pattern_->empty()) {
    return;
  }
  const char c = static_cast<char>(byte);
  while (matched_ > 0 && (*pattern_)[matched_] != c) {
    matched_ = failure_[matched_ - 1];
  }
  if ((*pattern_)[matched_] == c) {
    ++matched_;
  }
  if (matched_ == pattern_->size()) {
    found_ = true;
  }
}

void StreamMatcher::Feed(std::string_view bytes) {
  const size_t size = pattern_->size();
  if (found_ || size == 0) {
    return;
  }
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // A match begun in an earlier piece goes on byte by byte until it is
  // decided.
  while (matched_ > 0 && p < end && !found_) {
    FeedByte(static_cast<unsigned char>(*p++));
  }
  if (found_ || p == end) {
    return;
  }
  const auto left = static_cast<size_t>(end - p);
  if (left >= kSearchAtLeast * size) {
    // Nothing pending: a whole match lies in the piece, or only a beginning
    // of one at its end, within its last size - 1 bytes.
    if (memmem(p, left, pattern_->data(), size) != nullptr) {
      found_ = true;
      return;
    }
    p = end - (size - 1);
  }
  const char first = (*pattern_)[0];
  while (p < end && !found_) {
    if (matched_ == 0) {
      // Nothing pending: skip to the next byte that can start a match.
      p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
      if (p == nullptr) {
        return;
      }
    }
    FeedByte(static_cast<unsigned char>(*p++));
  }
}

}  // namespace checker
