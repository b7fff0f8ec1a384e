// The PROXY protocol header parser on a connection's first bytes, fed in
// pieces of the size the first input byte picks (0: all at once). The
// parser must:
//   - judge as the fuzz folder's own reading of the format does (complete,
//     incomplete or invalid; the header's length; its version and
//     addresses), which is precise for both versions;
//   - take the same bytes and say the same whatever the pieces;
//   - give back what it read: a v1 TCP4 line re-encodes to the bytes read;
//     a v1 TCP6 line re-encodes (in full form) to a line that parses to the
//     same addresses; a v2 header with addresses re-encodes to its fixed
//     part and address block as read (its TLVs are framing only, which the
//     reading checks).

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/proxy_header_model.h"
#include "net/proxy_header.h"

namespace {

using fuzz::ProxyHeaderModel;
using net::ProxyHeaderParser;

const char* StateName(ProxyHeaderParser::State state) {
  switch (state) {
    case ProxyHeaderParser::State::kIncomplete:
      return "incomplete";
    case ProxyHeaderParser::State::kComplete:
      return "complete";
    case ProxyHeaderParser::State::kInvalid:
      return "invalid";
  }
  return "?";
}

ProxyHeaderParser::State Expected(ProxyHeaderModel::State state) {
  switch (state) {
    case ProxyHeaderModel::State::kIncomplete:
      return ProxyHeaderParser::State::kIncomplete;
    case ProxyHeaderModel::State::kComplete:
      return ProxyHeaderParser::State::kComplete;
    case ProxyHeaderModel::State::kInvalid:
      break;
  }
  return ProxyHeaderParser::State::kInvalid;
}

// Feeds `data` in pieces of `piece` bytes (0: at once) until the parser
// stops taking bytes; answers how many it took.
size_t Feed(ProxyHeaderParser* parser, const uint8_t* data, size_t length, size_t piece) {
  size_t used = 0;
  while (used < length && parser->GetState() == ProxyHeaderParser::State::kIncomplete) {
    const size_t size = piece == 0 ? length - used : std::min(piece, length - used);
    const size_t took = parser->Feed(data + used, size);
    FUZZ_CHECK(took <= size, "took %zu of %zu", took, size);
    FUZZ_CHECK(took == size || parser->GetState() != ProxyHeaderParser::State::kIncomplete,
               "an incomplete header left %zu of %zu bytes", size - took, size);
    used += took;
    if (took < size) {
      break;
    }
  }
  return used;
}

// The address and port of `address` as the model holds them.
void Unpack(const net::SocketAddress& address, bool ipv6, std::array<uint8_t, 16>* bytes,
            uint16_t* port) {
  *bytes = {};
  if (ipv6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    FUZZ_CHECK(v6->sin6_family == AF_INET6 && address.length == sizeof(sockaddr_in6),
               "not an IPv6 address");
    std::memcpy(bytes->data(), &v6->sin6_addr, 16);
    *port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    FUZZ_CHECK(v4->sin_family == AF_INET && address.length == sizeof(sockaddr_in),
               "not an IPv4 address");
    std::memcpy(bytes->data(), &v4->sin_addr, 4);
    *port = ntohs(v4->sin_port);
  }
}

// The product's header in the model's terms.
ProxyHeaderModel Read(const net::ProxyHeader& header, size_t length) {
  ProxyHeaderModel got;
  got.state = ProxyHeaderModel::State::kComplete;
  got.length = length;
  got.version = header.version;
  got.hasAddresses = header.hasAddresses;
  if (header.hasAddresses) {
    got.ipv6 = header.source.storage.ss_family == AF_INET6;
    Unpack(header.source, got.ipv6, &got.source, &got.sourcePort);
    Unpack(header.destination, got.ipv6, &got.destination, &got.destinationPort);
  }
  return got;
}

void CheckSame(const ProxyHeaderModel& got, const ProxyHeaderModel& want) {
  FUZZ_CHECK(got.length == want.length, "took %zu bytes, the header has %zu", got.length,
             want.length);
  FUZZ_CHECK(got.version == want.version, "version %d, the model says %d", got.version,
             want.version);
  FUZZ_CHECK(got.hasAddresses == want.hasAddresses, "addresses %d, the model says %d",
             got.hasAddresses, want.hasAddresses);
  if (want.hasAddresses) {
    FUZZ_CHECK(got.ipv6 == want.ipv6, "IPv6 %d, the model says %d", got.ipv6, want.ipv6);
    FUZZ_CHECK(got.source == want.source && got.destination == want.destination,
               "the addresses differ from the model's");
    FUZZ_CHECK(got.sourcePort == want.sourcePort && got.destinationPort == want.destinationPort,
               "ports %u %u, the model says %u %u", got.sourcePort, got.destinationPort,
               want.sourcePort, want.destinationPort);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t piece = data[0] % 17;
  const uint8_t* const bytes = data + 1;
  const size_t length = size - 1;

  ProxyHeaderParser whole;
  const size_t used = Feed(&whole, bytes, length, 0);
  ProxyHeaderParser pieces;
  const size_t usedInPieces = Feed(&pieces, bytes, length, piece);
  FUZZ_CHECK(pieces.GetState() == whole.GetState() && usedInPieces == used,
             "in pieces of %zu: %s after %zu bytes; at once: %s after %zu", piece,
             StateName(pieces.GetState()), usedInPieces, StateName(whole.GetState()), used);

  const ProxyHeaderModel want = fuzz::ReadProxyHeader(bytes, length);
  FUZZ_CHECK(whole.GetState() == Expected(want.state), "the parser says %s, the model %s",
             StateName(whole.GetState()), StateName(Expected(want.state)));
  switch (whole.GetState()) {
    case ProxyHeaderParser::State::kIncomplete:
      FUZZ_CHECK(used == length, "an incomplete header took %zu of %zu bytes", used, length);
      FUZZ_CHECK(whole.MaxRemaining() > 0 && used + whole.MaxRemaining() <= whole.kMaxLength,
                 "%zu more bytes allowed after %zu", whole.MaxRemaining(), used);
      return 0;
    case ProxyHeaderParser::State::kInvalid:
      FUZZ_CHECK(!whole.Error().empty() && whole.Error() == pieces.Error(),
                 "the reasons: '%s' and '%s'", whole.Error().c_str(), pieces.Error().c_str());
      FUZZ_CHECK(whole.MaxRemaining() == 0, "an invalid header wants more bytes");
      return 0;
    case ProxyHeaderParser::State::kComplete:
      break;
  }
  const ProxyHeaderModel got = Read(whole.Header(), used);
  CheckSame(got, want);
  CheckSame(Read(pieces.Header(), usedInPieces), want);
  FUZZ_CHECK(whole.Header().kind == pieces.Header().kind, "kinds '%s' and '%s'",
             whole.Header().kind.c_str(), pieces.Header().kind.c_str());
  if (!got.hasAddresses) {
    return 0;
  }
  const std::string read(reinterpret_cast<const char*>(bytes), used);
  if (got.version == 1) {
    const std::string line = fuzz::EncodeV1(got);
    if (!got.ipv6) {
      FUZZ_CHECK(line == read, "re-encoded as '%s'", line.c_str());
    }
    ProxyHeaderParser again;
    const size_t took = again.Feed(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    FUZZ_CHECK(again.GetState() == ProxyHeaderParser::State::kComplete && took == line.size(),
               "the re-encoded line '%s' is not taken whole", line.c_str());
    ProxyHeaderModel reread = Read(again.Header(), used);
    CheckSame(reread, want);
    return 0;
  }
  const std::string fixed = fuzz::EncodeV2Addresses(got, used - ProxyHeaderParser::kV2FixedLength);
  FUZZ_CHECK(read.compare(0, fixed.size(), fixed) == 0,
             "the fixed part and addresses re-encode to other bytes");
  return 0;
}
