// clamd's reply, fed to the reader in pieces of the size the first input
// byte picks (0: all at once). The reader and the parser must:
//   - stop at the first NUL, or call the reply too long when none comes
//     within ClamdReplyReader::kMaxReply bytes, whatever the pieces;
//   - note bytes after the NUL as trailing;
//   - give the verdict of the fuzz target's own reading of the one line
//     (clean, found with its name, clamd's error, or not a verdict); a
//     reply cut short is never a verdict;
//   - say what it logs in printable ASCII only, and something unless
//     clamd's own error text has nothing readable before its line break.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checker/clamd_reply.h"
#include "fuzz/fuzz_check.h"

namespace {

using checker::ClamdReply;
using checker::ClamdReplyReader;

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The target's own reading of one reply line (its NUL removed): clamd
// writes "stream: OK", "stream: NAME FOUND" (NAME visible ASCII without a
// blank, at most 200 bytes) or a text ending in " ERROR"; line breaks at
// the end do not count, one inside makes it two lines.
ClamdReply::Kind KindOf(std::string_view line, std::string* name) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '\0')) {
    line.remove_suffix(1);
  }
  if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
    return ClamdReply::Kind::kMalformed;
  }
  if (EndsWith(line, " ERROR")) {
    return ClamdReply::Kind::kError;
  }
  if (line.substr(0, 8) != "stream: ") {
    return ClamdReply::Kind::kMalformed;
  }
  const std::string_view verdict = line.substr(8);
  if (verdict == "OK") {
    return ClamdReply::Kind::kClean;
  }
  if (!EndsWith(verdict, " FOUND")) {
    return ClamdReply::Kind::kMalformed;
  }
  const std::string_view word = verdict.substr(0, verdict.size() - 6);
  if (word.empty() || word.size() > 200 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return ClamdReply::Kind::kMalformed;
  }
  *name = std::string(word);
  return ClamdReply::Kind::kFound;
}

bool Printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t piece = data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ClamdReplyReader reader;
  for (size_t used = 0; used < bytes.size();) {
    const size_t take = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - used);
    reader.Feed(bytes.substr(used, take));
    used += take;
  }
  const size_t nul = bytes.find('\0');
  const ClamdReply reply = reader.Reply();
  FUZZ_CHECK(
      Printable(reply.text) && (!reply.text.empty() || reply.kind == ClamdReply::Kind::kError),
      "the log text is '%s'", reply.text.c_str());
  if (nul != std::string_view::npos && nul <= ClamdReplyReader::kMaxReply) {
    FUZZ_CHECK(reader.state() == ClamdReplyReader::State::kComplete, "a NUL at %zu, state %d", nul,
               static_cast<int>(reader.state()));
    FUZZ_CHECK(reader.line() == bytes.substr(0, nul), "the line is not the bytes before the NUL");
    FUZZ_CHECK(reader.trailing() == (nul + 1 < bytes.size()), "trailing %d with %zu bytes after",
               reader.trailing(), bytes.size() - nul - 1);
    std::string name;
    const ClamdReply::Kind kind = KindOf(bytes.substr(0, nul), &name);
    FUZZ_CHECK(reply.kind == kind, "kind %d, the reading says %d", static_cast<int>(reply.kind),
               static_cast<int>(kind));
    FUZZ_CHECK(reply.signature == name, "signature '%s', the reading says '%s'",
               reply.signature.c_str(), name.c_str());
    // The line as the parser takes it directly (a line break for the NUL).
    const ClamdReply direct = checker::ParseClamdReply(reader.line());
    FUZZ_CHECK(direct.kind == kind && direct.signature == name, "the direct parse differs");
    return 0;
  }
  FUZZ_CHECK(reply.kind == ClamdReply::Kind::kMalformed, "a reply without its NUL is a verdict");
  FUZZ_CHECK(!reader.trailing(), "trailing bytes without a NUL");
  if (bytes.size() > ClamdReplyReader::kMaxReply) {
    FUZZ_CHECK(reader.state() == ClamdReplyReader::State::kTooLong, "%zu bytes without a NUL",
               bytes.size());
    FUZZ_CHECK(reader.line() == bytes.substr(0, ClamdReplyReader::kMaxReply),
               "the cut line is not the first bytes");
  } else {
    FUZZ_CHECK(reader.state() == ClamdReplyReader::State::kMore, "%zu bytes without a NUL",
               bytes.size());
    FUZZ_CHECK(reader.line() == bytes, "the line so far is not the bytes");
  }
  return 0;
}
