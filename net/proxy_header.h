// The PROXY protocol header a load balancer puts in front of a connection
// to name the client it stands for, in either version:
//
//   v1: one text line, at most 107 bytes with its CR LF:
//       "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", or
//       "PROXY UNKNOWN" with anything up to the CR LF (no address).
//   v2: the 12-byte signature, a version and command byte (version 2,
//       LOCAL or PROXY), a family and protocol byte, a 16-bit length in
//       network order, then that many bytes: the addresses (INET: 12
//       bytes, INET6: 36, UNIX: 216) and type-length-value fields, which
//       are skipped. LOCAL (a balancer's own health check) and the UNSPEC
//       and UNIX families take no address.
//
// The parser is fed the connection's first bytes in pieces of any size. It
// takes only the header's own bytes, never one past its end, so that what
// follows (POP3, or a TLS handshake) stays with the connection. It judges
// as early as it can: the first byte that no header can hold makes the
// header invalid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket_util.h"

namespace net {

// What a complete header said.
struct ProxyHeader {
  int version = 0;  // 1 or 2
  // The header names the client: `source` is the client's own address and
  // `destination` the one it connected to (the balancer's front end). False
  // for v1 UNKNOWN, v2 LOCAL and the v2 UNSPEC and UNIX families: the
  // connection's own addresses stand.
  bool hasAddresses = false;
  SocketAddress source;
  SocketAddress destination;
  // For the log: "v1 TCP4", "v1 UNKNOWN", "v2 PROXY INET6", "v2 LOCAL", ...
  std::string kind;
};

class ProxyHeaderParser {
 public:
  enum class State { kIncomplete, kComplete, kInvalid };

  // The longest v1 line, CR LF included.
  static constexpr size_t kMaxV1Length = 107;
  // The fixed part of a v2 header (signature, version and command, family
  // and protocol, length).
  static constexpr size_t kV2FixedLength = 16;
  // The most bytes after the fixed part that a v2 header may announce
  // (addresses and TLVs); a longer one is refused.
  static constexpr size_t kMaxV2PayloadLength = 4096 - kV2FixedLength;
  // The most bytes any header may take.
  static constexpr size_t kMaxLength = kV2FixedLength + kMaxV2PayloadLength;

  ProxyHeaderParser() = default;

  // Takes bytes of the header from the front of `data` and answers how many
  // it took: all of them while the header is incomplete, up to the header's
  // end when this completes it (the rest is not the header's), none once
  // the state is no longer kIncomplete.
  size_t Feed(const uint8_t* data, size_t length);

  State GetState() const { return state_; }
  // How many more bytes the header may take at most (0 once judged).
  size_t MaxRemaining() const;
  // REQUIRES: GetState() == kComplete.
  const ProxyHeader& Header() const { return header_; }
  // Why the header is invalid, one line. REQUIRES: GetState() == kInvalid.
  const std::string& Error() const { return error_; }

 private:
  enum class Version { kUnknown, kV1, kV2 };

  // Each takes one byte of its version's header; false once it is judged.
  bool TakeV1(uint8_t byte);
  void FinishV1();
  bool TakeV2(uint8_t byte);
  void FinishV2();
  void Fail(std::string reason);

  State state_ = State::kIncomplete;
  Version version_ = Version::kUnknown;
  // The header's bytes so far (at most kMaxLength).
  std::array<uint8_t, kMaxLength> bytes_{};
  size_t taken_ = 0;
  // v2: the whole header's length, known once the fixed part is in.
  size_t v2Length_ = 0;
  ProxyHeader header_;
  std::string error_;
};

}  // namespace net
