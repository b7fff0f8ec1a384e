// spamd's replies, from a table, whole and cut at every point.
#include "checker/spamd_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

using State = SpamdReplyReader::State;

// A folded X-Spam-Status and an ordinary From field are included, so the body comparison shows
// that the reader hands the block on unparsed.
const std::string kHeaders =
    "X-Spam-Checker-Version: SpamAssassin 4.0.1 (2024-03-25) on vm\r\n"
    "X-Spam-Flag: YES\r\n"
    "X-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE,\r\n"
    "\tNO_RECEIVED autolearn=disabled version=4.0.1\r\n"
    "From: a@example.org\r\n\r\n";

// Builds a successful reply. Content-length is the true body size unless `length` is given, which
// lets a case announce a wrong or invalid size, such as "10" for the three bytes "abc".
std::string Ok(const std::string& spam, const std::string& body, const std::string& length = "") {
  return "SPAMD/1.1 0 EX_OK\r\nContent-length: " +
         (length.empty() ? std::to_string(body.size()) : length) + "\r\nSpam: " + spam +
         "\r\n\r\n" + body;
}

// One reply and what the reader must make of it. The fields after `state` are compared only when
// the state is kComplete; for a malformed reply ExpectCase looks at the state and at the problem
// text.
struct ReplyCase {
  const char* name;
  std::string wire;
  State state;  // after the whole reply and the daemon's close
  int code;
  bool spam;
  std::string score;
  std::string threshold;
  std::string body;
};

// Built once and returned by reference, so the tests can loop over the same table without copying
// it. A reply with a nonzero code is complete after its status line, with no headers needed, but
// that line must have its line end: "SPAMD/1.0 74 EX_IOERR" alone is malformed. The length
// 99999999 is refused because the tests give the reader a limit of 1,048,576.
const std::vector<ReplyCase>& Cases() {
  static const std::vector<ReplyCase> cases = {
      {"spam", Ok("True ; 1000.0 / 5.0", kHeaders), State::kComplete, 0, true, "1000.0", "5.0",
       kHeaders},
      {"ham", Ok("False ; -0.0 / 5.0", "X-Spam-Flag: NO\r\n\r\n"), State::kComplete, 0, false,
       "-0.0", "5.0", "X-Spam-Flag: NO\r\n\r\n"},
      {"yes/no words", Ok("Yes ; 7 / 5", "x"), State::kComplete, 0, true, "7", "5", "x"},
      {"headers in another order and case",
       "SPAMD/1.1 0 EX_OK\r\nspam: false ; 1.5 / 5.0\r\ncontent-LENGTH: 2\r\n\r\nab",
       State::kComplete, 0, false, "1.5", "5.0", "ab"},
      {"LF line ends", "SPAMD/1.1 0 EX_OK\nContent-length: 1\nSpam: True ; 9.0 / 5.0\n\nz",
       State::kComplete, 0, true, "9.0", "5.0", "z"},
      {"empty body", Ok("False ; 0.0 / 5.0", ""), State::kComplete, 0, false, "0.0", "5.0", ""},
      {"an error code", "SPAMD/1.0 76 Bad header line: FOO SPAMC/1.5\r\n", State::kComplete, 76,
       false, "", "", ""},
      {"an error code and nothing else", "SPAMD/1.0 74 EX_IOERR", State::kMalformed, -1, false, "",
       "", ""},
      // Malformed:
      {"not spamd", "HTTP/1.1 200 OK\r\n\r\n", State::kMalformed, -1, false, "", "", ""},
      {"no code", "SPAMD/1.1\r\nSpam: True ; 1 / 5\r\n\r\n", State::kMalformed, -1, false, "", "",
       ""},
      {"bad code", "SPAMD/1.1 x EX_OK\r\n\r\n", State::kMalformed, -1, false, "", "", ""},
      {"no Spam header", "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\n\r\n", State::kMalformed, -1,
       false, "", "", ""},
      {"no Content-length", "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1 / 5\r\n\r\n", State::kMalformed, 0,
       false, "", "", ""},
      {"bad flag", Ok("Maybe ; 1.0 / 5.0", "x"), State::kMalformed, 0, false, "", "", ""},
      {"bad score", Ok("True ; lots / 5.0", "x"), State::kMalformed, 0, false, "", "", ""},
      {"no threshold", Ok("True ; 1.0", "x"), State::kMalformed, 0, false, "", "", ""},
      {"header without colon", "SPAMD/1.1 0 EX_OK\r\nSpam True\r\n\r\n", State::kMalformed, 0,
       false, "", "", ""},
      {"bad length", Ok("True ; 1 / 5", "x", "-1"), State::kMalformed, 0, false, "", "", ""},
      {"length above the limit", Ok("True ; 1 / 5", "x", "99999999"), State::kMalformed, 0, false,
       "", "", ""},
      // Truncated:
      {"status line cut", "SPAMD/1.1 0 EX_", State::kMalformed, -1, false, "", "", ""},
      {"head cut", "SPAMD/1.1 0 EX_OK\r\nContent-length: 5\r\n", State::kMalformed, -1, false, "",
       "", ""},
      {"body cut", Ok("True ; 1 / 5", "abc", "10"), State::kMalformed, 0, true, "1", "5", "abc"},
      {"nothing at all", "", State::kMalformed, -1, false, "", "", ""},
      // Too much:
      {"body longer than its length", Ok("True ; 1 / 5", "abcdef", "3"), State::kMalformed, 0, true,
       "1", "5", ""},
  };
  return cases;
}

// Feeds the wire text cut at the given offsets, which must be ascending and within the text, and
// then the rest. The states returned by Feed are dropped on purpose: feeding goes on after a
// verdict, so a malformed reply must stay malformed up to Finish. A complete one can still turn
// bad: with Content-length 3 and body "abcdef", the fourth body byte arrives after the announced
// body was full.
State FeedAll(const std::string& wire, const std::vector<size_t>& cuts, SpamdReplyReader* reader) {
  size_t from = 0;
  for (size_t cut : cuts) {
    reader->Feed(std::string_view(wire).substr(from, cut - from));
    from = cut;
  }
  reader->Feed(std::string_view(wire).substr(from));
  return reader->Finish();
}

// ASSERT_EQ leaves only this helper, not the calling test, so the remaining cases still run after
// a wrong state.
void ExpectCase(const ReplyCase& c, const SpamdReplyReader& reader, State state,
                const std::string& where) {
  ASSERT_EQ(state, c.state) << c.name << where << ": " << reader.problem();
  // A malformed reply has to come with an explanation, since that text is what a caller can
  // report.
  if (state != State::kComplete) {
    EXPECT_FALSE(reader.problem().empty()) << c.name;
    return;
  }
  EXPECT_EQ(reader.reply().code, c.code) << c.name << where;
  EXPECT_EQ(reader.reply().spam, c.spam) << c.name << where;
  EXPECT_EQ(reader.reply().score, c.score) << c.name << where;
  EXPECT_EQ(reader.reply().threshold, c.threshold) << c.name << where;
  EXPECT_EQ(reader.reply().body, c.body) << c.name << where;
}

TEST(SpamdReplyTest, EveryCaseWhole) {
  for (const ReplyCase& c : Cases()) {
    SpamdReplyReader reader(1024 * 1024);
    // The reader is passed by reference, so ExpectCase sees it after FeedAll has run, whichever
    // argument is evaluated first.
    ExpectCase(c, reader, FeedAll(c.wire, {}, &reader), "");
  }
}

TEST(SpamdReplyTest, EveryCaseAtEverySplitPointAndByteByByte) {
  for (const ReplyCase& c : Cases()) {
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      SpamdReplyReader reader(1024 * 1024);
      // `{split}` is a list of one cut, not a vector of `split` zeros. At 0 and at the full size
      // one of the two pieces is empty.
      ExpectCase(c, reader, FeedAll(c.wire, {split}, &reader), " @" + std::to_string(split));
    }
    std::vector<size_t> everyByte;
    // The last cut is one before the end, since FeedAll itself feeds the final byte. An empty
    // reply gets no cuts.
    for (size_t i = 1; i < c.wire.size(); ++i) everyByte.push_back(i);
    SpamdReplyReader reader(1024 * 1024);
    ExpectCase(c, reader, FeedAll(c.wire, everyByte, &reader), " byte by byte");
  }
}

TEST(SpamdReplyTest, AnEndlessHeadIsRefused) {
  SpamdReplyReader reader(1024);
  reader.Feed("SPAMD/1.1 0 EX_OK\r\n");
  State state = State::kMore;
  // Each filler line is a well-formed header of 112 bytes, so only the size of the head can make
  // the reader refuse. The loop bound keeps a reader that never refuses from running on: after
  // 112,000 bytes the state is still kMore and the check below fails.
  for (int i = 0; i < 1000 && state == State::kMore; ++i) {
    state = reader.Feed("X-Filler: " + std::string(100, 'f') + "\r\n");
  }
  EXPECT_EQ(state, State::kMalformed);
  EXPECT_NE(reader.problem().find("longer than"), std::string::npos);
}

// A head that ends within the bytes searched for its end is taken however
// it is cut: byte by byte, the bytes just past 16 KiB once failed it.
TEST(SpamdReplyTest, AHeadEndingJustPastTheLimitIsTakenInAnyPieces) {
  const std::string status = "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: True ; 1 / 5\r\n";
  for (size_t over = 1; over <= 4; ++over) {
    // The head's last LF at 16383 + over: the last one searched at over 4.
    const std::string filler(SpamdReplyReader::kMaxHead + over - status.size() - 7, 'f');
    const std::string wire = status + "X: " + filler + "\r\n\r\n";
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
    SpamdReplyReader whole(1024);
    SpamdReplyReader pieces(1024);
    EXPECT_EQ(FeedAll(wire, {}, &whole), State::kComplete) << over << ": " << whole.problem();
    EXPECT_EQ(FeedAll(wire, everyByte, &pieces), State::kComplete)
        << over << ": " << pieces.problem();
  }
  // One byte more and the end is beyond what is searched, either way.
  const std::string wire =
      status + "X: " + std::string(SpamdReplyReader::kMaxHead + 5 - status.size() - 7, 'f') +
      "\r\n\r\n";
  SpamdReplyReader reader(1024);
  EXPECT_EQ(FeedAll(wire, {}, &reader), State::kMalformed);
  EXPECT_NE(reader.problem().find("longer than 16 KiB"), std::string::npos) << reader.problem();
}

}  // namespace
}  // namespace checker
