#include "checker/clamd_reply.h"

#include <cstring>

#include "checker/notice.h"
#include "framework/decimal_text.h"

namespace checker {

namespace {

constexpr std::string_view kStreamPrefix = "stream: ";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kFoundSuffix = " FOUND";
constexpr std::string_view kErrorSuffix = " ERROR";
constexpr size_t kMaxSignature = 200;
constexpr std::string_view kNumberEnd = ": ";
// Request numbers of more digits than this are not clamd's.
constexpr size_t kMaxNumberDigits = 18;
constexpr std::string_view kIdleTimeout = "COMMAND READ TIMED OUT";

// The size test comes first: without it the subtraction would wrap around for a text shorter than
// the suffix.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Accepts bytes 0x21 to 0x7e, so a name with a space, a control character or a non-ASCII byte is
// refused.
bool IsPrintableWord(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

ClamdReply ParseClamdReply(std::string_view line) {
  ClamdReply reply;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '\0')) {
    line.remove_suffix(1);
  }
  reply.text = CleanDetail(line);
  if (line.find('\0') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
    reply.text = "malformed clamd reply (more than one line)";
    return reply;
  }
  // Tested before the prefix, because clamd's own errors need not begin with "stream: ".
  if (EndsWith(line, kErrorSuffix)) {
    reply.kind = ClamdReply::Kind::kError;
    return reply;
  }
  if (line.substr(0, kStreamPrefix.size()) != kStreamPrefix) {
    reply.text = "malformed clamd reply: " + reply.text;
    return reply;
  }
  const std::string_view verdict = line.substr(kStreamPrefix.size());
  if (verdict == kOk) {
    reply.kind = ClamdReply::Kind::kClean;
    return reply;
  }
  // "stream: Eicar FOUND" leaves "Eicar FOUND" here and the name "Eicar"; an empty name falls
  // through to malformed.
  if (EndsWith(verdict, kFoundSuffix)) {
    const std::string_view name = verdict.substr(0, verdict.size() - kFoundSuffix.size());
    if (IsPrintableWord(name) && name.size() <= kMaxSignature) {
      reply.kind = ClamdReply::Kind::kFound;
      reply.signature = std::string(name);
      return reply;
    }
  }
  reply.text = "malformed clamd reply: " + reply.text;
  return reply;
}

uint64_t SplitRequestNumber(std::string_view line, std::string_view* rest) {
  *rest = line;
  const size_t end = line.find(kNumberEnd);
  uint64_t number = 0;
  // clamd counts from 1 and writes no leading zeros.
  if (end == std::string_view::npos ||
      !framework::ParseDecimal(line.substr(0, end),
                               {.min = 1, .maxDigits = kMaxNumberDigits, .leadingZeros = false},
                               &number)) {
    return 0;
  }
  *rest = line.substr(end + kNumberEnd.size());
  return number;
}

bool IsIdleTimeoutNotice(std::string_view bytes) {
  return bytes.substr(0, kIdleTimeout.size()) == kIdleTimeout;
}

ClamdReplyReader::State ClamdReplyReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) {
    trailing_ = trailing_ || (state_ == State::kComplete && !bytes.empty());
    return state_;
  }
  const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
  const size_t take = nul != nullptr
                          ? static_cast<size_t>(static_cast<const char*>(nul) - bytes.data())
                          : bytes.size();
  if (line_.size() + take > kMaxReply) {
    line_.append(bytes.data(), kMaxReply - line_.size());
    state_ = State::kTooLong;
    return state_;
  }
  line_.append(bytes.data(), take);
  if (nul != nullptr) {
    state_ = State::kComplete;
    trailing_ = take + 1 < bytes.size();
  }
  return state_;
}

ClamdReply ClamdReplyReader::Reply() const {
  // Only a line whose NUL arrived is parsed: "stream: OK" cut off before it is reported as
  // truncated.
  if (state_ == State::kComplete) {
    return ParseClamdReply(line_);
  }
  ClamdReply reply;
  if (state_ == State::kTooLong) {
    reply.text = "malformed clamd reply (longer than " + std::to_string(kMaxReply) + " bytes)";
  } else if (line_.empty()) {
    reply.text = "clamd closed the connection without a reply";
  } else {
    reply.text = "truncated clamd reply: " + CleanDetail(line_);
  }
  return reply;
}

}  // namespace checker
