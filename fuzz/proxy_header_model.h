// A reading of the PROXY protocol header of its own, and an encoder, for the
// proxy_header target to judge the product's parser with. Written from the
// protocol's description, not from net/proxy_header.cpp:
//
//   v1: "PROXY " then, up to CR LF, "UNKNOWN" with anything after it, or
//       "TCP4"/"TCP6" SP source SP destination SP port SP port; the whole
//       line at most 107 bytes; no CR but the one before the LF.
//   v2: the 12-byte signature; version 2 in the high half of byte 12 and
//       LOCAL (0) or PROXY (1) in its low half; byte 13 the family and
//       protocol (PROXY: UNSPEC, TCP over IPv4 or IPv6, UNIX stream or
//       datagram; the UDP ones are refused); a 16-bit length of at most
//       4080 and at least the family's address block; for INET, INET6 and
//       UNIX the TLVs after the block fill the rest exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

struct ProxyHeaderModel {
  enum class State { kIncomplete, kComplete, kInvalid };
  State state = State::kIncomplete;
  // The header's length once complete.
  size_t length = 0;
  int version = 0;
  bool hasAddresses = false;
  bool ipv6 = false;
  // In network order; the ports in host order.
  std::array<uint8_t, 16> source{};
  std::array<uint8_t, 16> destination{};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
};

// What the first `length` bytes of a connection hold: a complete header
// (and its length), the beginning of one, or bytes no header starts with.
ProxyHeaderModel ReadProxyHeader(const uint8_t* data, size_t length);

// An IPv4 address as dotted decimal without leading zeros, or false.
bool ParseIpv4Text(const std::string& text, std::array<uint8_t, 16>* out);
// An IPv6 address in the text forms of RFC 4291 (groups of one to four hex
// digits, at most one "::", an IPv4 address as the last 32 bits), or false.
bool ParseIpv6Text(const std::string& text, std::array<uint8_t, 16>* out);

// The v1 line for a header with addresses: IPv4 in dotted decimal, IPv6 as
// eight groups of lower-case hex without leading zeros or "::".
std::string EncodeV1(const ProxyHeaderModel& header);
// The fixed part and the address block of a v2 PROXY header with addresses,
// announcing `payload` bytes after the fixed part.
std::string EncodeV2Addresses(const ProxyHeaderModel& header, size_t payload);

}  // namespace fuzz
