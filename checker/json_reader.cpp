#include "checker/json_reader.h"

#include <cstdint>

namespace checker {

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (type != Type::kObject) {
    return nullptr;
  }
  for (const JsonMember& member : members) {
    if (member.name == name) {
      return &member.value;
    }
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

  bool Parse(JsonValue* out, std::string* problem) {
    SkipBlanks();
    if (!Value(out, 0)) {
      *problem = problem_;
      return false;
    }
    SkipBlanks();
    if (pos_ != text_.size()) {
      *problem = "JSON text goes on after its value at byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    if (problem_.empty()) {
      problem_ = pos_ >= text_.size() ? "JSON text ends early (" + what + ")"
                                      : what + " at byte " + std::to_string(pos_);
    }
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return Fail("bad JSON literal");
    }
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* out, size_t depth) {
    if (++values_ > limits_.maxValues) {
      return Fail("more than " + std::to_string(limits_.maxValues) + " JSON values");
    }
    if (pos_ >= text_.size()) {
      return Fail("a value is missing");
    }
    switch (text_[pos_]) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"':
        out->type = JsonValue::Type::kString;
        return String(&out->text);
      case 't':
        out->type = JsonValue::Type::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->type = JsonValue::Type::kBool;
        out->boolean = false;
        return Literal("false");
      case 'n':
        out->type = JsonValue::Type::kNull;
        return Literal("null");
      default:
        out->type = JsonValue::Type::kNumber;
        return Number(&out->text);
    }
  }

  bool Object(JsonValue* out, size_t depth) {
    if (depth > limits_.maxDepth) {
      return Fail("JSON nested deeper than " + std::to_string(limits_.maxDepth));
    }
    out->type = JsonValue::Type::kObject;
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return Fail("a JSON member name is missing");
      }
      JsonMember member;
      if (!String(&member.name)) {
        return false;
      }
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return Fail("':' is missing after a JSON member name");
      }
      ++pos_;
      SkipBlanks();
      if (!Value(&member.value, depth)) {
        return false;
      }
      out->members.push_back(std::move(member));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("',' or '}' is missing in a JSON object");
    }
  }

  bool Array(JsonValue* out, size_t depth) {
    if (depth > limits_.maxDepth) {
      return Fail("JSON nested deeper than " + std::to_string(limits_.maxDepth));
    }
    out->type = JsonValue::Type::kArray;
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      JsonValue item;
      if (!Value(&item, depth)) {
        return false;
      }
      out->items.push_back(std::move(item));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("',' or ']' is missing in a JSON array");
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return Fail("a \\u escape is cut");
    }
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int digit = HexDigit(text_[pos_ + i]);
      if (digit < 0) {
        return Fail("a bad \\u escape");
      }
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    *out = value;
    return true;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  // At the opening quote.
  bool String(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) {
        return Fail("a JSON string is not closed");
      }
      const char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        --pos_;
        return Fail("a control character in a JSON string");
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        return Fail("a JSON escape is cut");
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) {
            return false;
          }
          if (code >= 0xd800 && code < 0xdc00) {
            // A high surrogate wants its low half right behind it.
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") {
              return Fail("a lone surrogate in a \\u escape");
            }
            pos_ += 2;
            if (!Hex4(&low)) {
              return false;
            }
            if (low < 0xdc00 || low >= 0xe000) {
              return Fail("a lone surrogate in a \\u escape");
            }
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          } else if (code >= 0xdc00 && code < 0xe000) {
            return Fail("a lone surrogate in a \\u escape");
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          --pos_;
          return Fail("a bad JSON escape");
      }
    }
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ > start;
  }

  bool Number(std::string* out) {
    const size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("not a JSON value");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!Digits()) {
        return Fail("a JSON number without digits after its point");
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (!Digits()) {
        return Fail("a JSON number without digits in its exponent");
      }
    }
    if (pos_ - start > 40) {
      return Fail("a JSON number longer than 40 characters");
    }
    out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  const std::string_view text_;
  const JsonLimits& limits_;
  size_t pos_ = 0;
  size_t values_ = 0;
  std::string problem_;
};

}  // namespace

bool ParseJson(std::string_view text, const JsonLimits& limits, JsonValue* out,
               std::string* problem) {
  *out = JsonValue();
  Parser parser(text, limits);
  return parser.Parse(out, problem);
}

}  // namespace checker
