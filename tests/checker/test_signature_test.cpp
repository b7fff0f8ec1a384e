/*
 * Checks the search for the antivirus test string at three levels: the whole scanner, the matcher
 * that looks for a pattern in a stream, and the decoder that turns base64 lines into bytes for a
 * ByteSink. The scanner runs over a table of messages, whole and in pieces. The decoder is
 * compared with ModelDecoder, a plain implementation of the same rules; DecodeInPieces feeds
 * either one the same cuts, and RecordingSink notes the bytes and the places where a stream was
 * reset. A decoder needs Finish after its last Feed, or a final line without a line break stays
 * undecoded.
 */
#include "checker/test_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace checker {
namespace {

// Encodes without line breaks. Full groups of three bytes become four characters; one byte left
// over gives two characters and "==", two give three and "=". The casts to uint8_t keep bytes from
// 0x80 on from being sign-extended into the neighbouring bits.
std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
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
  // Every line gets the line end, the last and shorter one too: the 92 characters of the encoded
  // string at width 76 become lines of 76 and 16.
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
  return out;
}

bool ScanWhole(const std::string& message) {
  TestSignatureScanner scanner;
  scanner.Feed(message);
  // Without Finish, a base64 line that ends with the message and has no line break would not be
  // judged yet.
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

// The header ends with a blank line, so the base64 that follows starts on a line of its own. "Cut
// short" leaves out just the last of the 68 bytes, and the widths 76 and 60 give both usual line
// lengths and both kinds of line end.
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
    // A new scanner for each cut, since matching state left from the previous one could hide a
    // miss.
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
    // The view points at the loop variable, so the scanner can use the byte only during the call
    // and must carry its state itself.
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
    // Four blocks: the line continues across three block borders, and the encoded string lies in
    // the last block.
    for (size_t at = 0; at < message.size(); at += 65536) {
      scanner.Feed(std::string_view(message).substr(at, 65536));
    }
    scanner.Finish();
    EXPECT_TRUE(scanner.FoundInBase64()) << lineEnd;
  }
}

TEST(TestSignatureTest, TellsWhichFormHeldTheString) {
  TestSignatureScanner raw;
  // Feeding the plain string must not be reported as a base64 find; the two forms are told apart.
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
  // "abaa" contains all the letters of the pattern and ends in a partial match "aa", but never has
  // "aab" in a row.
  StreamMatcher n(&pattern);
  n.Feed("abaa");
  EXPECT_FALSE(n.Found());
}

// What a decoder handed on: the decoded bytes, cut where it said that an
// unrelated stream begins. Empty stretches are left out (a reset with
// nothing between is no reset for the matcher).
class RecordingSink final : public ByteSink {
 public:
  void Feed(std::string_view bytes) override { current_.append(bytes); }
  void ResetPartial() override { Cut(); }
  std::vector<std::string> Stretches() {
    // Bytes after the last reset form a stretch too, so it is closed before the list is returned.
    Cut();
    return stretches_;
  }

 private:
  void Cut() {
    if (!current_.empty()) stretches_.push_back(current_);
    current_.clear();
  }
  std::string current_;
  std::vector<std::string> stretches_;
};

// The decoder as first written, a character at a time, kept as the model
// of what the fast one must hand on.
class ModelDecoder {
 public:
  explicit ModelDecoder(ByteSink* out) : out_(out) {}

  // Collects the base64 characters of a line and decodes them when the line ends, so a text byte
  // anywhere in a line shorter than 4096 characters discards all of it: "QUJD REVG" yields
  // nothing. CR is skipped wherever it stands.
  void Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (!lineIsBase64_) {
        if (c == '\n') EndLine();
        continue;
      }
      if (Value(c) != kNone) {
        line_ += c;
        continue;
      }
      // Must come before the byte is judged: an overlong run is handed on even if this very byte
      // makes the line text.
      Flush();
      if (c == '\n') {
        EndLine();
      } else if (c != '\r') {
        lineIsBase64_ = false;
        line_.clear();
      }
    }
    // The end of a piece counts as the end of a run, so for overlong lines the output can depend
    // on where the input was cut.
    Flush();
  }
  // Treats the end of input as a line end, which decodes a last line that had no line break.
  void Finish() { EndLine(); }

 private:
  // Kept apart from -1, the value of '=': padding belongs to a base64 line, while a kNone
  // character makes it text.
  static constexpr int kNone = -2;
  static int Value(char c) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = alphabet.find(c);
    return c == '=' ? -1 : at == std::string_view::npos ? kNone : static_cast<int>(at);
  }
  // A run of characters ends (at another byte or the piece's end).
  void Flush() {
    // Up to 4095 characters a line is held back until its end; from 4096 on it is decoded early,
    // which bounds what has to be kept.
    if (line_.size() >= 4096) {
      Decode(line_);
      line_.clear();
    }
  }
  void EndLine() {
    // Consecutive base64 lines form one run, so the bit state is left alone here: "QUJ" and
    // "DREVG" on two lines give "ABCDEF". An empty or a text line ends the run. A line that Flush
    // has just handed on completely is empty here as well and also ends it.
    if (lineIsBase64_ && !line_.empty()) {
      Decode(line_);
    } else {
      bits_ = 0;
      bitCount_ = 0;
      padded_ = false;
      out_->ResetPartial();
    }
    line_.clear();
    lineIsBase64_ = true;
  }
  // Shifts in six bits per character and takes out a byte once eight are there. For "QUJ" (16, 20,
  // 9): after 'U' there are 12 bits, giving 'A' with 4 left; after 'J' there are 10, giving 'B'
  // with 2 left. The leftover bits stay for the next call.
  void Decode(const std::string& chars) {
    std::string decoded;
    for (const char h : chars) {
      const int v = Value(h);
      // Only '=' is negative here, since line_ never holds a kNone character. The bits left over
      // before padding carry no byte and are dropped: "QUI=" has 18 bits, two bytes and 2 spare.
      if (v < 0) {
        padded_ = true;
        bitCount_ = 0;
        bits_ = 0;
        continue;
      }
      // The reset waits until a character follows the padding, so padding at the very end causes
      // none. The bytes decoded so far go out first; otherwise "QUI=REVG" would put "AB" on the
      // wrong side of the cut.
      if (padded_) {
        padded_ = false;
        out_->Feed(decoded);
        decoded.clear();
        out_->ResetPartial();
      }
      // At most 6 bits are left over from before, so at most 12 are in use and the 16-bit mask
      // loses none that are needed.
      bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xffffu;
      bitCount_ += 6;
      if (bitCount_ >= 8) {
        bitCount_ -= 8;
        decoded += static_cast<char>((bits_ >> bitCount_) & 0xffu);
      }
    }
    out_->Feed(decoded);
  }

  ByteSink* const out_;
  // Base64 characters of the current line that have not been decoded yet, without CRs.
  std::string line_;
  bool lineIsBase64_ = true;
  uint32_t bits_ = 0;
  int bitCount_ = 0;
  // Outlives the line, so "=" on a line of its own still separates "QUI" from the "REVG" on the
  // next.
  bool padded_ = false;
};

// Runs one decoder over the text cut at the given ascending offsets. The final Feed takes the
// rest, which is the whole text when there are no cuts. The sink is declared first because the
// decoder writes to it through a pointer.
template <typename Decoder>
std::vector<std::string> DecodeInPieces(std::string_view text, const std::vector<size_t>& cuts) {
  RecordingSink sink;
  Decoder decoder(&sink);
  size_t at = 0;
  for (const size_t cut : cuts) {
    decoder.Feed(text.substr(at, cut - at));
    at = cut;
  }
  decoder.Feed(text.substr(at));
  decoder.Finish();
  return sink.Stretches();
}

// A text and the separate streams it must decode to when fed in one piece.
struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> stretches;
};

std::vector<DecodeCase> DecodeCases() {
  // 3069 bytes fill 1023 groups exactly, giving 4092 characters without padding; "QUI" makes 4095
  // and decodes to "AB" with two bits left over.
  const std::string line4095 = Base64(std::string(3069, 'a')) + "QUI";  // 4096 - 1 characters
  auto as = [](size_t quanta) {                                         // "AAA" for every quantum
    std::string text;
    for (size_t i = 0; i < quanta; ++i) text += "QUFB";
    return text;
  };
  return {
      {"one line", "QUJD\r\n", {"ABC"}},
      {"line without a line end", "QUJD", {"ABC"}},
      {"two lines are one run", "QUJD\r\nREVG\r\n", {"ABCDEF"}},
      {"quantum across lines", "QUJ\r\nDREVG\r\n", {"ABCDEF"}},
      {"bare LF lines", "QUJD\nREVG\n", {"ABCDEF"}},
      {"CR inside a line", "QU\rJD\r\n", {"ABC"}},
      {"several CRs at the end", "QUJD\r\r\r\n", {"ABC"}},
      {"empty line ends the run", "QUJD\r\n\r\nREVG\r\n", {"ABC", "DEF"}},
      {"text line ends the run", "QUJD\r\nnot base64\r\nREVG\r\n", {"ABC", "DEF"}},
      {"a blank makes a text line", "QUJD REVG\r\n", {}},
      {"padding", "QUI=\r\n", {"AB"}},
      {"padding then more starts afresh", "QUI=REVG\r\n", {"AB", "DEF"}},
      {"padding on its own line", "QUI\r\n=\r\nREVG\r\n", {"AB", "DEF"}},
      {"bytes from 0x80 on are text", "QUJD\xc3\xa9\r\n", {}},
      {"longest line judged whole", line4095 + "\r\n", {std::string(3069, 'a') + "AB"}},
      // Overlong lines are decoded in place as they grow; a text byte later
      // in the line does not take back what was handed on.
      {"overlong line", as(2048) + "\r\n", {std::string(6144, 'A')}},
      {"overlong line then text", as(1024) + " x\r\n", {std::string(3072, 'A')}},
      // More characters in one run than the decoding buffer holds bytes.
      {"very long line", as(20000) + "\r\n", {std::string(60000, 'A')}},
  };
}

// The model has to meet the table as well, so that the comparisons below rest on outputs that are
// written out here.
TEST(Base64LineDecoderTest, Cases) {
  for (const DecodeCase& c : DecodeCases()) {
    EXPECT_EQ(DecodeInPieces<Base64LineDecoder>(c.text, {}), c.stretches) << c.name;
    EXPECT_EQ(DecodeInPieces<ModelDecoder>(c.text, {}), c.stretches) << c.name << " (model)";
  }
}

// Every split point of a short text; in a long one, every point near its
// ends and near the first multiples of the 4096-character run limit (what
// happens there repeats at the later ones), and about fifty in between.
std::vector<size_t> SplitPoints(size_t size) {
  std::vector<size_t> points;
  // For sizes below 50 the division gives 0, and the modulo below needs at least 1.
  const size_t stride = std::max<size_t>(1, size / 50);
  for (size_t cut = 0; cut <= size; ++cut) {
    // Distance to the nearest multiple of 4096: 4 for cut 4100, and 6 for cut 4090. Counting from
    // both sides covers the cuts just before the limit as well as those just after it.
    const size_t fromRunLimit = std::min(cut % 4096, 4096 - cut % 4096);
    const bool nearRunLimit = cut < 3 * 4096 + 8 && fromRunLimit < 8;
    if (size <= 200 || cut < 64 || size - cut < 64 || nearRunLimit || cut % stride == 0) {
      points.push_back(cut);
    }
  }
  return points;
}

// Compares with the model under the same cut, not with the table's stretches, since cuts can
// change the result in an overlong line. Take 4106 base64 characters and then a blank: fed whole,
// all are decoded; cut at 4100, the first 4100 are handed on and the last 10 are dropped with the
// text line.
TEST(Base64LineDecoderTest, CasesAtEverySplitPointAsTheModel) {
  for (const DecodeCase& c : DecodeCases()) {
    for (const size_t cut : SplitPoints(c.text.size())) {
      ASSERT_EQ(DecodeInPieces<Base64LineDecoder>(c.text, {cut}),
                DecodeInPieces<ModelDecoder>(c.text, {cut}))
          << c.name << " cut at " << cut;
    }
  }
}

// Seeded random texts of base64 and other lines, some of them overlong, cut
// into random pieces: the decoder hands on what the model does.
TEST(Base64LineDecoderTest, RandomTextsInRandomPiecesAsTheModel) {
  // The fixed seed and the direct use of the generator's numbers, with no library distribution,
  // give the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(4711);
  // The first 15 are base64 characters, '=' included, and the drawing below relies on that count.
  // The other six are line ends, a blank and a byte above 0x7f.
  const std::string_view bytes = "QUJDREVGaz09+/=\r\r\n\n \xff";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) {
      // One line in eight is 4000 to 4199 characters long, around the 4096 limit; the others stay
      // below 90.
      const size_t length = random() % 8 == 0 ? 4000 + random() % 200 : random() % 90;
      const bool base64 = random() % 4 != 0;
      for (size_t k = 0; k < length; ++k) {
        // Mostly base64 characters; in a text line, any of the bytes.
        text +=
            base64 && random() % 16 != 0 ? bytes[random() % 15] : bytes[random() % bytes.size()];
      }
      text += random() % 3 == 0 ? "\n" : "\r\n";
    }
    std::vector<size_t> cuts;
    // Up to four cuts, strictly ascending because each step is at least 1, and all before the end
    // of the text. The max keeps the modulo from dividing by zero for texts shorter than three
    // bytes.
    for (size_t at = 0; text.size() > 1 && cuts.size() < 4;) {
      at += 1 + random() % std::max<size_t>(1, text.size() / 3);
      if (at >= text.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(DecodeInPieces<Base64LineDecoder>(text, cuts),
              DecodeInPieces<ModelDecoder>(text, cuts))
        << "round " << round;
  }
}

TEST(StreamMatcherTest, LongPiecesAndMatchesAcrossThem) {
  const std::string& sig = AntivirusTestString();
  const std::string filler(1000, 'X');  // the first byte of the string, over and over
  // The string occupies offsets 1000 to 1067 of the text, so 1030 cuts through it, 1067 separates
  // its last byte and 1068 falls right behind it. The earlier cuts lie in the filler, where every
  // 'X' is a possible start.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{67}, size_t{68}, size_t{500}, size_t{1030},
                           size_t{1067}, size_t{1068}}) {
    const std::string text = filler + sig + filler;
    StreamMatcher m(&sig);
    m.Feed(std::string_view(text).substr(0, cut));
    m.Feed(std::string_view(text).substr(cut));
    EXPECT_TRUE(m.Found()) << "cut at " << cut;
  }
  StreamMatcher miss(&sig);
  // The first piece ends one byte short of a match, and the second begins with 'X' where the
  // pattern needs '*'.
  miss.Feed(filler + sig.substr(0, 67));
  miss.Feed(filler);
  EXPECT_FALSE(miss.Found());
}

}  // namespace
}  // namespace checker
