// The capability filter on the bytes toward the client: every case whole,
// cut at every split point, and byte by byte.
#include "net/capability_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor_test {
namespace {

using net::CapabilityFilter;

// Runs a table of server byte streams through the filter and compares the result with the exact
// bytes expected, with a fresh filter for each run. One table serves four ways of cutting the
// input, which shows that the outcome does not depend on where a chunk ends. Filtered plays the
// caller: it announces a CAPA answer if the case asks for one, then hands over the pieces in
// order, asking before each whether the filter is still at work. The last two tests drive the
// filter directly, for its state between listings and for what it holds back at the end of a
// chunk.
struct Case {
  const char* name;
  bool capaSent;       // the client's command was CAPA
  std::string input;   // what the server side delivers toward the client
  std::string output;  // what the client must get
};

// A removed line goes together with its own line end, and kept lines keep theirs:
// "+OK\nSTLS\nTOP\n.\n" loses exactly the five bytes "STLS\n". Every input ends with a complete
// line, so nothing may still be held when the output is compared.
const Case kCases[] = {
    {"a typical listing", true,
     "+OK Capability list follows\r\nTOP\r\nUIDL\r\nSTLS\r\nPIPELINING\r\nUSER\r\n"
     "SASL PLAIN LOGIN\r\n.\r\n",
     "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"},
    {"lower case and arguments", true, "+OK\r\nstls\r\nPipelining 5\r\nTOP\r\n.\r\n",
     "+OK\r\nTOP\r\n.\r\n"},
    {"names that only begin like a removed one", true,
     "+OK\r\nSTLSX\r\nPIPELININGS\r\nSTL\r\nPIPE\r\nS\r\n.\r\n",
     "+OK\r\nSTLSX\r\nPIPELININGS\r\nSTL\r\nPIPE\r\nS\r\n.\r\n"},
    {"a removed name not at the line start", true, "+OK\r\nX STLS\r\n PIPELINING\r\n.\r\n",
     "+OK\r\nX STLS\r\n PIPELINING\r\n.\r\n"},
    {"bare line feeds", true, "+OK\nSTLS\nTOP\n.\n", "+OK\nTOP\n.\n"},
    {"a removed name ending the line with a bare line feed", true, "+OK\r\nSTLS\nUSER\r\n.\r\n",
     "+OK\r\nUSER\r\n.\r\n"},
    {"only removed names", true, "+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n", "+OK\r\n.\r\n"},
    {"an empty listing", true, "+OK\r\n.\r\n", "+OK\r\n.\r\n"},
    {"keep-alive lines inside the listing stay", true,
     "+OK\r\nX-Quarnivex: Checking \r\nSTLS\r\nTOP\r\n.\r\n",
     "+OK\r\nX-Quarnivex: Checking \r\nTOP\r\n.\r\n"},
    {"what follows the listing is not filtered", true,
     "+OK\r\nSTLS\r\n.\r\n+OK STLS\r\nSTLS\r\n.\r\n", "+OK\r\n.\r\n+OK STLS\r\nSTLS\r\n.\r\n"},
    {"dot lines that are not the terminator", true, "+OK\r\n..STLS\r\n.x\r\nSTLS\r\n.\r\n",
     "+OK\r\n..STLS\r\n.x\r\n.\r\n"},
    {"a refused CAPA is a single line", true, "-ERR no\r\nSTLS\r\n.\r\n",
     "-ERR no\r\nSTLS\r\n.\r\n"},
    {"a status line naming STLS", true, "+OK STLS\r\nSTLS\r\n.\r\n", "+OK STLS\r\n.\r\n"},
    {"no CAPA: everything passes", false, "+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n",
     "+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n"},
    {"no CAPA: a retrieved message", false, "+OK 20 octets\r\nSTLS\r\n\r\nPIPELINING\r\n.\r\n",
     "+OK 20 octets\r\nSTLS\r\n\r\nPIPELINING\r\n.\r\n"},
};

// Feeds `input` in the given pieces and answers what came out.
std::string Filtered(bool capaSent, const std::vector<std::string>& pieces) {
  CapabilityFilter filter;
  if (capaSent) {
    filter.ExpectCapaAnswer();
  }
  std::string out;
  for (const std::string& piece : pieces) {
    // Asked anew for each piece because the listing can end inside one. If the terminator and
    // later bytes share a piece, Filter itself must let the rest through unchanged.
    if (filter.Passing()) {
      out += piece;  // as the sink does: straight through
    } else {
      filter.Filter(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &out);
    }
  }
  return out;
}

TEST(CapabilityFilterTest, WholeInput) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Filtered(c.capaSent, {c.input}), c.output);
  }
}

TEST(CapabilityFilterTest, EverySplitPoint) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both bounds are included, so an empty first or last piece is fed as well. The 8 bytes of
    // "+OK\r\n.\r\n" give 9 cuts.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(Filtered(c.capaSent, {c.input.substr(0, cut), c.input.substr(cut)}), c.output);
    }
  }
}

TEST(CapabilityFilterTest, EveryTwoSplitPoints) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t a = 0; a <= c.input.size(); ++a) {
      // Starting b at a allows an empty middle piece. An input of 8 bytes gives 45 pairs.
      for (size_t b = a; b <= c.input.size(); ++b) {
        const std::string got = Filtered(
            c.capaSent, {c.input.substr(0, a), c.input.substr(a, b - a), c.input.substr(b)});
        // Stops at the first bad pair, since one fault could otherwise be reported for a great
        // many cuts.
        ASSERT_EQ(got, c.output) << "cuts at " << a << " and " << b;
      }
    }
  }
}

TEST(CapabilityFilterTest, ByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    for (char ch : c.input) {
      bytes.emplace_back(1, ch);
    }
    EXPECT_EQ(Filtered(c.capaSent, bytes), c.output);
  }
}

TEST(CapabilityFilterTest, PassesAgainAfterTheListing) {
  CapabilityFilter filter;
  EXPECT_TRUE(filter.Passing());
  filter.ExpectCapaAnswer();
  EXPECT_FALSE(filter.Passing());
  const std::string listing = "+OK\r\nSTLS\r\n.\r\n";
  std::string out;
  filter.Filter(reinterpret_cast<const uint8_t*>(listing.data()), listing.size(), &out);
  EXPECT_EQ(out, "+OK\r\n.\r\n");
  // The terminator line alone ends the filtering; the caller makes no call for it.
  EXPECT_TRUE(filter.Passing());
  // A second CAPA is filtered as well.
  filter.ExpectCapaAnswer();
  // Filter appends to the string, so the first result would otherwise stand in front of the
  // second.
  out.clear();
  filter.Filter(reinterpret_cast<const uint8_t*>(listing.data()), listing.size(), &out);
  EXPECT_EQ(out, "+OK\r\n.\r\n");
}

TEST(CapabilityFilterTest, HoldsOnlyAnUndecidedLineStart) {
  CapabilityFilter filter;
  filter.ExpectCapaAnswer();
  std::string out;
  const std::string first = "+OK\r\nTOP\r\nPIPELIN";
  filter.Filter(reinterpret_cast<const uint8_t*>(first.data()), first.size(), &out);
  EXPECT_EQ(out, "+OK\r\nTOP\r\n");  // "PIPELIN" may still be removed
  const std::string second = "G\r\n";
  filter.Filter(reinterpret_cast<const uint8_t*>(second.data()), second.size(), &out);
  // After "PIPELIN" only an "I" could continue the removed name. The "G" settles it, and the seven
  // held bytes come out ahead of the new ones.
  EXPECT_EQ(out, "+OK\r\nTOP\r\nPIPELING\r\n");
}

}  // namespace
}  // namespace monitor_test
