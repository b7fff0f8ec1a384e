#include "net/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/decimal_text.h"

namespace net {
namespace {

// Its first character differs from the first signature byte below, which lets Feed tell the
// versions apart from a single byte.
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2SignatureLength = sizeof kV2Signature;

// v2: the version and command byte (offset 12) and the family and protocol
// byte (offset 13).
constexpr size_t kV2CommandOffset = 12;
constexpr size_t kV2FamilyOffset = 13;
constexpr uint8_t kV2Version = 0x2;
constexpr uint8_t kV2CommandLocal = 0x0;
constexpr uint8_t kV2CommandProxy = 0x1;
constexpr uint8_t kV2Unspec = 0x00;
// The high four bits give the family and the low four the protocol: 1 for a stream, 2 for
// datagrams.
constexpr uint8_t kV2TcpOverIpv4 = 0x11;
constexpr uint8_t kV2UdpOverIpv4 = 0x12;
constexpr uint8_t kV2TcpOverIpv6 = 0x21;
constexpr uint8_t kV2UdpOverIpv6 = 0x22;
constexpr uint8_t kV2UnixStream = 0x31;
constexpr uint8_t kV2UnixDatagram = 0x32;
// The address block of each family: both addresses, then both ports.
constexpr size_t kV2Ipv4Block = 4 + 4 + 2 + 2;
constexpr size_t kV2Ipv6Block = 16 + 16 + 2 + 2;
// Two socket paths of 108 bytes each, and no ports.
constexpr size_t kV2UnixBlock = 108 + 108;
// A TLV: type, 16-bit length, value.
constexpr size_t kTlvHeaderLength = 3;

// Splits at each single space, so doubled spaces give an empty word and empty text gives one empty
// word. FinishV1 relies on both: words[0] exists for any line, and a doubled space upsets its
// count of five. The words are views into `text` and live no longer than it does.
std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

// `text` as an address of `family` with `port` (host order).
bool MakeAddress(int family, std::string_view text, uint16_t port, SocketAddress* out) {
  // inet_pton reads up to a NUL: an address followed by NUL bytes would
  // pass for the address alone.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string copy(text);
  *out = SocketAddress{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
    if (inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) != 1) {
      return false;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out->length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) != 1) {
    return false;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  out->length = sizeof(sockaddr_in6);
  return true;
}

// An address of `family` (4 or 16 bytes) and a port (2 bytes), both in
// network order.
SocketAddress RawAddress(int family, const uint8_t* address, const uint8_t* port) {
  // The header and the sockaddr fields both hold network order, so the bytes are copied without
  // swapping; memcpy also copes with a block at any alignment.
  SocketAddress out;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address, 4);
    std::memcpy(&v4->sin_port, port, 2);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, address, 16);
    std::memcpy(&v6->sin6_port, port, 2);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace

// Bounds how far a reader may look ahead. Until the fixed part of a v2 header has told the length,
// the overall maximum stands in for it. Example: 16 bytes taken that announce 12 more make
// v2Length_ 28, so the answer is 28 - 16 = 12.
size_t ProxyHeaderParser::MaxRemaining() const {
  if (state_ != State::kIncomplete) {
    return 0;
  }
  switch (version_) {
    case Version::kUnknown:
      return kMaxLength;
    case Version::kV1:
      return kMaxV1Length - taken_;
    case Version::kV2:
      return (v2Length_ != 0 ? v2Length_ : kMaxLength) - taken_;
  }
  return 0;
}

// A byte that makes the header invalid counts as taken too, so the answer is 1 when the very first
// byte fits neither version.
size_t ProxyHeaderParser::Feed(const uint8_t* data, size_t length) {
  size_t used = 0;
  while (used < length && state_ == State::kIncomplete) {
    const uint8_t byte = data[used++];
    if (version_ == Version::kUnknown) {
      if (byte == static_cast<uint8_t>(kV1Prefix[0])) {
        version_ = Version::kV1;
      } else if (byte == kV2Signature[0]) {
        version_ = Version::kV2;
      } else {
        Fail("not a PROXY protocol header");
        break;
      }
    }
    // The first byte goes through here as well: the version's own method stores it and checks it
    // as position 0.
    if (version_ == Version::kV1) {
      TakeV1(byte);
    } else {
      TakeV2(byte);
    }
  }
  return used;
}

bool ProxyHeaderParser::TakeV1(uint8_t byte) {
  bytes_[taken_++] = byte;
  // Inside the prefix, each byte must match its position; the first mismatch ends the parse
  // without waiting for a line end.
  if (taken_ <= kV1Prefix.size()) {
    if (byte != static_cast<uint8_t>(kV1Prefix[taken_ - 1])) {
      Fail("not a PROXY protocol header");
      return false;
    }
    return true;
  }
  // At least seven bytes are stored here, so the index is 5 or more. For the first byte after the
  // prefix, `before` is the prefix's space.
  const uint8_t before = bytes_[taken_ - 2];
  if (byte == '\n') {
    if (before != '\r') {
      Fail("the v1 header line ends without CR");
      return false;
    }
    FinishV1();
    return false;
  }
  if (before == '\r') {
    Fail("a CR inside the v1 header line");
    return false;
  }
  // A line feed was dealt with above, so a line of exactly 107 bytes still passes. Any other byte
  // in place 107 fails, because the line could only end beyond the limit.
  if (taken_ >= kMaxV1Length) {
    Fail("the v1 header line is longer than " + std::to_string(kMaxV1Length) + " bytes");
    return false;
  }
  return true;
}

void ProxyHeaderParser::FinishV1() {
  const std::string_view line(reinterpret_cast<const char*>(bytes_.data()) + kV1Prefix.size(),
                              taken_ - kV1Prefix.size() - 2);
  const std::vector<std::string_view> words = SplitSpaces(line);
  header_ = ProxyHeader{};
  header_.version = 1;
  if (words[0] == "UNKNOWN") {
    header_.kind = "v1 UNKNOWN";
    state_ = State::kComplete;  // whatever follows is ignored
    return;
  }
  int family = 0;
  if (words[0] == "TCP4") {
    family = AF_INET;
  } else if (words[0] == "TCP6") {
    family = AF_INET6;
  } else {
    Fail("the v1 header names no known protocol (TCP4, TCP6, UNKNOWN)");
    return;
  }
  if (words.size() != 5) {
    Fail("the v1 header does not hold two addresses and two ports");
    return;
  }
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  // A port from 0 to 65535, written without leading zeros.
  constexpr framework::DecimalBounds kV1Port{.max = 65535, .maxDigits = 5, .leadingZeros = false};
  if (!framework::ParseDecimal(words[3], kV1Port, &sourcePort) ||
      !framework::ParseDecimal(words[4], kV1Port, &destinationPort)) {
    Fail("a port of the v1 header is not a number from 0 to 65535");
    return;
  }
  if (!MakeAddress(family, words[1], sourcePort, &header_.source) ||
      !MakeAddress(family, words[2], destinationPort, &header_.destination)) {
    Fail(std::string("an address of the v1 header is not an ") +
         (family == AF_INET ? "IPv4" : "IPv6") + " address");
    return;
  }
  header_.hasAddresses = true;
  header_.kind = family == AF_INET ? "v1 TCP4" : "v1 TCP6";
  state_ = State::kComplete;
}

// Works by offset: signature, command, family, the two length bytes, then the payload, which is
// only stored. `at` is this byte's offset, while taken_ already counts it.
bool ProxyHeaderParser::TakeV2(uint8_t byte) {
  const size_t at = taken_;
  bytes_[taken_++] = byte;
  if (at < kV2SignatureLength) {
    if (byte != kV2Signature[at]) {
      Fail("not a PROXY protocol header");
      return false;
    }
    return true;
  }
  if (at == kV2CommandOffset) {
    const uint8_t command = byte & 0x0F;
    // The high four bits hold the version and the low four the command: 0x21 is version 2 with
    // PROXY.
    if ((byte >> 4) != kV2Version) {
      Fail("the v2 header has version " + std::to_string(byte >> 4));
      return false;
    }
    if (command != kV2CommandLocal && command != kV2CommandProxy) {
      Fail("the v2 header has an unknown command " + std::to_string(command));
      return false;
    }
    return true;
  }
  const bool local = (bytes_[kV2CommandOffset] & 0x0F) == kV2CommandLocal;
  if (at == kV2FamilyOffset) {
    // LOCAL ignores the family; with PROXY it must be one the protocol
    // defines, and a datagram one cannot stand for a TCP client.
    if (local) {
      return true;
    }
    switch (byte) {
      // UNSPEC and both UNIX kinds pass, but FinishV2 takes no address from them.
      case kV2Unspec:
      case kV2TcpOverIpv4:
      case kV2TcpOverIpv6:
      case kV2UnixStream:
      case kV2UnixDatagram:
        return true;
      case kV2UdpOverIpv4:
      case kV2UdpOverIpv6:
        Fail("the v2 header names a datagram client");
        return false;
      default:
        Fail("the v2 header has an unknown family or protocol");
        return false;
    }
  }
  if (at + 1 == kV2FixedLength) {
    // High byte first: 0x01 0x04 announces 260 bytes.
    const size_t payload = (size_t{bytes_[14]} << 8) | bytes_[15];
    // This limit also keeps bytes_ from overflowing: 16 + 4080 is exactly its size of 4096.
    if (payload > kMaxV2PayloadLength) {
      Fail("the v2 header announces " + std::to_string(payload) + " bytes, more than " +
           std::to_string(kMaxV2PayloadLength));
      return false;
    }
    // The least the payload must hold. It stays 0 for LOCAL and UNSPEC, whose payload is not
    // looked into.
    size_t block = 0;
    if (!local) {
      switch (bytes_[kV2FamilyOffset]) {
        case kV2TcpOverIpv4:
          block = kV2Ipv4Block;
          break;
        case kV2TcpOverIpv6:
          block = kV2Ipv6Block;
          break;
        case kV2UnixStream:
        case kV2UnixDatagram:
          block = kV2UnixBlock;
          break;
        default:
          break;
      }
    }
    // A TCP over IPv4 header that announces 8 bytes fails here, as its block needs 12. FinishV2
    // can therefore read the block without checking lengths again.
    if (payload < block) {
      Fail("the v2 header is too short for its addresses");
      return false;
    }
    v2Length_ = kV2FixedLength + payload;
  }
  // With an empty payload v2Length_ is 16, and the header ends with this very byte.
  if (taken_ >= kV2FixedLength && taken_ == v2Length_) {
    FinishV2();
    return false;
  }
  return true;
}

void ProxyHeaderParser::FinishV2() {
  header_ = ProxyHeader{};
  header_.version = 2;
  if ((bytes_[kV2CommandOffset] & 0x0F) == kV2CommandLocal) {
    header_.kind = "v2 LOCAL";
    state_ = State::kComplete;  // the connection's own addresses stand
    return;
  }
  const uint8_t kind = bytes_[kV2FamilyOffset];
  const uint8_t* block = bytes_.data() + kV2FixedLength;
  size_t tlvStart = kV2FixedLength;
  if (kind == kV2TcpOverIpv4) {
    // Offsets in the block: source 0, destination 4, source port 8, destination port 10.
    header_.source = RawAddress(AF_INET, block, block + 8);
    header_.destination = RawAddress(AF_INET, block + 4, block + 10);
    header_.hasAddresses = true;
    header_.kind = "v2 PROXY INET";
    tlvStart += kV2Ipv4Block;
  } else if (kind == kV2TcpOverIpv6) {
    // Offsets in the block: source 0, destination 16, source port 32, destination port 34.
    header_.source = RawAddress(AF_INET6, block, block + 32);
    header_.destination = RawAddress(AF_INET6, block + 16, block + 34);
    header_.hasAddresses = true;
    header_.kind = "v2 PROXY INET6";
    tlvStart += kV2Ipv6Block;
  } else if (kind == kV2UnixStream || kind == kV2UnixDatagram) {
    header_.kind = "v2 PROXY UNIX";
    tlvStart += kV2UnixBlock;
  } else {
    header_.kind = "v2 PROXY UNSPEC";
    state_ = State::kComplete;  // UNSPEC: the whole block is skipped
    return;
  }
  // The TLVs are skipped, but must fill the rest exactly.
  size_t at = tlvStart;
  // With 5 bytes left and a value length of 2, `at` moves by 3 and then by 2, and ends exactly at
  // v2Length_.
  while (at < v2Length_) {
    if (v2Length_ - at < kTlvHeaderLength) {
      Fail("a TLV of the v2 header is cut off");
      return;
    }
    const size_t value = (size_t{bytes_[at + 1]} << 8) | bytes_[at + 2];
    at += kTlvHeaderLength;
    // Compared with what is left rather than by adding to `at`; the check above ensures that the
    // subtraction cannot wrap.
    if (value > v2Length_ - at) {
      Fail("a TLV of the v2 header runs past its end");
      return;
    }
    at += value;
  }
  state_ = State::kComplete;
}

void ProxyHeaderParser::Fail(std::string reason) {
  state_ = State::kInvalid;
  error_ = std::move(reason);
}

}  // namespace net
