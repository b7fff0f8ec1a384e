// The capability filter on the bytes toward the client, following the
// client-facing dialogue: only CAPA listings the dialogue places are
// filtered, every one of them, whatever the cuts (whole, at every split
// point of each answer, byte by byte).
#include "net/capability_filter.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "protocol/pop3_dialogue.h"

namespace monitor_test {
namespace {

using net::CapabilityFilter;

// One step of a dialogue: the client's bytes, or the bytes written toward
// it (which go through the filter).
struct Step {
  bool client;
  std::string bytes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // after the greeting
  std::string output;       // what the client must get of the written bytes
};

Step Client(std::string bytes) { return {true, std::move(bytes)}; }
Step Server(std::string bytes) { return {false, std::move(bytes)}; }

const std::string kFullListing =
    "+OK Capability list follows\r\nTOP\r\nUIDL\r\nSTLS\r\nPIPELINING\r\nUSER\r\n"
    "SASL PLAIN LOGIN\r\n.\r\n";
const std::string kFilteredListing =
    "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n";
// A message whose lines begin like the removed capabilities.
const std::string kMessage = "+OK 40 octets\r\nSTLS\r\nPIPELINING\r\n\r\nSTLS body\r\n.\r\n";

const Case kCases[] = {
    {"a typical listing", {Client("CAPA\r\n"), Server(kFullListing)}, kFilteredListing},
    {"lower case and arguments",
     {Client("capa\r\n"), Server("+OK\r\nstls\r\nPipelining 5\r\nTOP\r\n.\r\n")},
     "+OK\r\nTOP\r\n.\r\n"},
    {"names that only begin like a removed one",
     {Client("CAPA\r\n"), Server("+OK\r\nSTLSX\r\nPIPELININGS\r\nSTL\r\nPIPE\r\nS\r\n.\r\n")},
     "+OK\r\nSTLSX\r\nPIPELININGS\r\nSTL\r\nPIPE\r\nS\r\n.\r\n"},
    {"a removed name not at the line start",
     {Client("CAPA\r\n"), Server("+OK\r\nX STLS\r\n PIPELINING\r\n.\r\n")},
     "+OK\r\nX STLS\r\n PIPELINING\r\n.\r\n"},
    {"bare line feeds inside the listing",
     {Client("CAPA\r\n"), Server("+OK\nSTLS\nTOP\nPIPELINING\r\nUSER\r\n.\r\n")},
     "+OK\nTOP\nUSER\r\n.\r\n"},
    {"only removed names",
     {Client("CAPA\r\n"), Server("+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n")},
     "+OK\r\n.\r\n"},
    {"an empty listing", {Client("CAPA\r\n"), Server("+OK\r\n.\r\n")}, "+OK\r\n.\r\n"},
    {"keep-alive lines inside the listing stay",
     {Client("CAPA\r\n"), Server("+OK\r\nX-Quarnivex: Checking \r\nSTLS\r\nTOP\r\n.\r\n")},
     "+OK\r\nX-Quarnivex: Checking \r\nTOP\r\n.\r\n"},
    {"dot lines that are not the terminator",
     {Client("CAPA\r\n"), Server("+OK\r\n..STLS\r\n.x\r\nSTLS\r\n.\r\n")},
     "+OK\r\n..STLS\r\n.x\r\n.\r\n"},
    {"a status line naming STLS",
     {Client("CAPA\r\n"), Server("+OK STLS\r\nSTLS\r\n.\r\n")},
     "+OK STLS\r\n.\r\n"},
    {"a refused CAPA is a single line: the message behind it is not filtered",
     {Client("CAPA\r\nRETR 1\r\n"), Server("-ERR no\r\n" + kMessage)},
     "-ERR no\r\n" + kMessage},
    {"no CAPA: a listing of messages",
     {Client("LIST\r\n"), Server("+OK\r\nSTLS\r\n.\r\n")},
     "+OK\r\nSTLS\r\n.\r\n"},
    {"no CAPA: a retrieved message", {Client("RETR 1\r\n"), Server(kMessage)}, kMessage},
    {"a message pipelined before CAPA",
     {Client("RETR 1\r\nCAPA\r\n"), Server(kMessage + kFullListing)},
     kMessage + kFilteredListing},
    {"a message listing pipelined before CAPA",
     {Client("LIST\r\nCAPA\r\n"), Server("+OK\r\nSTLS 1\r\n.\r\n" + kFullListing)},
     "+OK\r\nSTLS 1\r\n.\r\n" + kFilteredListing},
    {"CAPA pipelined before a message",
     {Client("CAPA\r\nRETR 1\r\n"), Server(kFullListing + kMessage)},
     kFilteredListing + kMessage},
    {"CAPA twice",
     {Client("CAPA\r\nCAPA\r\n"), Server(kFullListing + kFullListing)},
     kFilteredListing + kFilteredListing},
    {"an SASL exchange, then CAPA",
     {Client("AUTH PLAIN\r\n"), Server("+ \r\n"), Client("STLS\r\n"), Server("+OK in\r\n"),
      Client("CAPA\r\n"), Server(kFullListing)},
     "+ \r\n+OK in\r\n" + kFilteredListing},
    {"keep-alive lines inside a message stay",
     {Client("RETR 1\r\n"),
      Server("+OK 9 octets\r\nX-Quarnivex: Checking \r\nX-Quarnivex: Checking \r\nSTLS\r\n.\r\n")},
     "+OK 9 octets\r\nX-Quarnivex: Checking \r\nX-Quarnivex: Checking \r\nSTLS\r\n.\r\n"},
};

// Where the front end offers STLS itself: every listing begins with a STLS
// line of its own, the server's is still removed, and nothing else changes.
const std::string kOfferedListing =
    "+OK Capability list follows\r\nSTLS\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n";
const Case kOfferedCases[] = {
    {"a typical listing", {Client("CAPA\r\n"), Server(kFullListing)}, kOfferedListing},
    {"an empty listing", {Client("CAPA\r\n"), Server("+OK\r\n.\r\n")}, "+OK\r\nSTLS\r\n.\r\n"},
    {"only the server's STLS, in lower case",
     {Client("capa\r\n"), Server("+OK\r\nstls\r\n.\r\n")},
     "+OK\r\nSTLS\r\n.\r\n"},
    {"CAPA twice with a message between",
     {Client("CAPA\r\nRETR 1\r\nCAPA\r\n"), Server(kFullListing + kMessage + kFullListing)},
     kOfferedListing + kMessage + kOfferedListing},
    {"a refused CAPA has no listing", {Client("CAPA\r\n"), Server("-ERR no\r\n")}, "-ERR no\r\n"},
    {"no CAPA: a listing of messages",
     {Client("LIST\r\n"), Server("+OK\r\n1 STLS\r\n.\r\n")},
     "+OK\r\n1 STLS\r\n.\r\n"},
};

// Both tables, and whether the filter offers STLS for each.
struct Table {
  std::span<const Case> cases;
  bool offerStls;
};
const Table kTables[] = {{kCases, false}, {kOfferedCases, true}};

// Runs the case with every server step cut into the pieces `cut` makes of
// it; answers what the client got. Fails the test where the dialogue
// cannot place a byte.
template <typename Cut>
std::string Filtered(const Case& c, Cut cut, bool offerStls) {
  pop3::Pop3Dialogue dialogue;
  CapabilityFilter filter(&dialogue);
  filter.OfferStls(offerStls);
  std::string got;
  const auto write = [&](const std::string& piece) {
    std::string out;
    switch (filter.Filter(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &out)) {
      case CapabilityFilter::Result::kUnchanged:
        got += piece;
        break;
      case CapabilityFilter::Result::kFiltered:
        got += out;
        break;
      case CapabilityFilter::Result::kUnplaced:
        ADD_FAILURE() << "unplaced: " << piece;
        break;
    }
  };
  write("+OK ready\r\n");
  got.clear();
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    if (step.client) {
      EXPECT_TRUE(dialogue.ClientSent(reinterpret_cast<const uint8_t*>(step.bytes.data()),
                                      static_cast<uint32_t>(step.bytes.size())));
      continue;
    }
    for (const std::string& piece : cut(s, step.bytes)) {
      write(piece);
    }
  }
  EXPECT_EQ(dialogue.Pending(), 0u);
  return got;
}

std::vector<std::string> Whole(size_t, const std::string& bytes) { return {bytes}; }

TEST(CapabilityFilterTest, WholeInput) {
  for (const Table& table : kTables) {
    for (const Case& c : table.cases) {
      SCOPED_TRACE(std::string(c.name) + (table.offerStls ? " (STLS offered)" : ""));
      EXPECT_EQ(Filtered(c, Whole, table.offerStls), c.output);
    }
  }
}

TEST(CapabilityFilterTest, EverySplitPointOfEachAnswer) {
  for (const Table& table : kTables) {
    for (const Case& c : table.cases) {
      SCOPED_TRACE(std::string(c.name) + (table.offerStls ? " (STLS offered)" : ""));
      for (size_t s = 0; s < c.steps.size(); ++s) {
        for (size_t at = 0; at <= c.steps[s].bytes.size(); ++at) {
          const std::string got = Filtered(
              c,
              [&](size_t step, const std::string& bytes) {
                return step == s ? std::vector<std::string>{bytes.substr(0, at), bytes.substr(at)}
                                 : std::vector<std::string>{bytes};
              },
              table.offerStls);
          ASSERT_EQ(got, c.output) << "step " << s << " cut at " << at;
        }
      }
    }
  }
}

TEST(CapabilityFilterTest, ByteByByte) {
  for (const Table& table : kTables) {
    for (const Case& c : table.cases) {
      SCOPED_TRACE(std::string(c.name) + (table.offerStls ? " (STLS offered)" : ""));
      EXPECT_EQ(Filtered(
                    c,
                    [](size_t, const std::string& bytes) {
                      std::vector<std::string> pieces;
                      for (char ch : bytes) {
                        pieces.emplace_back(1, ch);
                      }
                      return pieces;
                    },
                    table.offerStls),
                c.output);
    }
  }
}

TEST(CapabilityFilterTest, HoldsOnlyAnUndecidedLineStart) {
  pop3::Pop3Dialogue dialogue;
  CapabilityFilter filter(&dialogue);
  std::string out;
  const std::string greeting = "+OK\r\n";
  EXPECT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size(), &out),
            CapabilityFilter::Result::kUnchanged);
  ASSERT_TRUE(dialogue.ClientSent(reinterpret_cast<const uint8_t*>("CAPA\r\n"), 6));
  const std::string first = "+OK\r\nTOP\r\nPIPELIN";
  EXPECT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(first.data()), first.size(), &out),
            CapabilityFilter::Result::kFiltered);
  EXPECT_EQ(out, "+OK\r\nTOP\r\n");  // "PIPELIN" may still be removed
  const std::string second = "G\r\n";
  filter.Filter(reinterpret_cast<const uint8_t*>(second.data()), second.size(), &out);
  EXPECT_EQ(out, "+OK\r\nTOP\r\nPIPELING\r\n");
}

TEST(CapabilityFilterTest, WhatTheDialogueCannotPlaceIsRefused) {
  const struct {
    const char* name;
    std::string client;
    std::string written;
  } kRows[] = {
      {"nothing asked for", "", "+OK\r\n+OK more\r\n"},
      {"no status line", "NOOP\r\n", "+OK\r\nhello\r\n"},
      {"a continuation outside an SASL exchange", "NOOP\r\n", "+OK\r\n+ go on\r\n"},
      {"after a listing's end", "CAPA\r\n", "+OK\r\n+OK\r\nTOP\r\n.\r\n+OK\r\n"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    pop3::Pop3Dialogue dialogue;
    CapabilityFilter filter(&dialogue);
    ASSERT_TRUE(dialogue.ClientSent(reinterpret_cast<const uint8_t*>(row.client.data()),
                                    static_cast<uint32_t>(row.client.size())));
    std::string out;
    EXPECT_EQ(filter.Filter(reinterpret_cast<const uint8_t*>(row.written.data()),
                            row.written.size(), &out),
              CapabilityFilter::Result::kUnplaced);
  }
}

}  // namespace
}  // namespace monitor_test
