#include "checker/test_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Cuts base64 text into lines of `width` with the given line end.
std::string Lines(const std::string& text, size_t width, const std::string& eol) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
  return out;
}

bool ScanWhole(const std::string& message) {
  TestSignatureScanner scanner;
  scanner.Feed(message);
  scanner.Finish();
  return scanner.Found();
}

TEST(TestSignatureTest, StringIsTheStandardOne) {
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
  nearMiss[40] = 'x';
  const std::string header = "From: a@b\r\nSubject: t\r\n\r\n";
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

TEST(TestSignatureTest, WholeMessages) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(ScanWhole(c.message), c.found) << c.name;
  }
}

TEST(TestSignatureTest, EverySplitPointGivesTheSameAnswer) {
  for (const Case& c : Cases()) {
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      TestSignatureScanner scanner;
      scanner.Feed(std::string_view(c.message).substr(0, cut));
      scanner.Feed(std::string_view(c.message).substr(cut));
      scanner.Finish();
      ASSERT_EQ(scanner.Found(), c.found) << c.name << " cut at " << cut;
    }
  }
}

TEST(TestSignatureTest, ByteByByte) {
  for (const Case& c : Cases()) {
    TestSignatureScanner scanner;
    for (char ch : c.message) scanner.Feed(std::string_view(&ch, 1));
    scanner.Finish();
    EXPECT_EQ(scanner.Found(), c.found) << c.name;
  }
}

// One base64 line far longer than any buffer of the decoder, read in the
// checker's 64 KiB blocks: the string at its end is still found.
TEST(TestSignatureTest, StringAtTheEndOfAVeryLongBase64Line) {
  const std::string line = Base64(std::string(150000, 'z') + AntivirusTestString());
  for (const bool lineEnd : {false, true}) {
    const std::string message = "Subject: t\r\n\r\n" + line + (lineEnd ? "\r\n" : "");
    TestSignatureScanner scanner;
    for (size_t at = 0; at < message.size(); at += 65536) {
      scanner.Feed(std::string_view(message).substr(at, 65536));
    }
    scanner.Finish();
    EXPECT_TRUE(scanner.FoundInBase64()) << lineEnd;
  }
}

TEST(TestSignatureTest, TellsWhichFormHeldTheString) {
  TestSignatureScanner raw;
  raw.Feed(AntivirusTestString());
  EXPECT_FALSE(raw.FoundInBase64());
  TestSignatureScanner encoded;
  encoded.Feed(Lines(Base64(AntivirusTestString()), 76, "\r\n"));
  encoded.Finish();
  EXPECT_TRUE(encoded.FoundInBase64());
}

TEST(StreamMatcherTest, SelfOverlappingPattern) {
  const std::string pattern = "aab";
  StreamMatcher m(&pattern);
  m.Feed("aaaab");
  EXPECT_TRUE(m.Found());
  StreamMatcher n(&pattern);
  n.Feed("abaa");
  EXPECT_FALSE(n.Found());
}

}  // namespace
}  // namespace checker
