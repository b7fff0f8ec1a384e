#include "checker/rspamd_fields.h"

#include <algorithm>
#include <array>

#include "checker/header_text.h"
#include "checker/notice.h"
#include "checker/spam_headers.h"

namespace checker {

namespace {

constexpr size_t kMaxFieldNameBytes = 76;
// One field rspamd adds, its value before folding.
constexpr size_t kMaxMilterValueBytes = 2000;
constexpr size_t kMaxSubjectBytes = 900;
// Raw bytes in one encoded word: 60 base64 characters, 75 with the frame.
constexpr size_t kEncodedWordBytes = 45;

constexpr std::string_view kOurNames[] = {"X-Spam-Flag", "X-Spam-Score", "X-Spam-Action",
                                          "X-Spam-Symbols", "X-Mail-Checker"};

bool StartsWithI(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

bool IsPrintableValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// The symbol's name as it may stand in our field: letters, digits, '_',
// '-' and '.', nothing else.
std::string SymbolName(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 64)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.') {
      out.push_back(c);
    }
  }
  return out;
}

std::string SymbolsValue(const std::vector<RspamdSymbol>& symbols) {
  std::vector<std::string> names;
  for (const RspamdSymbol& symbol : symbols) {
    std::string name = SymbolName(symbol.name);
    if (!name.empty()) {
      names.push_back(name + "(" + (symbol.score.empty() ? "0" : symbol.score) + ")");
    }
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (out.size() + name.size() + 2 > kMaxSymbolsBytes) {
      out += ", ...";
      break;
    }
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      more = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= more; ++k) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (n & 0x3f);
    }
    static constexpr std::array<uint32_t, 4> kLeast = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
  }
  return out;
}

// Lines [0, end) of `message` without the fields named in `names` (lower
// case), then the rest as it was.
std::string WithoutFields(std::string_view message, const std::vector<std::string>& names) {
  if (names.empty()) {
    return std::string(message);
  }
  size_t end = HeaderBlockEnd(message);
  if (end == std::string_view::npos) {
    end = message.size();
  }
  std::string out;
  out.reserve(message.size());
  bool skipping = false;
  for (size_t start = 0; start < end;) {
    size_t lineEnd = message.find('\n', start);
    lineEnd = lineEnd == std::string_view::npos || lineEnd >= end ? end : lineEnd + 1;
    const std::string_view line = message.substr(start, lineEnd - start);
    if (start == 0 || !IsBlank(line.front())) {
      const std::string name = Lower(line.substr(0, line.find(':')));
      skipping = line.find(':') != std::string_view::npos &&
                 std::find(names.begin(), names.end(), name) != names.end();
    }
    if (!skipping) {
      out.append(line);
    }
    start = lineEnd;
  }
  out.append(message.substr(end));
  return out;
}

}  // namespace

RspamdFieldName CheckRspamdFieldName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldNameBytes ||
      !std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != ':';
      })) {
    return RspamdFieldName::kMalformed;
  }
  for (const std::string_view ours : kOurNames) {
    if (IEquals(name, ours)) {
      return RspamdFieldName::kOurs;
    }
  }
  if (StartsWithI(name, "X-Pop3guard-")) {
    return RspamdFieldName::kOurs;
  }
  if ((StartsWithI(name, "X-") && name.size() > 2) || IEquals(name, "Authentication-Results")) {
    return RspamdFieldName::kTaken;
  }
  return RspamdFieldName::kStructural;
}

std::optional<std::string> CleanSubject(std::string_view subject) {
  std::string text(subject.substr(0, kMaxSubjectBytes));
  if (subject.size() > kMaxSubjectBytes) {
    // Not in the middle of a character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) {
      text.pop_back();
    }
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xc0) {
      text.pop_back();
    }
  }
  bool eightBit = false;
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      c = ' ';
    }
    eightBit = eightBit || u >= 0x80;
  }
  if (!eightBit) {
    return text;
  }
  if (!ValidUtf8(text)) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t take = std::min(kEncodedWordBytes, text.size() - i);
    // Whole characters in each word.
    while (i + take < text.size() && (static_cast<unsigned char>(text[i + take]) & 0xc0) == 0x80) {
      --take;
    }
    out +=
        (out.empty() ? "" : " ") + std::string("=?UTF-8?B?") + Base64(text.substr(i, take)) + "?=";
    i += take;
  }
  return out;
}

RspamdRewrite RspamdRewriteOf(const RspamdResult& result, bool flag, std::string_view shownAction,
                              bool rewriteSubject) {
  RspamdRewrite out;
  if (flag) {
    out.fields += "X-Spam-Flag: YES\r\n";
  }
  out.fields += FoldField("X-Spam-Score", result.score + " / " + result.requiredScore);
  out.fields += FoldField("X-Spam-Action", shownAction);
  const std::string symbols = SymbolsValue(result.symbols);
  if (!symbols.empty()) {
    out.fields += FoldField("X-Spam-Symbols", symbols);
  }

  size_t structural = 0;
  size_t ours = 0;
  size_t malformed = 0;
  size_t badValue = 0;
  size_t tooMany = 0;
  std::string added;
  size_t taken = 0;
  for (const RspamdField& field : result.addHeaders) {
    switch (CheckRspamdFieldName(field.name)) {
      case RspamdFieldName::kStructural:
        ++structural;
        continue;
      case RspamdFieldName::kOurs:
        ++ours;
        continue;
      case RspamdFieldName::kMalformed:
        ++malformed;
        continue;
      case RspamdFieldName::kTaken:
        break;
    }
    if (field.value.size() > kMaxMilterValueBytes || !IsPrintableValue(field.value)) {
      ++badValue;
      continue;
    }
    const std::string lines = FoldField(field.name, field.value);
    if (taken == kMaxSpamFieldCount || added.size() + lines.size() > kMaxSpamFieldsBytes) {
      ++tooMany;
      continue;
    }
    added += lines;
    ++taken;
    const std::string name = Lower(field.name);
    if (std::find(out.removeNames.begin(), out.removeNames.end(), name) == out.removeNames.end()) {
      out.removeNames.push_back(name);
    }
  }
  size_t notRemoved = 0;
  for (const std::string& name : result.removeHeaders) {
    const RspamdFieldName check = CheckRspamdFieldName(name);
    if (check == RspamdFieldName::kTaken) {
      const std::string lower = Lower(name);
      if (std::find(out.removeNames.begin(), out.removeNames.end(), lower) ==
          out.removeNames.end()) {
        out.removeNames.push_back(lower);
      }
    } else if (check != RspamdFieldName::kOurs) {
      ++notRemoved;  // X-Spam-* go anyway
    }
  }
  out.fields += added;

  size_t badSubject = 0;
  if (rewriteSubject && result.subject.has_value()) {
    if (const std::optional<std::string> subject = CleanSubject(*result.subject)) {
      out.subjectField = FoldField("Subject", *subject);
      out.removeNames.emplace_back("subject");
    } else {
      ++badSubject;
    }
  }

  const std::pair<size_t, const char*> counts[] = {
      {structural, "not an X- or Authentication-Results field"},
      {ours, "one of our own fields"},
      {malformed, "with a bad name"},
      {badValue, "with a value not of printable ASCII or longer than 2000 bytes"},
      {tooMany, "over the bound of 16 fields or 8 KiB"},
      {notRemoved, "asked to be removed but not an X- or Authentication-Results field"},
      {badSubject, "a subject that is not UTF-8"},
  };
  for (const auto& [count, reason] : counts) {
    if (count != 0) {
      out.dropped += (out.dropped.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    }
  }
  if (!out.dropped.empty()) {
    out.dropped = "left out of rspamd's answer: " + out.dropped;
  }
  return out;
}

std::string ApplyRspamdRewrite(std::string_view message, const RspamdRewrite& rewrite) {
  const std::string stripped = WithoutFields(message, rewrite.removeNames);
  return WithSpamFields(stripped, rewrite.fields + rewrite.subjectField.value_or(std::string()));
}

}  // namespace checker
