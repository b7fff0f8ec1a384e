/*
 * Defines the keyword table and its lookups: two by position, which answer empty or 0 past the
 * last one, and a prefix match that walks the positions in order.
 */
#include "analysis/keyword_table.h"

#include <cstring>

namespace pop3 {

using namespace keywords;

// Constant-initialised, so initialisers of other static objects can already read it.
constinit const KeywordTable kKeywordTable = {{{
    {"USER", {}, kUser},
    {"PASS", {}, kPass},
    {"QUIT", {}, kQuit},
    {"STAT", {}, kStat},
    {"LIST", {}, kList},
    {"RETR", {}, kRetr},
    {"DELE", {}, kDele},
    {"NOOP", {}, kNoop},
    {"RSET", {}, kRset},
    {"APOP", {}, kApop},
    {"TOP", {}, kTop},
    {"UIDL", {}, kUidl},
    {"CAPA", {}, kCapa},
    {"AUTH", {}, kAuth},
    {{}, "+OK", kOk},
    {{}, "-ERR", kErr},
    {{}, {}, 0},
}}};

std::string_view KeywordTable::Keyword(Column column, uint32_t position) const {
  if (position >= kPositions) {
    return {};
  }
  return column == Column::kClient ? entries[position].client : entries[position].server;
}

uint32_t KeywordTable::Flag(uint32_t position) const {
  return position < kPositions ? entries[position].flag : 0;
}

uint32_t KeywordTable::Match(Column column, const uint8_t* content, uint32_t length) const {
  if (content == nullptr) {
    return 0;
  }
  for (uint32_t position = 0; position < kPositions; ++position) {
    const std::string_view keyword = Keyword(column, position);
    // An empty keyword would compare equal to any content, so positions without one in this column
    // are skipped; the size test keeps the comparison inside the content.
    if (keyword.empty() || keyword.size() > length) {
      continue;
    }
    if (std::memcmp(content, keyword.data(), keyword.size()) == 0) {
      return entries[position].flag;
    }
  }
  return 0;
}

}  // namespace pop3
