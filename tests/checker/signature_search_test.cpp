#include "checker/signature_search.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "tests/checker/base64_model.h"

namespace checker {
namespace {

using testmodel::Base64;
using testmodel::Lines;

bool ScanWhole(const std::string& message) {
  SignatureSearch scanner;
  scanner.Feed(message);
  scanner.Finish();
  return scanner.Found();
}

TEST(SignatureSearchTest, StringIsTheStandardOne) {
  const std::string& s = AntivirusTestString();
  EXPECT_EQ(s.size(), 68u);
  EXPECT_EQ(s.substr(0, 3), "X5O");
  EXPECT_EQ(s.substr(s.size() - 3), "+H*");
}

struct Case {
  const char* name;
  std::string message;
  bool found;
};

std::vector<Case> Cases() {
  const std::string sig = AntivirusTestString();
  std::string nearMiss = sig;
  // Byte 40 lies well inside the 68, so the first 40 bytes match before the search has to fail.
  nearMiss[40] = 'x';
  const std::string header = "From: a@b\r\nSubject: t\r\n\r\n";
  // In the broken run, the first 40 base64 characters hold 30 bytes of the string, and the text
  // line ends that run, so the other 52 characters must not be joined to it. The "abcd" prefix
  // shifts the string by one byte within base64's 3-byte groups, which changes its encoded
  // characters; a search for one fixed encoded form would miss it.
  return {
      {"empty", "", false},
      {"plain text", header + "hello\r\nworld", false},
      {"raw at start", sig, true},
      {"raw in body", header + "line\r\n" + sig + "\r\nmore", true},
      {"raw at end", header + sig, true},
      {"raw after a false start", header + "X5O!P%@AX5O" + sig, true},
      {"one byte changed", header + nearMiss, false},
      {"cut short", header + sig.substr(0, 67), false},
      {"base64 CRLF lines", header + Lines(Base64(sig), 76, "\r\n"), true},
      {"base64 LF lines", header + Lines(Base64(sig), 60, "\n"), true},
      {"base64 one long line", header + Base64(sig) + "\r\n", true},
      {"base64 of a file that starts later", header + Lines(Base64("abcd" + sig), 76, "\r\n"),
       true},
      {"base64 without final line break", header + Base64(sig), true},
      {"base64 run broken by a text line",
       header + Base64(sig).substr(0, 40) + "\r\nnot base64!\r\n" + Base64(sig).substr(40), false},
      {"base64 of a near miss", header + Lines(Base64(nearMiss), 76, "\r\n"), false},
  };
}

TEST(SignatureSearchTest, WholeMessages) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(ScanWhole(c.message), c.found) << c.name;
  }
}

TEST(SignatureSearchTest, EverySplitPointGivesTheSameAnswer) {
  for (const Case& c : Cases()) {
    // Both ends are included, so either piece may be empty.
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      SignatureSearch scanner;
      scanner.Feed(std::string_view(c.message).substr(0, cut));
      scanner.Feed(std::string_view(c.message).substr(cut));
      scanner.Finish();
      ASSERT_EQ(scanner.Found(), c.found) << c.name << " cut at " << cut;
    }
  }
}

TEST(SignatureSearchTest, ByteByByte) {
  for (const Case& c : Cases()) {
    SignatureSearch scanner;
    for (char ch : c.message) scanner.Feed(std::string_view(&ch, 1));
    scanner.Finish();
    EXPECT_EQ(scanner.Found(), c.found) << c.name;
  }
}

// One base64 line far longer than any buffer of the decoder, read in the
// checker's 64 KiB blocks: the string at its end is still found.
TEST(SignatureSearchTest, StringAtTheEndOfAVeryLongBase64Line) {
  const std::string line = Base64(std::string(150000, 'z') + AntivirusTestString());
  for (const bool lineEnd : {false, true}) {
    const std::string message = "Subject: t\r\n\r\n" + line + (lineEnd ? "\r\n" : "");
    SignatureSearch scanner;
    for (size_t at = 0; at < message.size(); at += 65536) {
      scanner.Feed(std::string_view(message).substr(at, 65536));
    }
    scanner.Finish();
    EXPECT_EQ(scanner.Form(), FoundForm::kBase64) << lineEnd;
  }
}

TEST(SignatureSearchTest, TellsWhichFormHeldTheString) {
  SignatureSearch raw;
  raw.Feed(AntivirusTestString());
  EXPECT_EQ(raw.Form(), FoundForm::kRaw);
  SignatureSearch encoded;
  encoded.Feed(Lines(Base64(AntivirusTestString()), 76, "\r\n"));
  encoded.Finish();
  EXPECT_EQ(encoded.Form(), FoundForm::kBase64);
}

}  // namespace
}  // namespace checker
