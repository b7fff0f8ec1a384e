// A small JSON reader (RFC 8259) for a scanner daemon's reply: the whole
// text is parsed into a tree of values. Bounded: the nesting depth and the
// count of values are limited, so a hostile reply cannot make it recurse
// deeply or build a huge tree; the text's own size is bounded by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace checker {

struct JsonMember;

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // kNumber: the number's text as the reply wrote it ("15.0", "-1e3"), so
  // that the log shows what the daemon said; kString: the decoded bytes
  // (UTF-8 for \u escapes).
  std::string text;
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in order

  // The member named `name` of an object (the first, when repeated), or
  // nullptr (also when this is no object).
  const JsonValue* Find(std::string_view name) const;
  bool IsString() const { return type == Type::kString; }
  bool IsNumber() const { return type == Type::kNumber; }
  bool IsObject() const { return type == Type::kObject; }
  bool IsArray() const { return type == Type::kArray; }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

struct JsonLimits {
  size_t maxDepth = 16;
  size_t maxValues = 100000;
};

// Parses `text` (one value, blanks around it allowed). False with one line
// in *problem (never more than a few bytes of the text itself).
bool ParseJson(std::string_view text, const JsonLimits& limits, JsonValue* out,
               std::string* problem);

}  // namespace checker
