/*
 * Checks the two halves of turning a mail into a notice: collecting a few headers from a message
 * fed in pieces, and building a new message from them. Collector tests run a table of small
 * messages, first whole and then cut at each possible position, so parsing may not depend on how
 * the input is split. Builder tests pass their result through one validator that applies the mail
 * format line by line, then look for particular fields. The rest pin down the text helpers for
 * folding, detail cleaning and dates. The tests share no state; each makes its own collector or
 * header set.
 */
#include "checker/notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

// Finish comes after the last Feed because a message may end inside its header block: the table
// has one whose last line is "Subject: headers" with no line break, and that subject is still
// expected.
KeptHeaders Collect(const std::string& message) {
  HeaderCollector collector;
  collector.Feed(message);
  collector.Finish();
  return collector.Headers();
}

// Keeps an absent header apart from an empty one in comparisons and failure output: no value gives
// "(none)", an empty value gives "[]".
std::string Show(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "(none)"; }

// In the expected values, {} means the header must be absent, while "" means it was there with
// nothing after the colon.
struct HeaderCase {
  const char* name;
  std::string message;
  std::optional<std::string> from, to, date, subject, messageId;
};

// In the folded row only the line breaks go and the blanks that open each continuation stay, so
// "first", "  second" and "\tthird" join to "first  second\tthird". Rows that repeat a known
// header after the blank line check that body text is never taken for a header.
std::vector<HeaderCase> HeaderCases() {
  return {
      {"all five, CR LF",
       "From: A <a@x>\r\nTo: b@y\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
       "Subject: Hi\r\nMessage-ID: <1@x>\r\n\r\nbody",
       "A <a@x>", "b@y", "Mon, 1 Jan 2024 10:00:00 +0000", "Hi", "<1@x>"},
      {"LF only", "From: a@x\nSubject: lf\n\nbody\n", "a@x", {}, {}, "lf", {}},
      {"folded subject",
       "Subject: first\r\n  second\r\n\tthird\r\nFrom: f\r\n\r\nb",
       "f",
       {},
       {},
       "first  second\tthird",
       {}},
      {"names in any case",
       "FROM: up\r\nsubject: low\r\nmessage-id: <m>\r\n\r\n",
       "up",
       {},
       {},
       "low",
       "<m>"},
      {"blanks before the colon", "Subject  : spaced\r\n\r\n", {}, {}, {}, "spaced", {}},
      {"first occurrence wins", "Subject: one\r\nSubject: two\r\n\r\n", {}, {}, {}, "one", {}},
      {"missing headers", "X-Other: 1\r\n\r\nFrom: in body\r\n", {}, {}, {}, {}, {}},
      {"no blank line, no final break",
       "From: only\r\nSubject: headers",
       "only",
       {},
       {},
       "headers",
       {}},
      {"empty value", "Subject:\r\n\r\n", {}, {}, {}, "", {}},
      {"a line without a colon is skipped", "garbage line\r\nTo: t\r\n\r\n", {}, "t", {}, {}, {}},
      {"continuation with no field before it", "  stray\r\nTo: t\r\n\r\n", {}, "t", {}, {}, {}},
      {"body never read", "To: t\r\n\r\nSubject: body\r\n", {}, "t", {}, {}, {}},
  };
}

// The suffix in how tells apart runs of the same row, such as " cut at 7", so that a failure names
// the split that caused it.
void ExpectHeaders(const HeaderCase& c, const KeptHeaders& h, const std::string& how) {
  EXPECT_EQ(Show(h.from), Show(c.from)) << c.name << how;
  EXPECT_EQ(Show(h.to), Show(c.to)) << c.name << how;
  EXPECT_EQ(Show(h.date), Show(c.date)) << c.name << how;
  EXPECT_EQ(Show(h.subject), Show(c.subject)) << c.name << how;
  EXPECT_EQ(Show(h.messageId), Show(c.messageId)) << c.name << how;
}

TEST(HeaderCollectorTest, Table) {
  for (const HeaderCase& c : HeaderCases()) ExpectHeaders(c, Collect(c.message), "");
}

TEST(HeaderCollectorTest, EverySplitPoint) {
  for (const HeaderCase& c : HeaderCases()) {
    // The bound is inclusive, so the first and the last round feed one empty piece and one whole
    // message. The rounds between also part a CR from its LF and a fold from its continuation.
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      HeaderCollector collector;
      collector.Feed(c.message.substr(0, cut));
      collector.Feed(c.message.substr(cut));
      collector.Finish();
      ExpectHeaders(c, collector.Headers(), " cut at " + std::to_string(cut));
    }
  }
}

TEST(HeaderCollectorTest, StopsAtTheEndOfTheHeaderBlock) {
  HeaderCollector collector;
  collector.Feed("To: t\r\n");
  // One complete field does not end the block, since a continuation or another field could still
  // follow. Only the blank line in the next piece does.
  EXPECT_FALSE(collector.Done());
  collector.Feed("\r\nbody");
  EXPECT_TRUE(collector.Done());
}

TEST(HeaderCollectorTest, HugeHeaderBlockIsBounded) {
  HeaderCollector collector;
  // Each filler line is a valid field and never a blank line, so the loop below ends only when the
  // collector stops at a limit of its own. Without such a limit this test would not return.
  const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  collector.Feed("Subject: early\r\n");
  while (!collector.Done()) collector.Feed(line);
  collector.Finish();
  // Reaching the limit must not lose what was collected before it.
  EXPECT_EQ(Show(collector.Headers().subject), "[early]");
}

TEST(HeaderCollectorTest, OverlongFieldIsCut) {
  const std::string message =
      "Subject: " + std::string(HeaderCollector::kMaxFieldBytes * 2, 's') + "\r\n\r\n";
  const KeptHeaders h = Collect(message);
  // An overlong field is shortened, not dropped, so the value has to exist before its size can be
  // read.
  ASSERT_TRUE(h.subject.has_value());
  EXPECT_LE(h.subject->size(), HeaderCollector::kMaxFieldBytes);
}

// Checks the rules of RFC 5322 that a notice must keep: CR LF line ends and
// no bare CR or LF, lines of at most 998 characters, a header block of
// fields and continuations, From and Date present, a blank line, a body.
void ExpectValidMessage(const std::string& m, const std::string& what) {
  // The text is split at CR LF pairs only, and whatever follows the last pair becomes the final
  // line: "a\r\nb" gives "a" and "b". As the pairs are gone after this, a CR or LF found inside a
  // line must be a bare one.
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = m.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(m.substr(start));
      break;
    }
    lines.push_back(m.substr(start, end - start));
    start = end + 2;
  }
  bool inHeader = true;
  bool sawFrom = false, sawDate = false, sawBody = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // A failed ASSERT leaves only this helper, so the calling test goes on to its own
    // expectations.
    ASSERT_EQ(l.find('\r'), std::string::npos) << what << ": bare CR in line " << i;
    ASSERT_EQ(l.find('\n'), std::string::npos) << what << ": bare LF in line " << i;
    ASSERT_LE(l.size(), 998u) << what << ": line " << i;
    if (inHeader) {
      // Just the first empty line ends the header block; later ones belong to the body.
      if (l.empty()) {
        inHeader = false;
        continue;
      }
      if (l[0] == ' ' || l[0] == '\t') {
        // A continuation needs a field above it, so it cannot be the first line of the message.
        ASSERT_GT(i, 0u) << what;
        ASSERT_NE(l.find_first_not_of(" \t"), std::string::npos)
            << what << ": blank continuation line " << i;
        continue;
      }
      const size_t colon = l.find(':');
      ASSERT_NE(colon, std::string::npos) << what << ": " << l;
      const std::string name = l.substr(0, colon);
      // Field names are limited to printable ASCII, codes 33 to 126. The colon needs no test here
      // because the name was cut at the first one.
      for (char c : name) ASSERT_TRUE(c > 32 && c < 127) << what << ": field name " << name;
      if (name == "From") sawFrom = true;
      if (name == "Date") sawDate = true;
      // Accepts "To:" with nothing behind it or "To: value", the two shapes FoldField produces.
      ASSERT_TRUE(colon + 1 == l.size() || l[colon + 1] == ' ') << what << ": " << l;
      // These two need a visible character on the field's own first line, so an empty value or one
      // moved wholly to a continuation fails.
      if (name == "From" || name == "Date") {
        ASSERT_NE(l.find_first_not_of(' ', colon + 1), std::string::npos) << what << ": " << l;
      }
    } else if (!l.empty()) {
      sawBody = true;
    }
  }
  EXPECT_FALSE(inHeader) << what << ": no blank line";
  EXPECT_TRUE(sawFrom) << what;
  EXPECT_TRUE(sawDate) << what;
  EXPECT_TRUE(sawBody) << what;
  EXPECT_NE(m.substr(m.size() - 2), "\r\n") << what << ": plain form ends without a break";
}

TEST(BuildNoticeTest, KeepsTheOriginalFields) {
  KeptHeaders h;
  h.from = "Alice <alice@example.org>";
  h.to = "bob@example.org";
  h.date = "Tue, 2 Jan 2024 03:04:05 +0100";
  h.subject = "Quarterly report";
  h.messageId = "<abc@example.org>";
  // The last argument is the time used when no Date was kept. Here a Date was kept, so it must win
  // over time 0.
  const std::string n = BuildNotice(h, NoticeKind::kInfected, "stdin: Test.Sig FOUND", 0);
  ExpectValidMessage(n, "infected");
  EXPECT_NE(n.find("From: Alice <alice@example.org>\r\n"), std::string::npos);
  EXPECT_NE(n.find("To: bob@example.org\r\n"), std::string::npos);
  EXPECT_NE(n.find("Date: Tue, 2 Jan 2024 03:04:05 +0100\r\n"), std::string::npos);
  EXPECT_NE(n.find("Subject: Quarterly report\r\n"), std::string::npos);
  EXPECT_NE(n.find("Message-ID: <abc@example.org>\r\n"), std::string::npos);
  EXPECT_NE(n.find("MIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(n.find("Finding: stdin: Test.Sig FOUND\r\n"), std::string::npos);
}

TEST(BuildNoticeTest, SaysWhenTheMessageCouldNotBeChecked) {
  const std::string n = BuildNotice({}, NoticeKind::kNotChecked, "scanner exited with code 2", 0);
  ExpectValidMessage(n, "not checked");
  EXPECT_NE(n.find("could not"), std::string::npos);
  // The kind picks the label in front of the detail: "Finding:" for an infected message, "Reason:"
  // for one that was not checked.
  EXPECT_NE(n.find("Reason: scanner exited with code 2\r\n"), std::string::npos);
  EXPECT_NE(n.find("X-Mail-Checker: not-checked\r\n"), std::string::npos);
}

TEST(BuildNoticeTest, MissingFieldsGetDefaults) {
  const std::string n = BuildNotice({}, NoticeKind::kInfected, "", 0);
  ExpectValidMessage(n, "no headers");
  // Time 0 stands in for the missing Date. A default From is needed too, or the validator above
  // would fail.
  EXPECT_NE(n.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  // The search covers the whole notice, body included, and these two fields are left out rather
  // than written empty.
  EXPECT_EQ(n.find("To:"), std::string::npos);
  EXPECT_EQ(n.find("Message-ID:"), std::string::npos);
}

TEST(BuildNoticeTest, StaysValidForHostileFields) {
  // The long rows exceed the 998 character limit: the numbered words come to 3090 characters, with
  // blanks to fold at, and the 3000 x's offer none. The control character row passes its length,
  // 9, so that the NUL does not end the string early.
  const std::vector<std::pair<const char*, std::string>> subjects = {
      {"long with blanks",
       [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "word" + std::to_string(i) + " ";
         return s;
       }()},
      {"long without blanks", std::string(3000, 'x')},
      {"control characters", std::string("a\rb\nc\0d\x7f"
                                         "e",
                                         9)},
      {"only blanks", "     "},
      {"tabs", "\tx\ty\t"},
      {"eight-bit",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
  };
  for (const auto& [name, subject] : subjects) {
    KeptHeaders h;
    h.subject = subject;
    // The same text is used as From, Subject and detail, so one row tries all three places. With
    // only blanks, From must still end up with a visible value.
    h.from = subject;
    ExpectValidMessage(BuildNotice(h, NoticeKind::kInfected, subject, 0), name);
  }
}

TEST(FoldFieldTest, ShortFieldIsOneLine) {
  EXPECT_EQ(FoldField("Subject", "hello world"), "Subject: hello world\r\n");
  // An empty value leaves no blank behind the colon.
  EXPECT_EQ(FoldField("To", ""), "To:\r\n");
}

TEST(FoldFieldTest, LongFieldFoldsAtBlanksAndUnfoldsBack) {
  std::string value;
  for (int i = 0; i < 50; ++i) value += "token" + std::to_string(i) + " ";
  // Removes the blank after the last token, so the value ends in text.
  value.pop_back();
  const std::string folded = FoldField("Subject", value);
  std::string unfolded = folded;
  // Erases only the CR LF and keeps the blank after it, so "a\r\n b" becomes "a b". The final line
  // break has no blank behind it and survives, which is why the expected text ends with one.
  for (size_t p; (p = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(p, 2);
  EXPECT_EQ(unfolded, "Subject: " + value + "\r\n");
  size_t start = 0;
  for (size_t end; (end = folded.find("\r\n", start)) != std::string::npos; start = end + 2) {
    // 78 is the line length RFC 5322 recommends, not counting CR LF; the value is 389 characters
    // long, so it has to fold.
    EXPECT_LE(end - start, 78u);
  }
}

TEST(CleanDetailTest, OneLineOfPrintableText) {
  EXPECT_EQ(CleanDetail("stdin: X FOUND\nsecond line"), "stdin: X FOUND");
  // Each control byte becomes one question mark, the tab included. The literal is split because
  // \x01 would otherwise take the c as another hex digit.
  EXPECT_EQ(CleanDetail("a\tb\x01"
                        "c"),
            "a?b?c");
  EXPECT_EQ(CleanDetail(std::string(500, 'z')).size(), 200u);
  EXPECT_EQ(CleanDetail("  padded  "), "padded");
}

TEST(FormatDateTest, FixedFormatInUtc) {
  EXPECT_EQ(FormatRfc5322Date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The last second of a leap day: one day or one second off would show up as 1 March.
  EXPECT_EQ(FormatRfc5322Date(1709251199), "Thu, 29 Feb 2024 23:59:59 +0000");
}

}  // namespace
}  // namespace checker
