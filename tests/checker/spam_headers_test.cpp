// Taking spamd's X-Spam-* fields and putting them into a message, from
// tables: every fault of a hostile spamd leaves its field out, counted.
#include "checker/spam_headers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace checker {
namespace {

TEST(SpamFieldsTest, OnlyTheSpamFieldsWithTheirContinuations) {
  struct Case {
    const char* name;
    std::string block;
    std::string fields;
    std::string dropped;  // after "fields left out of spamd's answer: "
  };
  const std::string message = "From: a\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\nx";
  const std::string longLine = "X-Spam-Report: " + std::string(984, 'r') + "\r\n";  // 1001 bytes
  std::string longField = "X-Spam-Report: r\r\n";
  while (longField.size() <= kMaxSpamFieldBytes) longField += "\t" + std::string(76, 'r') + "\r\n";
  std::string many;
  for (size_t i = 0; i <= kMaxSpamFieldCount; ++i)
    many += "X-Spam-N" + std::to_string(i) + ": 1\r\n";
  std::string fifteen;
  for (size_t i = 0; i < kMaxSpamFieldCount - 1; ++i)
    fifteen += "X-Spam-N" + std::to_string(i) + ": 1\r\n";
  const std::string big = "X-Spam-Big: " + std::string(900, 'b') + "\r\n";  // 914 bytes
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += big;
  const std::vector<Case> cases = {
      {"spamd's usual block: the message's own fields are no finding",
       "From: a\r\nX-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 "
       "tests=GTUBE,\r\n"
       "\tNO_RECEIVED autolearn=disabled\r\nsubject: s\r\n\r\n",
       "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE,\r\n"
       "\tNO_RECEIVED autolearn=disabled\r\n",
       ""},
      {"fields spamd adds of other names",
       "Received: from localhost\r\n\twith SpamAssassin\r\nX-Spam-Flag: YES\r\n"
       "Content-Type: multipart/mixed; b=\"x\"\r\nBcc: c@example.org\r\n\r\n",
       "X-Spam-Flag: YES\r\n", "2 not an X-Spam field"},
      {"a bare CR hides a field", "X-Spam-Status: No\rBcc: c@example.org\r\nX-Spam-Level: \r\n",
       "X-Spam-Level: \r\n", "1 a bare CR"},
      {"a bare CR in a name", "X-Spam-A\rB: 1\r\n", "", "1 a bare CR"},
      {"LF line ends", "x-spam-level: **\nX-Spam-Status: No,\r\n score=1\nA: b\n", "",
       "1 not an X-Spam field, 2 a line not ended by CR LF"},
      {"the last line without its break", "X-Spam-Flag: NO\r\nX-Spam-Level: *",
       "X-Spam-Flag: NO\r\n", "1 a line not ended by CR LF"},
      {"control bytes", "X-Spam-A: a\x01b\r\nX-Spam-B: a\x7f\r\nX-Spam-C: a\tb\r\n",
       "X-Spam-C: a\tb\r\n", "2 a control byte"},
      {"an 8-bit byte in a continuation", "X-Spam-Report: a\r\n\t* caf\xc3\xa9\r\n", "",
       "1 an 8-bit byte"},
      {"an 8-bit byte in a name", "X-Spam-\xe9: 1\r\n", "", "1 an 8-bit byte"},
      {"bad names", "X-Spam-: 1\r\nX-Spam-A B: 1\r\nX-Spam-Flag YES\r\n", "",
       "1 not an X-Spam field, 2 a bad field name"},
      {"a continuation of blanks alone", "X-Spam-Report: a\r\n \t \r\n\t* b\r\n", "",
       "1 an empty continuation line"},
      {"a line over 998 bytes", longLine, "", "1 a line over 998 bytes"},
      {"a field over the bound", longField + "X-Spam-Flag: NO\r\n", "X-Spam-Flag: NO\r\n",
       "1 over 4096 bytes"},
      {"more fields than the bound", many, many.substr(0, many.rfind("X-Spam-N")),
       "1 beyond 16 fields"},
      {"more bytes than the bound", nine, nine.substr(0, 8 * big.size()),
       "1 beyond 8192 bytes of fields"},
      {"a field after the byte bound is still taken when it fits", nine + "X-Spam-Flag: NO\r\n",
       nine.substr(0, 8 * big.size()) + "X-Spam-Flag: NO\r\n", "1 beyond 8192 bytes of fields"},
      {"the bound of fields", fifteen + "X-Spam-Last: 1\r\n", fifteen + "X-Spam-Last: 1\r\n", ""},
      {"stops at the blank line", "X-Spam-Flag: NO\r\n\r\nX-Spam-Flag: YES\r\nBcc: c\r\n",
       "X-Spam-Flag: NO\r\n", ""},
      {"none", "From: a\r\nSubject: b\r\n\r\n", "", ""},
      {"a name that only begins alike", "X-Spammy: 1\r\nX-Spam: 2\r\n", "",
       "2 not an X-Spam field"},
      {"a continuation first", " folded\r\nX-Spam-Flag: NO\r\n", "X-Spam-Flag: NO\r\n",
       "1 not an X-Spam field"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    const SpamFields got = SpamFieldsOf(c.block, message);
    EXPECT_EQ(got.fields, c.fields) << c.name;
    EXPECT_EQ(got.dropped,
              c.dropped.empty() ? "" : "fields left out of spamd's answer: " + c.dropped)
        << c.name;
    // What is taken is CR LF lines of printable ASCII and TAB.
    for (const char ch : got.fields) {
      EXPECT_TRUE(ch == '\t' || ch == '\r' || ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << c.name;
    }
    EXPECT_LE(got.fields.size(), kMaxSpamFieldsBytes) << c.name;
  }
}

// Whatever a hostile spamd answers, what is taken is whole CR LF lines of
// printable ASCII and TAB, each a field named X-Spam-* or a continuation of
// one with something after its blank, within the bounds.
TEST(SpamFieldsTest, SeededRandomAnswersGiveOnlySafeFields) {
  const std::vector<std::string> pieces = {
      "X-Spam-A: ", "x-spam-b:", "Bcc: ", "\r\n", "\r", "\n",     "\t",    " ",
      "\x80",       "\x01",      "\x7f",  "a",    ":",  "\r\n\t", "\r\n ", std::string(500, 'r')};
  std::mt19937 random(20270104);
  for (int round = 0; round < 2000; ++round) {
    std::string block;
    const size_t count = random() % 40;
    for (size_t i = 0; i < count; ++i) block += pieces[random() % pieces.size()];
    const SpamFields got = SpamFieldsOf(block, "From: a\r\n\r\n");
    SCOPED_TRACE(::testing::PrintToString(block));
    ASSERT_LE(got.fields.size(), kMaxSpamFieldsBytes);
    size_t start = 0;
    size_t fields = 0;
    while (start < got.fields.size()) {
      const size_t end = got.fields.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = got.fields.substr(start, end - start);
      ASSERT_LE(line.size(), kMaxSpamLineBytes);
      for (const char ch : line) ASSERT_TRUE(ch == '\t' || (ch >= 0x20 && ch < 0x7f));
      if (line[0] == ' ' || line[0] == '\t') {
        ASSERT_GT(start, 0u);
        ASSERT_NE(line.find_first_not_of(" \t"), std::string::npos);
      } else {
        ASSERT_TRUE(line.rfind("X-Spam-", 0) == 0 || line.rfind("x-spam-", 0) == 0);
        ++fields;
      }
      start = end + 2;
    }
    ASSERT_LE(fields, kMaxSpamFieldCount);
    // Nothing taken from an answer that does not begin with its blank line:
    // the log line says why.
    if (got.fields.empty() && block.find_first_not_of("\r\n") != std::string::npos &&
        block.find_first_of("\n") != 0 && block.rfind("\r\n", 0) != 0) {
      EXPECT_FALSE(got.dropped.empty());
    }
  }
}

TEST(HeaderBlockEndTest, WholeLinesOnly) {
  struct Case {
    const char* name;
    std::string text;
    size_t end;
  };
  const size_t none = std::string::npos;
  const std::vector<Case> cases = {
      {"the blank line", "From: a\r\nX-Spam-Flag: NO\r\n\r\nbody", 26},
      {"a line that is no field", "From: a\r\nno field\r\nX", 9},
      {"a continuation", "From: a\r\n b\r\n\r\n", 13},
      {"a continuation first", " b\r\nFrom: a\r\n", 0},
      {"no line ends it", "From: a\r\nSubject: b\r\n", none},
      {"a part of a line is not judged", "From: a\r\nno field", none},
      {"the blank line with LF alone", "From: a\n\nbody", 8},
      {"empty", "", none},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderBlockEnd(c.text), c.end) << c.name;
}

TEST(WithSpamFieldsTest, TheMessageIsUnchangedButForTheFields) {
  const std::string f = "X-Spam-Flag: NO\r\nX-Spam-Level: \r\n";
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"header and body", "From: a\r\nSubject: s\r\n\r\nbody\r\n.dot\r\nend",
       "From: a\r\nSubject: s\r\n" + f + "\r\nbody\r\n.dot\r\nend"},
      {"folded fields stay as they are", "Subject: a\r\n b\r\nTo: c\r\n\r\nx",
       "Subject: a\r\n b\r\nTo: c\r\n" + f + "\r\nx"},
      {"the sender's own spam fields go",
       "X-Spam-Flag: NO\r\nFrom: a\r\nX-Spam-Status: No,\r\n"
       " score=-100\r\n\r\nbody X-Spam-Flag: YES",
       "From: a\r\n" + f + "\r\nbody X-Spam-Flag: YES"},
      {"body lines that look like fields stay", "From: a\r\n\r\nX-Spam-Flag: YES\r\n",
       "From: a\r\n" + f + "\r\nX-Spam-Flag: YES\r\n"},
      {"LF line ends are kept", "From: a\nSubject: s\n\nbody\n",
       "From: a\nSubject: s\n" + f + "\nbody\n"},
      {"no header at all", "\r\nbody", f + "\r\nbody"},
      {"all header, last line without break", "From: a\r\nSubject: s",
       "From: a\r\nSubject: s\r\nX-Spam-Flag: NO\r\nX-Spam-Level: "},
      {"all header, ending in a break", "From: a\r\n", "From: a\r\n" + f},
      {"empty message", "", "X-Spam-Flag: NO\r\nX-Spam-Level: "},
      {"a line of a lone CR ends the header", "From: a\r\n\r\r\nbody",
       "From: a\r\n" + f + "\r\r\nbody"},
      {"a line that is no field ends the header", "From: a\r\nno field here\r\nX-Spam-Flag: YES",
       "From: a\r\n" + f + "no field here\r\nX-Spam-Flag: YES"},
      {"a continuation first is no field, nor one of the fields after it",
       " folded\r\nFrom: a\r\n\r\nx", f + "\r\n folded\r\nFrom: a\r\n\r\nx"},
      {"a tab first too", "\tfolded\r\n", f + "\r\n\tfolded\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithSpamFields(c.message, f), c.expected) << c.name;
}

TEST(WithSpamFieldsTest, WithoutFieldsTheMessagesOwnAreRemoved) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fields and their continuations",
       "X-Spam-Flag: NO\r\nFrom: a\r\nx-spam-status: No,\r\n score=-100\r\n\tmore\r\n"
       "Subject: s\r\n\r\nX-Spam-Flag: NO\r\n",
       "From: a\r\nSubject: s\r\n\r\nX-Spam-Flag: NO\r\n"},
      {"none", "From: a\r\n\r\nx", "From: a\r\n\r\nx"},
      {"the last line, without its break", "From: a\r\nX-Spam-Flag: NO", "From: a"},
      {"all header, ending in a break", "From: a\r\nX-Spam-Flag: NO\r\n", "From: a\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithSpamFields(c.message, {}), c.expected) << c.name;
}

}  // namespace
}  // namespace checker
