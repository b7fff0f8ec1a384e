#include "net/capability_filter.h"

#include <array>
#include <string_view>

#include "protocol/ascii_text.h"

namespace net {
namespace {

// Capabilities the client is never offered: the handler reads plain POP3
// only, and it answers one command at a time.
constexpr std::array<std::string_view, 2> kRemovedCapabilities = {"STLS", "PIPELINING"};
// The line that offers the front end's own STLS.
constexpr std::string_view kStlsCapabilityLine = "STLS\r\n";

bool EndsCapabilityName(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How `held` (the start of a listing line) relates to one removed name.
enum class Match { kNo, kMaybe, kYes };

Match MatchName(const std::string& held, std::string_view name) {
  for (size_t i = 0; i < held.size(); ++i) {
    if (i == name.size()) {
      return EndsCapabilityName(held[i]) ? Match::kYes : Match::kNo;
    }
    if (pop3::ascii::Upper(held[i]) != name[i]) {
      return Match::kNo;
    }
  }
  return Match::kMaybe;
}

}  // namespace

CapabilityFilter::Result CapabilityFilter::Filter(const uint8_t* data, size_t length,
                                                  std::string* out) {
  using Expect = pop3::Pop3Dialogue::Expect;
  const char* bytes = reinterpret_cast<const char*>(data);
  bool filtered = false;
  size_t i = 0;
  // The dialogue takes at most 4 GiB at once; larger writes go in parts.
  constexpr size_t kMaxPart = UINT32_MAX;
  while (i < length) {
    const bool listing = dialogue_->Next() == Expect::kBody && dialogue_->BodyIsCapabilities();
    const size_t left = length - i;
    const uint32_t part = dialogue_->RelayedServerPart(
        data + i, static_cast<uint32_t>(left < kMaxPart ? left : kMaxPart));
    if (dialogue_->Failed()) {
      return Result::kUnplaced;
    }
    if (listing) {
      if (!filtered) {
        out->append(bytes, i);  // what came before the listing goes on as it was
        filtered = true;
      }
      if (!listingBegun_) {
        // Right after the "+OK" line: no listing line has begun yet.
        listingBegun_ = true;
        if (offerStls_) {
          out->append(kStlsCapabilityLine);
        }
      }
      FilterListing(bytes + i, part, out);
      if (!dialogue_->BodyIsCapabilities() || dialogue_->Next() != Expect::kBody) {
        // The listing's dot line was the last of `part`: a later listing
        // begins afresh.
        out->append(heldLineStart_);
        heldLineStart_.clear();
        line_ = Line::kStart;
        listingBegun_ = false;
      }
    } else if (filtered) {
      out->append(bytes + i, part);
    }
    i += part;
  }
  return filtered ? Result::kFiltered : Result::kUnchanged;
}

void CapabilityFilter::FilterListing(const char* bytes, size_t length, std::string* out) {
  size_t i = 0;
  while (i < length) {
    switch (line_) {
      case Line::kStart:
        heldLineStart_.push_back(bytes[i++]);
        DecideLineStart(out);
        break;
      case Line::kKeep: {
        const char c = bytes[i++];
        out->push_back(c);
        if (c == '\n') {
          line_ = Line::kStart;
        }
        break;
      }
      case Line::kDrop:
        if (bytes[i++] == '\n') {
          line_ = Line::kStart;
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
      line_ = lineEnded ? Line::kStart : Line::kDrop;
      return;
    }
    undecided = undecided || match == Match::kMaybe;
  }
  if (undecided) {
    return;
  }
  // A line that stays: what was held goes out, the rest streams through.
  // Only the last held byte can end the line.
  line_ = heldLineStart_.back() == '\n' ? Line::kStart : Line::kKeep;
  out->append(heldLineStart_);
  heldLineStart_.clear();
}

}  // namespace net
