// The POP3 keywords that detection recognises, their flag bits, the
// combinations that confirm a POP3 dialogue, and the HTTP beginnings that
// are never counted.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pop3 {

namespace keywords {

// Flag bits, one per keyword.
inline constexpr uint32_t kUser = 0x0001;
inline constexpr uint32_t kQuit = 0x0002;
inline constexpr uint32_t kStat = 0x0004;
inline constexpr uint32_t kList = 0x0008;
inline constexpr uint32_t kRetr = 0x0010;
inline constexpr uint32_t kDele = 0x0020;
inline constexpr uint32_t kNoop = 0x0040;
inline constexpr uint32_t kRset = 0x0080;
inline constexpr uint32_t kApop = 0x0100;
inline constexpr uint32_t kTop = 0x0200;
inline constexpr uint32_t kUidl = 0x0400;
inline constexpr uint32_t kCapa = 0x0800;
inline constexpr uint32_t kAuth = 0x1000;
inline constexpr uint32_t kOk = 0x2000;
inline constexpr uint32_t kErr = 0x4000;
inline constexpr uint32_t kPass = 0x8000;

// Tested in this order; POP3 is confirmed once every bit of one mask is set.
inline constexpr std::array<uint32_t, 10> kConfirmationMasks = {
    kUser | kPass | kOk,         kApop | kOk,         kAuth | kOk,
    kUser | kPass | kUidl | kOk, kApop | kUidl | kOk, kAuth | kUidl | kOk,
    kApop | kRetr | kOk,         kAuth | kRetr | kOk, kUidl | kOk,
    kUser | kPass | kRetr | kOk,
};
static_assert(kConfirmationMasks[0] == 0xA001 && kConfirmationMasks[3] == 0xA401 &&
              kConfirmationMasks[9] == 0xA011);

// Client chunks that begin with one of these (exact case, blank included)
// are HTTP requests.
inline constexpr std::array<std::string_view, 8> kHttpMethods = {
    "GET ", "POST ", "CONNECT ", "HEAD ", "PUT ", "DELETE ", "TRACE ", "OPTIONS ",
};
// Server chunks that begin with this are HTTP responses.
inline constexpr std::string_view kHttpResponse = "HTTP/1.";
// The bytes of a chunk the HTTP test looks at.
inline constexpr uint32_t kHttpScratchSize = 16;

}  // namespace keywords

// Keywords by position: a client column, a server column and one flag bit
// per position (positions 0 to 15; position 16 is empty). Keywords are
// upper-case ASCII without line ends. Filled at load time, never changed.
class KeywordTable {
 public:
  static constexpr uint32_t kPositions = 17;

  enum class Column { kClient, kServer };

  struct Entry {
    std::string_view client;  // empty: none
    std::string_view server;  // empty: none
    uint32_t flag;
  };

  // The keyword of `column` at `position`; empty for none.
  std::string_view Keyword(Column column, uint32_t position) const;
  uint32_t Flag(uint32_t position) const;

  // The flag bit of the first position (in table order) whose keyword of
  // `column` begins `content`; 0 when none does. Content shorter than a
  // keyword never matches it; nothing is required after the keyword.
  uint32_t Match(Column column, const uint8_t* content, uint32_t length) const;

  std::array<Entry, kPositions> entries;
};

extern const KeywordTable kKeywordTable;

}  // namespace pop3
