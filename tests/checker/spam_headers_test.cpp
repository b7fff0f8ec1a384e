// Putting spamd's X-Spam-* fields into a message, from tables.
#include "checker/spam_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

// The extracted block keeps the order of the fields and their folded lines, and each line comes
// out with CR LF whatever it had before.
TEST(SpamFieldsTest, OnlyTheSpamFieldsWithTheirContinuations) {
  struct Case {
    const char* name;
    std::string block;
    std::string fields;
  };
  // Names match without regard to case, and the prefix includes the second hyphen: "X-Spammy" and
  // "X-Spam" are both left out. A continuation line shares the fate of the field above it, so the
  // tab line after Received goes and the one after X-Spam-Status stays.
  const std::vector<Case> cases = {
      {"spamd's usual block",
       "Received: from localhost\r\n\twith SpamAssassin\r\nFrom: a\r\n"
       "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE,\r\n"
       "\tNO_RECEIVED autolearn=disabled\r\nContent-Type: multipart/mixed; b=\"x\"\r\n\r\n",
       "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE,\r\n"
       "\tNO_RECEIVED autolearn=disabled\r\n"},
      {"LF line ends become CR LF", "x-spam-level: **\nX-Spam-Status: No,\n score=1\nA: b\n",
       "x-spam-level: **\r\nX-Spam-Status: No,\r\n score=1\r\n"},
      {"stops at the blank line", "X-Spam-Flag: NO\r\n\r\nX-Spam-Flag: YES\r\n",
       "X-Spam-Flag: NO\r\n"},
      {"none", "From: a\r\nSubject: b\r\n\r\n", ""},
      {"a name that only begins alike", "X-Spammy: 1\r\nX-Spam: 2\r\n", ""},
      {"no colon", "X-Spam-Flag YES\r\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpamFieldsOf(c.block), c.fields) << c.name;
}

// The new fields go in at the end of the header, before the line that ends it, and spam fields
// already in the header are removed with their continuations.
TEST(WithSpamFieldsTest, TheMessageIsUnchangedButForTheFields) {
  const std::string f = "X-Spam-Flag: NO\r\nX-Spam-Level: \r\n";
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Where the message has no line after its header, its ending is preserved: "Subject: s" without
  // a break gets a CR LF so that the fields start on their own line, and the last field loses its
  // CR LF so that the result still ends without one. The empty message follows the same rule. In
  // an LF message only the inserted fields carry CR LF. A line that is not a field ends the
  // header, so an X-Spam-Flag after it counts as body and stays.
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
      {"a continuation first is no field", " folded\r\nFrom: a\r\n\r\nx",
       f + " folded\r\nFrom: a\r\n\r\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithSpamFields(c.message, f), c.expected) << c.name;
}

}  // namespace
}  // namespace checker
