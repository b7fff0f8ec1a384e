#include "net/capability_filter.h"

#include <array>
#include <string_view>

namespace net {
namespace {

// Capabilities the client is never offered: the handler reads plain POP3
// only, and it answers one command at a time.
constexpr std::array<std::string_view, 2> kRemovedCapabilities = {"STLS", "PIPELINING"};

constexpr std::string_view kOkStatus = "+OK";

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EndsCapabilityName(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How `held` (the start of a listing line) relates to one removed name.
enum class Match { kNo, kMaybe, kYes };

Match MatchName(const std::string& held, std::string_view name) {
  for (size_t i = 0; i < held.size(); ++i) {
    if (i == name.size()) {
      return EndsCapabilityName(held[i]) ? Match::kYes : Match::kNo;
    }
    if (Upper(held[i]) != name[i]) {
      return Match::kNo;
    }
  }
  return Match::kMaybe;
}

}  // namespace

void CapabilityFilter::ExpectCapaAnswer() {
  if (state_ == State::kPassing) {
    state_ = State::kStatusLine;
    statusHead_.clear();
  }
}

void CapabilityFilter::Filter(const uint8_t* data, size_t length, std::string* out) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t i = 0;
  while (i < length) {
    switch (state_) {
      case State::kPassing:
        out->append(bytes + i, length - i);
        return;
      case State::kStatusLine: {
        const char c = bytes[i++];
        out->push_back(c);
        if (statusHead_.size() < kOkStatus.size()) {
          statusHead_.push_back(c);
        }
        if (c == '\n') {
          if (statusHead_ == kOkStatus) {
            state_ = State::kLineStart;
            heldLineStart_.clear();
          } else {
            state_ = State::kPassing;
          }
        }
        break;
      }
      case State::kLineStart:
        heldLineStart_.push_back(bytes[i++]);
        DecideLineStart(out);
        break;
      case State::kKeepLine: {
        const char c = bytes[i++];
        out->push_back(c);
        if (c == '\n') {
          state_ = keptLineIsDot_ ? State::kPassing : State::kLineStart;
          heldLineStart_.clear();
        } else if (c != '\r') {
          keptLineIsDot_ = false;
        }
        break;
      }
      case State::kDropLine:
        if (bytes[i++] == '\n') {
          state_ = State::kLineStart;
          heldLineStart_.clear();
        }
        break;
    }
  }
}

void CapabilityFilter::DecideLineStart(std::string* out) {
  bool undecided = false;
  for (std::string_view name : kRemovedCapabilities) {
    const Match match = MatchName(heldLineStart_, name);
    if (match == Match::kYes) {
      const bool lineEnded = heldLineStart_.back() == '\n';
      heldLineStart_.clear();
      state_ = lineEnded ? State::kLineStart : State::kDropLine;
      return;
    }
    undecided = undecided || match == Match::kMaybe;
  }
  if (undecided) {
    return;
  }
  // A line that stays: what was held goes out, the rest streams through.
  const std::string held = std::move(heldLineStart_);
  heldLineStart_.clear();
  state_ = State::kKeepLine;
  keptLineIsDot_ = true;
  for (size_t k = 0; k < held.size(); ++k) {
    const char c = held[k];
    out->push_back(c);
    // A dot line is "." and its line end, nothing else.
    if (k == 0 ? c != '.' : c != '\r' && c != '\n') {
      keptLineIsDot_ = false;
    }
    if (c == '\n') {
      // Only the last held byte can end the line.
      state_ = keptLineIsDot_ ? State::kPassing : State::kLineStart;
    }
  }
}

}  // namespace net
