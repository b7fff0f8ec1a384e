// The PROXY protocol header parser from tables: every header fed whole,
// split at every point and byte by byte, with the bytes behind it left
// alone; bad headers refused at the byte that shows them bad.
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace monitor_test {
namespace {

using net::ProxyHeader;
using net::ProxyHeaderParser;
using Bytes = std::string;
using State = ProxyHeaderParser::State;

// The length is given because the fifth byte is NUL, where a plain C string would end.
const Bytes kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
// What a client sends after the header; never the header's.
const Bytes kAfter = "USER bob\r\n";

// A v2 header: the signature, version 2 with `command`, `family`, the
// length of `payload`, then `payload`.
Bytes V2(uint8_t command, uint8_t family, const Bytes& payload) {
  Bytes out = kSignature;
  // The upper four bits hold the version and the lower four the command, so command 1 gives 0x21.
  // Command 2 gives 0x22, which the bad headers use as an unknown one.
  out += static_cast<char>(0x20 | command);
  out += static_cast<char>(family);
  // The length goes high byte first: a payload of 36 bytes gives 0x00 0x24. Two bytes hold at most
  // 65535, so a longer payload would be announced wrongly.
  out += static_cast<char>((payload.size() >> 8) & 0xFF);
  out += static_cast<char>(payload.size() & 0xFF);
  return out + payload;
}

// Takes ints because values above 127, such as 0xC7, would be a narrowing error in a braced list
// of char. Ports are written as two bytes, high one first: 0xC7 0x38 is 199 * 256 + 56 = 51000.
Bytes Raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (const int b : bytes) {
    out += static_cast<char>(b);
  }
  return out;
}

// 192.0.2.1:51000 -> 198.51.100.2:110 as a v2 INET block.
const Bytes kInetBlock = Raw({192, 0, 2, 1, 198, 51, 100, 2, 0xC7, 0x38, 0, 110});
// [2001:db8::1]:51000 -> [2001:db8::2]:995 as a v2 INET6 block.
const Bytes kInet6Block =
    Raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
         0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xC7, 0x38, 0x03, 0xE3});

// A TLV of `type` holding `value`.
Bytes Tlv(uint8_t type, const Bytes& value) {
  // Three bytes come before the value: the type and a length with its high byte first. An empty
  // value gives just those three, and one of 300 bytes has the length 0x01 0x2C.
  return Raw({type, static_cast<int>(value.size() >> 8), static_cast<int>(value.size() & 0xFF)}) +
         value;
}

// A header that must parse, with what the parser must make of it.
struct Good {
  const char* name;
  Bytes header;
  // Must start with "v1" or "v2": ExpectHeader compares the whole text and also takes the version
  // number from its second character.
  const char* kind;
  const char* source;  // empty: no address taken
  const char* destination;
};

std::vector<Good> GoodHeaders() {
  // 39 characters, the longest an IPv6 address gets in plain hexadecimal groups. The UNKNOWN line
  // below adds up to 14 + 39 + 1 + 39 + 12 + 2 = 107 bytes, while the same line with TCP6 is three
  // bytes shorter.
  const Bytes full = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const Bytes longestTcp6 = "PROXY TCP6 " + full + " " + full + " 65535 65535\r\n";
  // The longest line the protocol allows: 107 bytes.
  const Bytes longest = "PROXY UNKNOWN " + full + " " + full + " 65535 65535\r\n";
  // Several rows sit right at a limit. The longest v2 payload is 36 bytes of addresses, 3 bytes of
  // TLV head and a value that fills the rest up to kMaxV2PayloadLength. The UNIX block has exactly
  // the 216 bytes it needs; 215 are refused among the bad headers. The 300-byte TLV makes both of
  // its length bytes count.
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 51000 110\r\n", "v1 TCP4", "192.0.2.1:51000",
       "198.51.100.2:110"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 51000 995\r\n", "v1 TCP6",
       "[2001:db8::1]:51000", "[2001:db8::2]:995"},
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 0\r\n", "v1 TCP6",
       "[::ffff:192.0.2.1]:1", "[::1]:0"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "v1 UNKNOWN", "", ""},
      // Whatever follows UNKNOWN is ignored.
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: 1:: 65535 1\r\n", "v1 UNKNOWN", "", ""},
      {"v1 of 107 bytes", longest, "v1 UNKNOWN", "", ""},
      {"v1 longest TCP6", longestTcp6, "v1 TCP6", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 PROXY INET", V2(1, 0x11, kInetBlock), "v2 PROXY INET", "192.0.2.1:51000",
       "198.51.100.2:110"},
      {"v2 PROXY INET6", V2(1, 0x21, kInet6Block), "v2 PROXY INET6", "[2001:db8::1]:51000",
       "[2001:db8::2]:995"},
      {"v2 with TLVs",
       V2(1, 0x11,
          kInetBlock + Tlv(0x04, "") + Tlv(0x05, "unique-id-1") + Tlv(0x20, Bytes(300, 'x'))),
       "v2 PROXY INET", "192.0.2.1:51000", "198.51.100.2:110"},
      {"v2 with the longest payload",
       V2(1, 0x21,
          kInet6Block + Tlv(0x04, Bytes(ProxyHeaderParser::kMaxV2PayloadLength - 36 - 3, '\0'))),
       "v2 PROXY INET6", "[2001:db8::1]:51000", "[2001:db8::2]:995"},
      {"v2 LOCAL", V2(0, 0x00, ""), "v2 LOCAL", "", ""},
      // LOCAL ignores the family and whatever the block holds.
      {"v2 LOCAL with an INET block", V2(0, 0x11, kInetBlock), "v2 LOCAL", "", ""},
      {"v2 LOCAL with a bad family", V2(0, 0xFF, "xyz"), "v2 LOCAL", "", ""},
      {"v2 PROXY UNSPEC", V2(1, 0x00, "anything"), "v2 PROXY UNSPEC", "", ""},
      {"v2 PROXY UNIX", V2(1, 0x31, Bytes(216, '\0') + Tlv(0x04, "ab")), "v2 PROXY UNIX", "", ""},
  };
}

// Bytes that must be refused, with the exact text of the parser's reason.
struct Bad {
  const char* name;
  Bytes bytes;
  const char* error;
};

std::vector<Bad> BadHeaders() {
  return {
      {"a POP3 command", "USER bob\r\n", "not a PROXY protocol header"},
      {"a TLS handshake", Raw({0x16, 0x03, 0x01, 0x02, 0x00}), "not a PROXY protocol header"},
      {"lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", "not a PROXY protocol header"},
      {"no space after PROXY", "PROXY\tTCP4\r\n", "not a PROXY protocol header"},
      {"a wrong signature", Bytes("\r\n\r\n\0\r\nQUIX\n", 12) + Raw({0x21, 0x11, 0, 12}),
       "not a PROXY protocol header"},
      {"v1 ends with LF alone", "PROXY UNKNOWN\n", "the v1 header line ends without CR"},
      {"v1 CR inside", "PROXY UNKNOWN\r \r\n", "a CR inside the v1 header line"},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n",
       "the v1 header names no known protocol (TCP4, TCP6, UNKNOWN)"},
      {"v1 empty", "PROXY \r\n", "the v1 header names no known protocol (TCP4, TCP6, UNKNOWN)"},
      {"v1 a port missing", "PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n",
       "the v1 header does not hold two addresses and two ports"},
      {"v1 a field too many", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n",
       "the v1 header does not hold two addresses and two ports"},
      {"v1 two spaces", "PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n",
       "the v1 header does not hold two addresses and two ports"},
      {"v1 port too large", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 110\r\n",
       "a port of the v1 header is not a number from 0 to 65535"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.1 198.51.100.2 0110 110\r\n",
       "a port of the v1 header is not a number from 0 to 65535"},
      {"v1 port not a number", "PROXY TCP4 192.0.2.1 198.51.100.2 pop3 110\r\n",
       "a port of the v1 header is not a number from 0 to 65535"},
      {"v1 negative port", "PROXY TCP4 192.0.2.1 198.51.100.2 -1 110\r\n",
       "a port of the v1 header is not a number from 0 to 65535"},
      {"v1 TCP4 bad address", "PROXY TCP4 192.0.2 198.51.100.2 1 2\r\n",
       "an address of the v1 header is not an IPv4 address"},
      {"v1 TCP4 octet too large", "PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n",
       "an address of the v1 header is not an IPv4 address"},
      {"v1 TCP4 with an IPv6 address", "PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n",
       "an address of the v1 header is not an IPv4 address"},
      {"v1 TCP4 a name", "PROXY TCP4 localhost 198.51.100.2 1 2\r\n",
       "an address of the v1 header is not an IPv4 address"},
      {"v1 TCP6 with an IPv4 address", "PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n",
       "an address of the v1 header is not an IPv6 address"},
      {"v1 TCP6 bad destination", "PROXY TCP6 2001:db8::1 2001:db8:::2 1 2\r\n",
       "an address of the v1 header is not an IPv6 address"},
      // inet_pton alone would stop at the NUL and take the address before it.
      {"v1 TCP6 NUL after an address",
       "PROXY TCP6 2001:db8::1 2001:db8::2" + Bytes(3, '\0') + " 1 2\r\n",
       "an address of the v1 header is not an IPv6 address"},
      {"v1 TCP4 NUL after an address",
       "PROXY TCP4 192.0.2.1" + Bytes(1, '\0') + " 198.51.100.2 1 2\r\n",
       "an address of the v1 header is not an IPv4 address"},
      {"v1 longer than 107 bytes", "PROXY UNKNOWN " + Bytes(93, 'x') + "\r\n",
       "the v1 header line is longer than 107 bytes"},
      {"v2 version 1", kSignature + Raw({0x11, 0x11, 0, 12}) + kInetBlock,
       "the v2 header has version 1"},
      {"v2 version 3", kSignature + Raw({0x31, 0x11, 0, 12}) + kInetBlock,
       "the v2 header has version 3"},
      {"v2 unknown command", V2(2, 0x11, kInetBlock), "the v2 header has an unknown command 2"},
      {"v2 unknown family", V2(1, 0x41, kInetBlock),
       "the v2 header has an unknown family or protocol"},
      {"v2 unknown protocol", V2(1, 0x13, kInetBlock),
       "the v2 header has an unknown family or protocol"},
      {"v2 INET without protocol", V2(1, 0x10, kInetBlock),
       "the v2 header has an unknown family or protocol"},
      {"v2 UDP over IPv4", V2(1, 0x12, kInetBlock), "the v2 header names a datagram client"},
      {"v2 UDP over IPv6", V2(1, 0x22, kInet6Block), "the v2 header names a datagram client"},
      {"v2 INET too short", V2(1, 0x11, kInetBlock.substr(0, 11)),
       "the v2 header is too short for its addresses"},
      {"v2 INET6 with an INET block", V2(1, 0x21, kInetBlock),
       "the v2 header is too short for its addresses"},
      {"v2 UNIX too short", V2(1, 0x31, Bytes(215, '\0')),
       "the v2 header is too short for its addresses"},
      {"v2 oversized", kSignature + Raw({0x21, 0x11, 0x0F, 0xF1}),
       "the v2 header announces 4081 bytes, more than 4080"},
      {"v2 largest length", kSignature + Raw({0x21, 0x11, 0xFF, 0xFF}),
       "the v2 header announces 65535 bytes, more than 4080"},
      {"v2 TLV header cut off", V2(1, 0x11, kInetBlock + Raw({0x04, 0x00})),
       "a TLV of the v2 header is cut off"},
      {"v2 TLV runs past the end", V2(1, 0x11, kInetBlock + Raw({0x04, 0x00, 0x05, 'a', 'b'})),
       "a TLV of the v2 header runs past its end"},
  };
}

// Feed takes unsigned bytes while the tests build their input as strings. The pointer is good only
// while the string lives and is not changed.
const uint8_t* Data(const Bytes& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

// Feeds `bytes` cut at the points in `cuts` (ascending); answers how many
// bytes the parser took in all.
size_t FeedInPieces(ProxyHeaderParser* parser, const Bytes& bytes,
                    const std::vector<size_t>& cuts) {
  size_t taken = 0;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the input closes the last piece, so an empty list of cuts feeds everything in one
  // call. For 10 bytes and the cuts {3, 7} the pieces are 0 to 3, 3 to 7 and 7 to 10. A cut beyond
  // the input or out of order would make end - from wrap around.
  ends.push_back(bytes.size());
  for (const size_t end : ends) {
    // The next piece starts at its cut, not where the parser stopped. Pieces that follow a
    // finished header are thus still offered, and any byte taken from them shows up in the total.
    const size_t took = parser->Feed(Data(bytes) + from, end - from);
    EXPECT_LE(took, end - from);
    // While the header is incomplete nothing may be left over, because the bytes not taken would
    // never be offered again.
    if (parser->GetState() == State::kIncomplete) {
      EXPECT_EQ(took, end - from) << "an incomplete header takes every byte";
    }
    taken += took;
    from = end;
  }
  return taken;
}

// Every way of cutting `length` bytes that the tests try: whole, at every
// single point, and byte by byte.
std::vector<std::vector<size_t>> Cuttings(size_t length) {
  // Starts with one empty list of cuts, which stands for feeding everything whole. For a length of
  // 3 the result is {}, {1}, {2} and {1, 2}.
  std::vector<std::vector<size_t>> out = {{}};
  for (size_t at = 1; at < length; ++at) {
    out.push_back({at});
  }
  std::vector<size_t> every;
  for (size_t at = 1; at < length; ++at) {
    every.push_back(at);
  }
  // With every point cut, each piece is a single byte. A stream of n bytes, for n of 2 or more, is
  // thus parsed n + 1 times, which is what makes the long headers costly to test.
  out.push_back(every);
  return out;
}

void ExpectHeader(const ProxyHeader& header, const Good& c) {
  EXPECT_EQ(header.kind, c.kind);
  // The digit after the "v" gives the number: '2' - '0' is 2.
  EXPECT_EQ(header.version, c.kind[1] - '0');
  // An empty source in the table means the header must report no addresses, and the address fields
  // are then not looked at.
  const bool addresses = *c.source != '\0';
  EXPECT_EQ(header.hasAddresses, addresses);
  if (addresses) {
    EXPECT_EQ(header.source.ToString(), c.source);
    EXPECT_EQ(header.destination.ToString(), c.destination);
  }
}

TEST(ProxyHeaderParserTest, TheLimitsAreTheProtocols) {
  for (const Good& c : GoodHeaders()) {
    // The row is picked by its name, so this text has to match the one in GoodHeaders.
    if (std::string(c.name) == "v1 of 107 bytes") {
      EXPECT_EQ(c.header.size(), ProxyHeaderParser::kMaxV1Length);
    }
  }
  // The longest header is a v2 one: 16 bytes up to the end of its length field and 4080 bytes of
  // payload.
  EXPECT_EQ(ProxyHeaderParser::kMaxLength, 4096u);
}

TEST(ProxyHeaderParserTest, GoodHeadersWholeSplitAndByteByByte) {
  for (const Good& c : GoodHeaders()) {
    SCOPED_TRACE(c.name);
    // The cuts run over the following bytes too, so one of them falls exactly between the header
    // and what comes after it, and others lie beyond the header.
    const Bytes stream = c.header + kAfter;
    for (const std::vector<size_t>& cuts : Cuttings(stream.size())) {
      SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                    : std::to_string(cuts.size()) + " cuts");
      ProxyHeaderParser parser;
      const size_t taken = FeedInPieces(&parser, stream, cuts);
      ASSERT_EQ(parser.GetState(), State::kComplete);
      // The total covers all the pieces, so it also fails if a complete parser takes bytes from a
      // later piece.
      EXPECT_EQ(taken, c.header.size()) << "exactly the header's bytes";
      EXPECT_EQ(parser.MaxRemaining(), 0u);
      ExpectHeader(parser.Header(), c);
      // Stops at the first cutting that fails; the others, thousands for the longest header, would
      // mostly repeat the same message.
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

TEST(ProxyHeaderParserTest, TruncatedHeadersWaitForMore) {
  for (const Good& c : GoodHeaders()) {
    SCOPED_TRACE(c.name);
    // Starts at 0, so a parser that was fed nothing must be waiting too, and stops one byte short
    // of the whole header.
    for (size_t length = 0; length < c.header.size(); ++length) {
      ProxyHeaderParser parser;
      EXPECT_EQ(parser.Feed(Data(c.header), length), length);
      ASSERT_EQ(parser.GetState(), State::kIncomplete) << length << " bytes";
      // What is still missing always fits what it may take.
      EXPECT_GE(parser.MaxRemaining(), c.header.size() - length);
      // A caller may read up to MaxRemaining bytes at any point and still stay within kMaxLength.
      // For the 4096-byte header the two checks leave just one answer before the first byte: 4096.
      EXPECT_LE(length + parser.MaxRemaining(), ProxyHeaderParser::kMaxLength);
    }
  }
}

TEST(ProxyHeaderParserTest, BadHeadersAreRefusedWholeSplitAndByteByByte) {
  for (const Bad& c : BadHeaders()) {
    SCOPED_TRACE(c.name);
    // The extra bytes give a parser that missed the fault something to go on with, so a late
    // verdict would show as another state or another reason.
    const Bytes stream = c.bytes + kAfter;
    for (const std::vector<size_t>& cuts : Cuttings(stream.size())) {
      ProxyHeaderParser parser;
      // The number of bytes taken is not checked here, only the verdict. State and reason must be
      // the same for every cutting, so they cannot depend on how the bytes happened to arrive.
      FeedInPieces(&parser, stream, cuts);
      ASSERT_EQ(parser.GetState(), State::kInvalid);
      EXPECT_EQ(parser.Error(), c.error);
      EXPECT_EQ(parser.MaxRemaining(), 0u);
      // Once judged, nothing more is taken.
      EXPECT_EQ(parser.Feed(Data(kAfter), kAfter.size()), 0u);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

TEST(ProxyHeaderParserTest, BadHeadersAreJudgedWithoutWaitingForTheRest) {
  // The byte that shows a header bad ends it: a peer cannot hold the
  // connection by sending nothing more.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The last byte of each row is the one that condemns it. The length 0x1000 is 4096, above the
  // 4080 allowed. The length 35 is one less than the two IPv6 addresses and ports need, so it is
  // refused before any of the block arrives. The v1 row has 6 + 101 = 107 bytes and no line end.
  const Case cases[] = {
      {"first byte", "U"},
      {"inside PROXY", "PROXX"},
      {"inside the signature", kSignature.substr(0, 5) + "x"},
      {"v2 version", kSignature + Raw({0x11})},
      {"v2 command", kSignature + Raw({0x2F})},
      {"v2 family", kSignature + Raw({0x21, 0x12})},
      {"v2 length", kSignature + Raw({0x21, 0x11, 0x10, 0x00})},
      {"v2 length below the block", kSignature + Raw({0x21, 0x21, 0x00, 35})},
      {"v1 107 bytes without CR LF", "PROXY " + Bytes(101, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeaderParser parser;
    // Taking the full count shows that the refusal came at the last byte: an earlier one would
    // have left bytes behind.
    EXPECT_EQ(parser.Feed(Data(c.bytes), c.bytes.size()), c.bytes.size());
    EXPECT_EQ(parser.GetState(), State::kInvalid);
  }
}

TEST(ProxyHeaderParserTest, RandomBytesNeverTakeMoreThanTheLongestHeader) {
  // A fixed seed gives the same bytes on each run, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The result comes from
    // bits 16 to 23 because the lowest bits of such a generator repeat after very few steps.
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int round = 0; round < 2000; ++round) {
    // Starts most rounds like a header, so the parser gets past the first byte.
    Bytes bytes = round % 3 == 0 ? Bytes("PROXY ") : round % 3 == 1 ? kSignature + Raw({0x21}) : "";
    // 5000 bytes are more than kMaxLength, so the parser has to reach a verdict, good or bad,
    // before the input runs out.
    while (bytes.size() < 5000) {
      bytes += static_cast<char>(next());
    }
    ProxyHeaderParser parser;
    // The first cut falls between 1 and 64 and the second at 200, so they are in ascending order
    // as FeedInPieces needs.
    const size_t taken = FeedInPieces(&parser, bytes, {1 + next() % 64u, 200});
    EXPECT_LE(taken, ProxyHeaderParser::kMaxLength);
    EXPECT_NE(parser.GetState(), State::kIncomplete) << "5000 bytes are more than a header";
  }
}

}  // namespace
}  // namespace monitor_test
