// spamd's reply, fed to the reader in pieces of the size the first input
// byte picks (0: all at once), then the connection's end; the second byte
// sets the largest Content-length taken. The reader must say what the
// fuzz target's own reading of the whole reply says:
//   - an error status line ("SPAMD/v N text", N from 1 to 255) is the
//     reply as soon as it has ended;
//   - otherwise the head runs to the first empty line (LF, perhaps a CR,
//     LF), which must end within SpamdReplyReader::kMaxHead + 4 bytes; its
//     status line says code 0, its header lines all have a colon, with one
//     Content-length of at most the largest taken and one Spam header
//     "flag ; score / threshold" (True/Yes/False/No, any case; scores of
//     an optional sign, digits and at most one point);
//   - the body is exactly Content-length bytes: fewer (the daemon closed)
//     or more are malformed;
// and what it logs is printable ASCII.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/spamd_reply.h"
#include "fuzz/fuzz_check.h"

namespace {

using checker::SpamdReply;
using checker::SpamdReplyReader;

struct Reading {
  SpamdReplyReader::State state = SpamdReplyReader::State::kMalformed;
  SpamdReply reply;  // kComplete: all but `message`
};

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return {};
  }
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end + 1 - begin);
}

std::string_view WithoutCr(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Up to 12 decimal digits, at most `max`.
std::optional<size_t> Number(std::string_view text, size_t max) {
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const size_t value = std::stoull(std::string(text));
  return value <= max ? std::optional<size_t>(value) : std::nullopt;
}

bool Score(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    text.remove_prefix(1);
  }
  return text.size() <= 16 && std::count(text.begin(), text.end(), '.') <= 1 &&
         std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The code of a status line "SPAMD/... CODE[ text]".
std::optional<size_t> CodeOf(std::string_view status) {
  const size_t space = status.find(' ');
  if (status.substr(0, 6) != "SPAMD/" || space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = status.substr(space + 1);
  return Number(rest.substr(0, rest.find(' ')), 255);
}

Reading Read(std::string_view bytes, size_t maxBody) {
  Reading out;
  const size_t window = SpamdReplyReader::kMaxHead + 4;
  const size_t statusEnd = bytes.find('\n');
  if (statusEnd != std::string_view::npos && statusEnd < window) {
    const std::optional<size_t> code = CodeOf(WithoutCr(bytes.substr(0, statusEnd)));
    if (code.has_value() && *code != 0) {
      out.state = SpamdReplyReader::State::kComplete;
      out.reply.code = static_cast<int>(*code);
      return out;
    }
  }
  // The first empty line.
  size_t headEnd = std::string_view::npos;
  size_t bodyStart = 0;
  for (size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\r') {
      ++next;
    }
    if (next < bytes.size() && bytes[next] == '\n') {
      if (next < window) {
        headEnd = lf;
        bodyStart = next + 1;
      }
      break;
    }
  }
  if (headEnd == std::string_view::npos) {
    return out;  // too long, or cut short
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= headEnd;) {
    const size_t end = std::min(bytes.find('\n', start), headEnd);
    lines.push_back(WithoutCr(bytes.substr(start, end - start)));
    start = end + 1;
  }
  const std::optional<size_t> code = CodeOf(lines[0]);
  if (!code.has_value() || *code != 0) {
    return out;
  }
  std::optional<size_t> length;
  bool spam = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      return out;
    }
    const std::string name = Upper(lines[i].substr(0, colon));
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (name == "CONTENT-LENGTH") {
      if (length.has_value()) {
        return out;
      }
      length = Number(value, maxBody);
      if (!length.has_value()) {
        return out;
      }
    } else if (name == "SPAM") {
      const size_t semicolon = value.find(';');
      const size_t slash = value.find('/');
      if (spam || semicolon == std::string_view::npos || slash == std::string_view::npos ||
          slash < semicolon) {
        return out;
      }
      const std::string flag = Upper(Trim(value.substr(0, semicolon)));
      const std::string_view score = Trim(value.substr(semicolon + 1, slash - semicolon - 1));
      const std::string_view threshold = Trim(value.substr(slash + 1));
      if ((flag != "TRUE" && flag != "YES" && flag != "FALSE" && flag != "NO") || !Score(score) ||
          !Score(threshold)) {
        return out;
      }
      out.reply.spam = flag == "TRUE" || flag == "YES";
      out.reply.score = std::string(score);
      out.reply.threshold = std::string(threshold);
      spam = true;
    }
  }
  if (!spam || !length.has_value() || bytes.size() - bodyStart != *length) {
    return out;
  }
  out.state = SpamdReplyReader::State::kComplete;
  out.reply.code = 0;
  out.reply.body = std::string(bytes.substr(bodyStart));
  return out;
}

bool Printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t piece = data[0] % 17;
  const size_t maxBody = static_cast<size_t>(data[1]) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  SpamdReplyReader reader(maxBody);
  for (size_t used = 0; used < bytes.size();) {
    const size_t take = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - used);
    reader.Feed(bytes.substr(used, take));
    used += take;
  }
  reader.Finish();
  const Reading want = Read(bytes, maxBody);
  FUZZ_CHECK(reader.state() == want.state, "state %d, the reading says %d (%s)",
             static_cast<int>(reader.state()), static_cast<int>(want.state),
             reader.problem().c_str());
  if (reader.state() != SpamdReplyReader::State::kComplete) {
    FUZZ_CHECK(!reader.problem().empty() && Printable(reader.problem()), "the problem is '%s'",
               reader.problem().c_str());
    return 0;
  }
  const SpamdReply& got = reader.reply();
  FUZZ_CHECK(got.code == want.reply.code, "code %d, the reading says %d", got.code,
             want.reply.code);
  FUZZ_CHECK(Printable(got.message), "the message is '%s'", got.message.c_str());
  if (got.code != 0) {
    return 0;
  }
  FUZZ_CHECK(got.spam == want.reply.spam && got.score == want.reply.score &&
                 got.threshold == want.reply.threshold,
             "Spam %d %s/%s, the reading says %d %s/%s", got.spam, got.score.c_str(),
             got.threshold.c_str(), want.reply.spam, want.reply.score.c_str(),
             want.reply.threshold.c_str());
  FUZZ_CHECK(got.body == want.reply.body, "a body of %zu bytes, the reading says %zu",
             got.body.size(), want.reply.body.size());
  return 0;
}
