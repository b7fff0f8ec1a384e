#include "checker/encoded_words.h"

#include "checker/base64_line_decoder.h"
#include "checker/byte_sink.h"
#include "checker/quoted_printable_decoder.h"

namespace checker {

namespace {

// Appends what a decoder hands on to a string.
class StringSink final : public ByteSink {
 public:
  // "*out" must outlive the sink.
  explicit StringSink(std::string* out) : out_(out) {}
  // ByteSink
  void Feed(std::string_view bytes) override { out_->append(bytes); }
  void ResetPartial() override {}

 private:
  std::string* const out_;
};

bool IsLinearBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One encoded word found at the start of `text`: its length there, and its
// decoded bytes appended to `out`. 0 when `text` starts with none.
size_t DecodeWordAt(std::string_view text, std::string* out) {
  if (text.substr(0, 2) != "=?") {
    return 0;
  }
  const size_t charsetEnd = text.find('?', 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
      text[charsetEnd + 2] != '?') {
    return 0;
  }
  const char encoding = text[charsetEnd + 1];
  const size_t textBegin = charsetEnd + 3;
  const size_t textEnd = text.find("?=", textBegin);
  if (textEnd == std::string_view::npos) {
    return 0;
  }
  const std::string_view encoded = text.substr(textBegin, textEnd - textBegin);
  if (encoding == 'B' || encoding == 'b') {
    StringSink sink(out);
    Base64Decoder decoder(&sink);
    decoder.Feed(encoded);
    decoder.Finish();
  } else if (encoding == 'Q' || encoding == 'q') {
    for (size_t i = 0; i < encoded.size(); ++i) {
      const char c = encoded[i];
      if (c == '_') {
        out->push_back(' ');
      } else if (c == '=' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
                 HexValue(encoded[i + 2]) >= 0) {
        out->push_back(static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
        i += 2;
      } else {
        out->push_back(c);
      }
    }
  } else {
    return 0;
  }
  return textEnd + 2;
}

}  // namespace

bool MayHoldEncodedWords(std::string_view value) {
  return value.find("=?") != std::string_view::npos;
}

std::string DecodeEncodedWords(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Where the blanks after the last encoded word begin in `out`, while only
  // blanks have followed it; npos otherwise.
  size_t blanksAfterWord = std::string::npos;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '=') {
      std::string word;
      const size_t length = DecodeWordAt(value.substr(i), &word);
      if (length != 0) {
        if (blanksAfterWord != std::string::npos) {
          out.resize(blanksAfterWord);  // blanks between two encoded words
        }
        out += word;
        i += length;
        blanksAfterWord = out.size();
        continue;
      }
    }
    if (!IsLinearBlank(value[i])) {
      blanksAfterWord = std::string::npos;
    }
    out.push_back(value[i]);
    ++i;
  }
  return out;
}

}  // namespace checker
