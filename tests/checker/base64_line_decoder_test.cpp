#include "checker/base64_line_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/checker/base64_model.h"

namespace checker {
namespace {

using testmodel::Base64;
using testmodel::ModelDecoder;
using testmodel::RecordingSink;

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

struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> stretches;
};

std::vector<DecodeCase> DecodeCases() {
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
      // However the pieces cut it: all the characters before the text byte
      // (a cut after the 4096th once kept the last four back).
      {"overlong line then text later", as(1025) + "!\r\n", {std::string(3075, 'A')}},
      // Decoded in place to its end, it still belongs to its run.
      {"line of exactly 4096 characters",
       as(1024) + "\r\nQUJD\r\n",
       {std::string(3072, 'A') + "ABC"}},
      // More characters in one run than the decoding buffer holds bytes.
      {"very long line", as(20000) + "\r\n", {std::string(60000, 'A')}},
  };
}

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
  const size_t stride = std::max<size_t>(1, size / 50);
  for (size_t cut = 0; cut <= size; ++cut) {
    const size_t fromRunLimit = std::min(cut % 4096, 4096 - cut % 4096);
    const bool nearRunLimit = cut < 3 * 4096 + 8 && fromRunLimit < 8;
    if (size <= 200 || cut < 64 || size - cut < 64 || nearRunLimit || cut % stride == 0) {
      points.push_back(cut);
    }
  }
  return points;
}

TEST(Base64LineDecoderTest, CasesAtEverySplitPointAsWhole) {
  for (const DecodeCase& c : DecodeCases()) {
    for (const size_t cut : SplitPoints(c.text.size())) {
      ASSERT_EQ(DecodeInPieces<Base64LineDecoder>(c.text, {cut}), c.stretches)
          << c.name << " cut at " << cut;
      ASSERT_EQ(DecodeInPieces<ModelDecoder>(c.text, {cut}), c.stretches)
          << c.name << " cut at " << cut << " (model)";
    }
  }
}

// Seeded random texts of base64 and other lines, some of them overlong, cut
// into random pieces: the decoder hands on what the model does.
TEST(Base64LineDecoderTest, RandomTextsInRandomPiecesAsTheModel) {
  std::mt19937 random(4711);
  const std::string_view bytes = "QUJDREVGaz09+/=\r\r\n\n \xff";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) {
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

}  // namespace
}  // namespace checker
