// A list of IP address ranges in CIDR notation ("127.0.0.0/8", "::1/128",
// "192.0.2.7"), and whether an address lies in one of them. An IPv4-mapped
// IPv6 address ("::ffff:192.0.2.7", as a socket listening on IPv6 sees an
// IPv4 peer) is taken as the IPv4 address it maps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/socket_util.h"

namespace net {

class AddressRanges {
 public:
  // No range: Contains() is false for every address.
  AddressRanges() = default;

  // 127.0.0.0/8 and ::1/128.
  static AddressRanges Loopback();

  // Parses "CIDR[,CIDR...]": each an IPv4 or IPv6 address, with "/BITS"
  // (0 to 32, or to 128) or without (the one address). False with a
  // one-line reason for an empty list, an empty item, a bad address or
  // prefix, or bits set past the prefix ("10.0.0.1/8": write 10.0.0.0/8).
  static bool Parse(const std::string& text, AddressRanges* out, std::string* error);

  bool Contains(const SocketAddress& address) const;
  // "127.0.0.0/8,::1/128".
  std::string ToString() const;

 private:
  struct Range {
    bool v6 = false;
    uint8_t bytes[16] = {};  // network order; IPv4 in the first 4
    unsigned bits = 0;
  };

  static bool ParseOne(const std::string& text, Range* out, std::string* error);
  static bool Matches(const Range& range, const uint8_t* bytes, bool v6);

  std::vector<Range> ranges_;
};

}  // namespace net
