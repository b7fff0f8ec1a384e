// rspamd's /checkv2 reply, fed to the HTTP reader in pieces of the size the
// first input byte picks (0: all at once), then the connection's end. The
// reader must end as the same reader fed the whole reply at once does (the
// same state, status and body), and what it logs is printable ASCII. A
// complete reply's body goes to the JSON reading, and a result it gives to
// the rewrite of a fixed message, which must keep the message's body byte
// for byte and add only lines of printable ASCII (TAB too) of at most 998
// bytes, each a field of a name rspamd may add (X-*, Authentication-Results,
// ours, the Subject) or a continuation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checker/header_text.h"
#include "checker/rspamd_fields.h"
#include "checker/rspamd_reply.h"
#include "fuzz/fuzz_check.h"

namespace {

using checker::HttpReplyReader;

constexpr size_t kMaxBody = 16 * 1024;
constexpr std::string_view kMessage =
    "From: a@example.org\r\nSubject: hi\r\nX-Spam-Flag: NO\r\nX-Old: 1\r\n\r\nthe body\r\n";
constexpr std::string_view kBody = "\r\nthe body\r\n";

bool Printable(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      return false;
    }
  }
  return true;
}

HttpReplyReader::State Read(std::string_view wire, size_t piece, HttpReplyReader* reader) {
  if (piece == 0) {
    reader->Feed(wire);
  } else {
    for (size_t at = 0; at < wire.size(); at += piece) {
      reader->Feed(wire.substr(at, piece));
    }
  }
  return reader->Finish();
}

void CheckRewrite(const checker::RspamdResult& result) {
  const checker::RspamdRewrite rewrite =
      checker::RspamdRewriteOf(result, true, result.actionText, true);
  FUZZ_CHECK(Printable(rewrite.dropped), "dropped: %s", rewrite.dropped.c_str());
  const std::string out = checker::ApplyRspamdRewrite(kMessage, rewrite);
  const size_t end = out.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos && std::string_view(out).substr(end + 2) == kBody,
             "the body changed: %s", out.c_str());
  std::string_view head = std::string_view(out).substr(0, end + 2);
  while (!head.empty()) {
    const size_t lineEnd = head.find("\r\n");
    FUZZ_CHECK(lineEnd != std::string_view::npos, "a line without CR LF");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    FUZZ_CHECK(lineEnd <= 998, "a line of %zu bytes", lineEnd);
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(c == '\t' || (u >= 0x20 && u < 0x7f), "a byte %u in a line", u);
    }
    FUZZ_CHECK(!line.empty(), "an empty line in the header");
    if (checker::IsBlank(line.front())) {
      continue;
    }
    const std::string_view name = line.substr(0, line.find(':'));
    FUZZ_CHECK(name.size() < line.size(), "a line that is no field: %.*s",
               static_cast<int>(line.size()), line.data());
    const bool original = name == "From";
    FUZZ_CHECK(original || checker::IEquals(name, "Subject") ||
                   checker::IEquals(name, "Authentication-Results") ||
                   (name.size() > 2 && checker::IEquals(name.substr(0, 2), "X-")),
               "a field rspamd may not add: %.*s", static_cast<int>(name.size()), name.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = data[0];
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  HttpReplyReader whole(kMaxBody);
  HttpReplyReader pieces(kMaxBody);
  const HttpReplyReader::State a = Read(wire, 0, &whole);
  const HttpReplyReader::State b = Read(wire, piece, &pieces);
  FUZZ_CHECK(a == b, "whole %d, in pieces of %zu %d", static_cast<int>(a), piece,
             static_cast<int>(b));
  FUZZ_CHECK(Printable(whole.problem()), "problem: %s", whole.problem().c_str());
  if (a != HttpReplyReader::State::kComplete) {
    return 0;
  }
  FUZZ_CHECK(
      whole.reply().status == pieces.reply().status && whole.reply().body == pieces.reply().body,
      "the pieces gave another reply");
  FUZZ_CHECK(whole.reply().body.size() <= kMaxBody, "a body of %zu bytes",
             whole.reply().body.size());
  FUZZ_CHECK(Printable(whole.reply().reason), "reason: %s", whole.reply().reason.c_str());
  checker::RspamdResult result;
  std::string problem;
  if (!checker::ParseRspamdResult(whole.reply().body, &result, &problem)) {
    FUZZ_CHECK(Printable(problem), "problem: %s", problem.c_str());
    return 0;
  }
  CheckRewrite(result);
  return 0;
}
