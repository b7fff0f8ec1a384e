// clamd's replies, from a table, whole and cut at every point.
#include "checker/clamd_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

using Kind = ClamdReply::Kind;

// One reply with the verdict and name it must give. The table test parses the line as it is, and
// the split test appends the NUL first.
struct ReplyCase {
  std::string line;  // without the NUL
  Kind kind;
  std::string signature;
};

const std::vector<ReplyCase>& Cases() {
  // Built once and returned by reference, so both tests that walk the table use the same entries.
  static const std::vector<ReplyCase> cases = {
      {"stream: OK", Kind::kClean, ""},
      {"stream: Eicar-Test-Signature FOUND", Kind::kFound, "Eicar-Test-Signature"},
      {"stream: Pop3e2e.Custom.UNOFFICIAL FOUND", Kind::kFound, "Pop3e2e.Custom.UNOFFICIAL"},
      // ExtendedDetectionInfo adds the hash and size.
      {"stream: Win.Test(44d88612fea8a8f36de82e1278abb02f:68) FOUND", Kind::kFound,
       "Win.Test(44d88612fea8a8f36de82e1278abb02f:68)"},
      {"INSTREAM size limit exceeded. ERROR", Kind::kError, ""},
      {"stream: Can't allocate memory ERROR", Kind::kError, ""},
      {"UNKNOWN COMMAND", Kind::kMalformed, ""},
      {"", Kind::kMalformed, ""},                           // empty
      {"stream:OK", Kind::kMalformed, ""},                  // no blank
      {"stream: ok", Kind::kMalformed, ""},                 // wrong case
      {"stream: OK trailing", Kind::kMalformed, ""},        // more after OK
      {"stream:  FOUND", Kind::kMalformed, ""},             // no name
      {"stream: FOUND", Kind::kMalformed, ""},              // no name
      {"stream: Two Words FOUND", Kind::kMalformed, ""},    // a blank in the name
      {"stream: Bad\x01Name FOUND", Kind::kMalformed, ""},  // control character
      {"1: stream: OK", Kind::kMalformed, ""},              // a session's id prefix
      {"stream: " + std::string(300, 'A') + " FOUND", Kind::kMalformed, ""},  // overlong
      {"stream: OK\nstream: OK", Kind::kMalformed, ""},                       // two lines
  };
  return cases;
}

TEST(ClamdReplyTest, ParsesEveryForm) {
  for (const ReplyCase& c : Cases()) {
    const ClamdReply reply = ParseClamdReply(c.line);
    EXPECT_EQ(reply.kind, c.kind) << c.line;
    EXPECT_EQ(reply.signature, c.signature) << c.line;
    // The text must be printable ASCII whatever came in, including the cases with the \x01 byte
    // and the embedded line feed.
    for (char ch : reply.text) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.line;
    }
  }
}

TEST(ClamdReplyTest, ALineBreakInsteadOfTheNulIsTaken) {
  // A line break is accepted just at the end. The same character between two replies makes the
  // table's last case malformed.
  EXPECT_EQ(ParseClamdReply("stream: OK\n").kind, Kind::kClean);
  EXPECT_EQ(ParseClamdReply("stream: X FOUND\r\n").signature, "X");
}

TEST(ClamdReplyReaderTest, WholeAtEverySplitPoint) {
  for (const ReplyCase& c : Cases()) {
    // The reader ends a reply at the first NUL, so a case with one inside could not arrive whole.
    if (c.line.find('\0') != std::string::npos) continue;
    // Built from a count and a character, because appending the literal "\0" would add nothing.
    const std::string wire = c.line + std::string(1, '\0');
    // The first and last split leave one piece empty, so feeding nothing must not disturb the
    // reader.
    for (size_t split = 0; split <= wire.size(); ++split) {
      ClamdReplyReader reader;
      reader.Feed(std::string_view(wire).substr(0, split));
      reader.Feed(std::string_view(wire).substr(split));
      ASSERT_EQ(reader.state(), ClamdReplyReader::State::kComplete) << c.line << " @" << split;
      EXPECT_EQ(reader.Reply().kind, c.kind) << c.line << " @" << split;
      EXPECT_EQ(reader.Reply().signature, c.signature) << c.line << " @" << split;
    }
    ClamdReplyReader bytewise;
    // Each view points at the loop variable, which changes with the next round, so the reader has
    // to keep its own copy of the bytes.
    for (char ch : wire) bytewise.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.Reply().kind, c.kind) << c.line;
  }
}

TEST(ClamdReplyReaderTest, TruncatedRepliesAreNeverAVerdict) {
  // The daemon closed before the NUL: even a whole "stream: OK" is cut short.
  for (const std::string& cut : {std::string(), std::string("stream: O"), std::string("stream: OK"),
                                 std::string("stream: X FOU")}) {
    ClamdReplyReader reader;
    reader.Feed(cut);
    // Without the NUL the reader still waits for more. Asking for the reply in this state must
    // give kMalformed, even though the same "stream: OK" with its NUL would be clean.
    EXPECT_EQ(reader.state(), ClamdReplyReader::State::kMore);
    const ClamdReply reply = reader.Reply();
    EXPECT_EQ(reply.kind, Kind::kMalformed) << cut;
    // The text has to tell a connection that closed without sending anything from one that closed
    // in the middle of a reply.
    EXPECT_NE(reply.text.find(cut.empty() ? "without a reply" : "truncated"), std::string::npos)
        << reply.text;
  }
}

TEST(ClamdReplyTest, ASessionReplyCarriesItsRequestNumber) {
  struct Row {
    const char* line;
    uint64_t number;  // 0: not numbered
    const char* rest;
  };
  const Row rows[] = {
      {"1: stream: OK", 1, "stream: OK"},
      {"42: stream: X FOUND", 42, "stream: X FOUND"},
      {"999999999999999999: stream: OK", 999999999999999999u, "stream: OK"},
      {"1:stream: OK", 0, "1:stream: OK"},                      // no space behind the colon
      {"01: stream: OK", 0, "01: stream: OK"},                  // a leading zero
      {"0: stream: OK", 0, "0: stream: OK"},                    // clamd counts from 1
      {"stream: OK", 0, "stream: OK"},                          // unnumbered
      {": stream: OK", 0, ": stream: OK"},                      // no digits
      {"-1: stream: OK", 0, "-1: stream: OK"},                  // a sign
      {"1 : stream: OK", 0, "1 : stream: OK"},                  // a space before the colon
      {"1234567890123456789: x", 0, "1234567890123456789: x"},  // too many digits
      {"7: ", 7, ""},
      {"", 0, ""},
  };
  for (const Row& row : rows) {
    std::string_view rest;
    EXPECT_EQ(SplitRequestNumber(row.line, &rest), row.number) << row.line;
    EXPECT_EQ(rest, row.rest) << row.line;
  }
  EXPECT_TRUE(IsIdleTimeoutNotice("COMMAND READ TIMED OUT\n"));
  EXPECT_FALSE(IsIdleTimeoutNotice("1: COMMAND READ TIMED OUT"));
}

TEST(ClamdReplyReaderTest, AnEndlessReplyIsCutAndMalformed) {
  ClamdReplyReader reader;
  const std::string piece(1000, 'A');
  // Ten pieces make 10000 bytes without a NUL. Pieces fed after the limit must not make the line
  // grow, so it ends at exactly kMaxReply.
  for (int i = 0; i < 10; ++i) reader.Feed(piece);
  EXPECT_EQ(reader.state(), ClamdReplyReader::State::kTooLong);
  EXPECT_EQ(reader.line().size(), ClamdReplyReader::kMaxReply);
  EXPECT_EQ(reader.Reply().kind, Kind::kMalformed);
}

TEST(ClamdReplyReaderTest, BytesAfterTheNulAreNotPartOfTheReplyButNoted) {
  ClamdReplyReader reader;
  reader.Feed(std::string("stream: OK\0stream: X FOUND\0", 27));
  EXPECT_EQ(reader.Reply().kind, Kind::kClean);
  EXPECT_TRUE(reader.trailing());
  reader.Feed("more");
  EXPECT_EQ(reader.line(), "stream: OK");
  // In a later piece as well, and not for the NUL alone.
  for (const bool more : {false, true}) {
    ClamdReplyReader split;
    split.Feed(std::string("stream: OK\0", 11));
    EXPECT_FALSE(split.trailing());
    split.Feed(more ? "x" : "");
    EXPECT_EQ(split.trailing(), more);
  }
}

}  // namespace
}  // namespace checker
