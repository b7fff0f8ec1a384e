#include "checker/spamd_reply.h"

#include <cctype>

#include "checker/header_text.h"
#include "checker/notice.h"
#include "framework/decimal_text.h"

namespace checker {

namespace {

constexpr std::string_view kVersionPrefix = "SPAMD/";
// spamd's status codes are small numbers (EX_* exit codes).
constexpr framework::DecimalBounds kCodeBounds{.max = 255, .maxDigits = 12};

// "-1.5", "1000.0", "5": an optional sign, digits, an optional fraction.
bool IsScore(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // One digit is required, so "." or a lone sign fails while "5." passes. The length is counted
  // without the sign.
  return digits && text.size() <= 16;
}

// The line [begin, lineEnd) of `text`, where lineEnd is at the LF.
std::string_view LineAt(std::string_view text, size_t begin, size_t lineEnd) {
  std::string_view line = text.substr(begin, lineEnd - begin);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

SpamdReplyReader::State SpamdReplyReader::Fail(std::string problem) {
  problem_ = std::move(problem);
  state_ = State::kMalformed;
  return state_;
}

SpamdReplyReader::State SpamdReplyReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) {
    if (state_ == State::kComplete && reply_.code == 0 && !bytes.empty()) {
      return Fail("spamd sent more than its Content-length");
    }
    return state_;
  }
  if (headDone_) {
    if (reply_.body.size() + bytes.size() > bodyLength_) {
      return Fail("spamd sent more than its Content-length");
    }
    reply_.body.append(bytes);
    if (reply_.body.size() == bodyLength_) {
      state_ = State::kComplete;
    }
    return state_;
  }
  const size_t before = head_.size();
  head_.append(bytes.substr(0, kMaxHead + 4 - std::min(kMaxHead + 4, before)));
  // A status line alone ends an error reply; a blank line ends the head.
  const size_t statusEnd = head_.find('\n');
  if (statusEnd != std::string::npos) {
    const std::string_view status = LineAt(head_, 0, statusEnd);
    // "SPAMD/1.1 76 Bad header line": an error has no headers to wait for.
    const size_t space = status.find(' ');
    if (status.substr(0, kVersionPrefix.size()) == kVersionPrefix && space != std::string::npos) {
      const std::string_view rest = status.substr(space + 1);
      const std::string_view code = rest.substr(0, rest.find(' '));
      size_t value = 0;
      if (framework::ParseDecimal(code, kCodeBounds, &value) && value != 0) {
        return ParseHead(statusEnd);
      }
    }
  }
  // Only a line break near the new bytes can begin the blank line.
  const size_t from = before >= 2 ? before - 2 : 0;
  for (size_t pos = head_.find('\n', from); pos != std::string::npos;
       pos = head_.find('\n', pos + 1)) {
    // A line that is empty (or a lone CR) after this LF ends the head.
    size_t next = pos + 1;
    if (next < head_.size() && head_[next] == '\r') {
      ++next;
    }
    if (next < head_.size() && head_[next] == '\n') {
      const size_t bodyStart = next + 1;
      const State parsed = ParseHead(pos);
      if (parsed == State::kMalformed) {
        return parsed;
      }
      if (bodyStart > before) {
        // Bytes of this piece after the head belong to the body.
        return Feed(bytes.substr(bodyStart - before));
      }
      return Feed({});
    }
  }
  // Only once as much is held as is ever searched: a blank line within
  // that is taken whatever the pieces were.
  if (head_.size() >= kMaxHead + 4) {
    return Fail("spamd's reply head is longer than 16 KiB");
  }
  return state_;
}

SpamdReplyReader::State SpamdReplyReader::ParseHead(size_t headEnd) {
  const std::string head = head_.substr(0, headEnd);
  head_.clear();
  headDone_ = true;
  size_t lineEnd = head.find('\n');
  if (lineEnd == std::string::npos) {
    lineEnd = head.size();
  }
  const std::string_view status = LineAt(head, 0, lineEnd);
  // SPAMD/<version> <code> <message>
  if (status.substr(0, kVersionPrefix.size()) != kVersionPrefix) {
    return Fail("not a spamd reply: " + CleanDetail(status, 80));
  }
  const size_t space = status.find(' ');
  if (space == std::string_view::npos) {
    return Fail("spamd status line without a code");
  }
  const std::string_view rest = status.substr(space + 1);
  const size_t space2 = rest.find(' ');
  size_t code = 0;
  if (!framework::ParseDecimal(rest.substr(0, space2), kCodeBounds, &code)) {
    return Fail("spamd status line with a bad code: " + CleanDetail(status, 80));
  }
  reply_.code = static_cast<int>(code);
  reply_.message =
      space2 == std::string_view::npos ? std::string() : CleanDetail(rest.substr(space2 + 1), 120);
  if (code != 0) {
    state_ = State::kComplete;
    return state_;
  }
  bool haveLength = false;
  bool haveSpam = false;
  size_t lineStart = lineEnd + 1;
  while (lineStart < head.size()) {
    lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string::npos) {
      lineEnd = head.size();
    }
    const std::string_view line = LineAt(head, lineStart, lineEnd);
    lineStart = lineEnd + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail("spamd header line without a colon: " + CleanDetail(line, 80));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimLine(line.substr(colon + 1));
    if (IEquals(name, "Content-length")) {
      if (haveLength ||
          !framework::ParseDecimal(value, {.max = maxBody_, .maxDigits = 12}, &bodyLength_)) {
        return Fail("spamd sent a bad Content-length: " + CleanDetail(value, 40));
      }
      haveLength = true;
    } else if (IEquals(name, "Spam")) {
      // True ; 1002.3 / 5.0
      const size_t semicolon = value.find(';');
      const size_t slash = value.find('/');
      if (haveSpam || semicolon == std::string_view::npos || slash == std::string_view::npos ||
          slash < semicolon) {
        return Fail("spamd sent a bad Spam header: " + CleanDetail(value, 80));
      }
      const std::string_view flag = TrimLine(value.substr(0, semicolon));
      const std::string_view score = TrimLine(value.substr(semicolon + 1, slash - semicolon - 1));
      const std::string_view threshold = TrimLine(value.substr(slash + 1));
      if (IEquals(flag, "True") || IEquals(flag, "Yes")) {
        reply_.spam = true;
      } else if (IEquals(flag, "False") || IEquals(flag, "No")) {
        reply_.spam = false;
      } else {
        return Fail("spamd sent a bad Spam header: " + CleanDetail(value, 80));
      }
      if (!IsScore(score) || !IsScore(threshold)) {
        return Fail("spamd sent a bad Spam header: " + CleanDetail(value, 80));
      }
      reply_.score = std::string(score);
      reply_.threshold = std::string(threshold);
      haveSpam = true;
    }
  }
  if (!haveSpam) {
    return Fail("spamd's reply has no Spam header");
  }
  if (!haveLength) {
    return Fail("spamd's reply has no Content-length");
  }
  if (bodyLength_ == 0) {
    state_ = State::kComplete;
  }
  return state_;
}

SpamdReplyReader::State SpamdReplyReader::Finish() {
  if (state_ != State::kMore) {
    return state_;
  }
  if (!headDone_) {
    return Fail(head_.empty() ? "spamd closed the connection without a reply"
                              : "truncated spamd reply (the head did not end)");
  }
  return Fail("truncated spamd reply (" + std::to_string(reply_.body.size()) + " of " +
              std::to_string(bodyLength_) + " bytes)");
}

}  // namespace checker
