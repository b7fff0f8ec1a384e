#include "net/address_ranges.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "framework/decimal_text.h"

namespace net {
namespace {

// Whether the first `bits` bits of `a` and `b` are the same.
bool SamePrefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

AddressRanges AddressRanges::Loopback() {
  AddressRanges loopback;
  std::string error;
  Parse("127.0.0.0/8,::1/128", &loopback, &error);
  return loopback;
}

bool AddressRanges::Parse(const std::string& text, AddressRanges* out, std::string* error) {
  AddressRanges parsed;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Range range;
    if (!ParseOne(item, &range, error)) {
      return false;
    }
    parsed.ranges_.push_back(range);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  *out = std::move(parsed);
  return true;
}

bool AddressRanges::ParseOne(const std::string& text, Range* out, std::string* error) {
  if (text.empty()) {
    *error = "an empty address range";
    return false;
  }
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  Range range;
  if (inet_pton(AF_INET, address.c_str(), range.bytes) == 1) {
    range.v6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), range.bytes) == 1) {
    range.v6 = true;
  } else {
    *error = "'" + text + "' is not an IPv4 or IPv6 address or CIDR range";
    return false;
  }
  const unsigned max = range.v6 ? 128 : 32;
  range.bits = max;
  if (slash != std::string::npos &&
      !framework::ParseDecimal(text.substr(slash + 1),
                               {.max = max, .maxDigits = 3, .leadingZeros = false}, &range.bits)) {
    *error =
        "'" + text + "' has a prefix length that is not a number from 0 to " + std::to_string(max);
    return false;
  }
  uint8_t network[16] = {};
  const unsigned whole = range.bits / 8;
  std::memcpy(network, range.bytes, whole);
  if (range.bits % 8 != 0) {
    network[whole] = static_cast<uint8_t>(range.bytes[whole] & (0xFF << (8 - range.bits % 8)));
  }
  if (std::memcmp(network, range.bytes, range.v6 ? 16 : 4) != 0) {
    *error = "'" + text + "' has address bits set past its prefix length";
    return false;
  }
  *out = range;
  return true;
}

bool AddressRanges::Matches(const Range& range, const uint8_t* bytes, bool v6) {
  return range.v6 == v6 && SamePrefix(range.bytes, bytes, range.bits);
}

bool AddressRanges::Contains(const SocketAddress& address) const {
  uint8_t bytes[16] = {};
  bool v6 = false;
  if (address.storage.ss_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, 4);
  } else if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(in6)) {
      std::memcpy(bytes, in6->s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, in6->s6_addr, 16);
      v6 = true;
    }
  } else {
    return false;
  }
  for (const Range& range : ranges_) {
    if (Matches(range, bytes, v6)) {
      return true;
    }
  }
  return false;
}

std::string AddressRanges::ToString() const {
  std::string text;
  for (const Range& range : ranges_) {
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(range.v6 ? AF_INET6 : AF_INET, range.bytes, address, sizeof address);
    if (!text.empty()) {
      text += ",";
    }
    text += std::string(address) + "/" + std::to_string(range.bits);
  }
  return text;
}

}  // namespace net
