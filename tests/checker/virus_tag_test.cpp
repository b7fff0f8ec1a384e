#include "checker/virus_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"

namespace checker {
namespace {

const std::string kTag = "X-Pop3guard-Virus: infected (Eicar-Signature)\r\n";

struct TagCase {
  const char* name;
  std::string message;
  std::string value;   // "" : only remove
  std::string prefix;  // "" : none
  std::string want;
};

TEST(VirusTagTest, FieldsRemovedAddedAndSubjectPrefixed) {
  const std::string head = "From: a@example.org\r\nSubject: Hello\r\n";
  const std::vector<TagCase> cases = {
      {"added at the end of the header", head + "\r\nbody\r\n..dot", "infected (Eicar-Signature)",
       "", head + kTag + "\r\nbody\r\n..dot"},
      {"a forged field removed, ours added", "X-POP3GUARD-virus: clean\r\n" + head + "\r\nbody",
       "infected (Eicar-Signature)", "", head + kTag + "\r\nbody"},
      {"a forged field with its continuations removed",
       head + "X-Pop3guard-Virus: clean\r\n\tstill forged\r\nX-Other: kept\r\n\r\nbody", "", "",
       head + "X-Other: kept\r\n\r\nbody"},
      {"only removing: nothing of ours, nothing changes", head + "\r\nbody", "", "",
       head + "\r\nbody"},
      {"a field of a longer name stays", head + "X-Pop3guard-Viruses: other\r\n\r\nbody", "", "",
       head + "X-Pop3guard-Viruses: other\r\n\r\nbody"},
      {"the field in the body stays", head + "\r\nX-Pop3guard-Virus: quoted\r\n", "", "",
       head + "\r\nX-Pop3guard-Virus: quoted\r\n"},
      {"the Subject gets the prefix", head + "\r\nbody", "infected", "[VIRUS]",
       "From: a@example.org\r\nSubject: [VIRUS] Hello\r\nX-Pop3guard-Virus: infected\r\n\r\nbody"},
      {"only the first Subject, any case, no blank after the colon",
       "subject:Hello\r\nSubject: Second\r\n\r\nbody", "infected", "[VIRUS]",
       "subject: [VIRUS] Hello\r\nSubject: Second\r\nX-Pop3guard-Virus: infected\r\n\r\nbody"},
      {"a folded Subject keeps its fold", "Subject: Hello\r\n world\r\n\r\nbody", "infected", "[V]",
       "Subject: [V] Hello\r\n world\r\nX-Pop3guard-Virus: infected\r\n\r\nbody"},
      {"an empty Subject", "Subject:\r\n\r\nbody", "infected", "[V]",
       "Subject: [V]\r\nX-Pop3guard-Virus: infected\r\n\r\nbody"},
      {"no Subject: one of the prefix alone", "From: a@example.org\r\n\r\nbody", "infected", "[V]",
       "From: a@example.org\r\nX-Pop3guard-Virus: infected\r\nSubject: [V]\r\n\r\nbody"},
      {"a Subject in the body is no Subject", "From: a\r\n\r\nSubject: body", "infected", "[V]",
       "From: a\r\nX-Pop3guard-Virus: infected\r\nSubject: [V]\r\n\r\nSubject: body"},
      {"all header, no final line break", "From: a\r\nSubject: s", "infected", "[V]",
       "From: a\r\nSubject: [V] s\r\nX-Pop3guard-Virus: infected"},
      {"all header, ended by a line break", "From: a\r\nSubject: s\r\n", "infected", "",
       "From: a\r\nSubject: s\r\nX-Pop3guard-Virus: infected\r\n"},
      {"the header block alone (an in-place rewrite)", head, "infected", "",
       head + "X-Pop3guard-Virus: infected\r\n"},
      {"no header: the first line begins with a blank", " indented text\r\nmore", "infected", "",
       "X-Pop3guard-Virus: infected\r\n\r\n indented text\r\nmore"},
      {"an empty message", "", "infected", "", "X-Pop3guard-Virus: infected"},
      {"a prefix with control bytes is cleaned", head + "\r\nb", "infected", "[V\x01]",
       "From: a@example.org\r\nSubject: [V?] Hello\r\nX-Pop3guard-Virus: infected\r\n\r\nb"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithVirusTag(c.message, c.value, c.prefix), c.want);
  }
}

TEST(VirusTagTest, APrefixThatWouldMakeTheSubjectLineTooLongGoesOnALineOfItsOwn) {
  // 998 characters with the prefix would still fit; one more does not.
  const std::string fits(980, 'x');
  EXPECT_EQ(WithVirusTag("Subject: " + fits + "\r\n\r\nb", "", "[VIRUS]"),
            "Subject: [VIRUS] " + fits + "\r\n\r\nb");
  const std::string text(981, 'x');
  const std::string got = WithVirusTag("Subject: " + text + "\r\n\r\nb", "infected", "[VIRUS]");
  EXPECT_EQ(got, "Subject: [VIRUS]\r\n " + text + "\r\nX-Pop3guard-Virus: infected\r\n\r\nb");
  size_t start = 0;
  for (size_t end = got.find("\r\n"); end != std::string::npos; end = got.find("\r\n", start)) {
    EXPECT_LE(end - start, 998u);
    start = end + 2;
  }
}

TEST(VirusTagTest, TheFindingIsCleanedAndBounded) {
  struct Case {
    const char* name;
    std::string finding;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a plain name", "Eicar-Signature", "infected (Eicar-Signature)"},
      {"none", "", "infected"},
      {"blanks only", "   ", "infected"},
      // One line: what follows a line break is not taken.
      {"a line break", "Name\r\nX-Injected: yes", "infected (Name)"},
      {"control and 8-bit bytes", std::string("A\x01\x7f\xc3\xa9Z"), "infected (A????Z)"},
      {"cut to 64 characters", std::string(100, 'n'), "infected (" + std::string(64, 'n') + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VirusTagValue(c.finding), c.want);
  }
  // Shorter than the test string: a scanner's answer cannot bring it along.
  EXPECT_LT(kMaxTagFinding, AntivirusTestString().size());
  EXPECT_EQ(VirusTagValue(AntivirusTestString()).find(AntivirusTestString()), std::string::npos);
}

TEST(VirusTagTest, SubjectPrefixesThatAreRefused) {
  EXPECT_TRUE(IsValidSubjectPrefix(""));
  EXPECT_TRUE(IsValidSubjectPrefix("[VIRUS FOUND]"));
  EXPECT_TRUE(IsValidSubjectPrefix(std::string(kMaxSubjectPrefix, 'x')));
  EXPECT_FALSE(IsValidSubjectPrefix(std::string(kMaxSubjectPrefix + 1, 'x')));  // too long
  EXPECT_FALSE(IsValidSubjectPrefix("a\tb"));                                   // a control byte
  EXPECT_FALSE(IsValidSubjectPrefix("caf\xc3\xa9"));                            // 8-bit
  EXPECT_FALSE(IsValidSubjectPrefix("a\r\nX-Injected: yes"));                   // a line break
}

TEST(VirusTagTest, OnlyOurFieldIsOurs) {
  EXPECT_TRUE(IsVirusTagField("X-Pop3guard-Virus: infected"));
  EXPECT_TRUE(IsVirusTagField("x-pop3guard-virus:"));
  EXPECT_FALSE(IsVirusTagField(" X-Pop3guard-Virus: a continuation"));
  EXPECT_FALSE(IsVirusTagField("X-Pop3guard-Virus-Other: x"));
  EXPECT_FALSE(IsVirusTagField("X-Pop3guard-Virus"));
}

}  // namespace
}  // namespace checker
