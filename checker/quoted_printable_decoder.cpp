#include "checker/quoted_printable_decoder.h"

#include <cstring>
#include <string>

namespace checker {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

void QuotedPrintableDecoder::Feed(std::string_view bytes) {
  // Decoded bytes gathered here and handed on in blocks; plain text runs go
  // on where they lie.
  std::string decoded;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  auto flush = [&] {
    if (!decoded.empty()) {
      out_->Feed(decoded);
      decoded.clear();
    }
  };
  while (p < end) {
    switch (state_) {
      case State::kText: {
        const auto* equals =
            static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        const char* stop = equals == nullptr ? end : equals;
        if (stop != p) {
          flush();
          out_->Feed(std::string_view(p, static_cast<size_t>(stop - p)));
        }
        p = stop;
        if (p < end) {
          ++p;
          state_ = State::kEquals;
        }
        break;
      }
      case State::kEquals: {
        const char c = *p;
        if (HexValue(c) >= 0) {
          digit_ = c;
          state_ = State::kHexDigit;
          ++p;
        } else if (c == '\n') {
          state_ = State::kText;  // soft line break
          ++p;
        } else if (c == ' ' || c == '\t' || c == '\r') {
          state_ = State::kSoftBreak;
          ++p;
        } else {
          // Not an escape: the '=' stays, what follows is read afresh
          // (another '=' may begin one).
          decoded.push_back('=');
          state_ = State::kText;
        }
        break;
      }
      case State::kHexDigit: {
        const int low = HexValue(*p);
        if (low >= 0) {
          decoded.push_back(static_cast<char>(HexValue(digit_) * 16 + low));
          ++p;
        } else {
          decoded.push_back('=');
          decoded.push_back(digit_);
        }
        state_ = State::kText;
        break;
      }
      case State::kSoftBreak: {
        const char c = *p;
        if (c == '\n') {
          state_ = State::kText;
          ++p;
        } else if (c == ' ' || c == '\t' || c == '\r') {
          ++p;
        } else {
          decoded.push_back('=');
          state_ = State::kText;
        }
        break;
      }
    }
    if (decoded.size() >= 4096) {
      flush();
    }
  }
  flush();
}

void QuotedPrintableDecoder::Finish() {
  // "=" at the very end is a soft break to some clients, literal to others:
  // either way no byte of the test string follows it.
  if (state_ == State::kHexDigit) {
    const char pending[2] = {'=', digit_};
    out_->Feed(std::string_view(pending, 2));
  } else if (state_ == State::kEquals || state_ == State::kSoftBreak) {
    out_->Feed("=");
  }
  state_ = State::kText;
}

}  // namespace checker
