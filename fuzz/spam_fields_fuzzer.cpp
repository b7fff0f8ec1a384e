// The X-Spam-* fields taken from spamd's header block and put into the
// message. The input is the block (its length in the first two bytes,
// little-endian) and the message. What is taken must be exactly what the
// fuzz target's own reading of the block takes:
//   - the block's fields, each a first line and the lines that begin with
//     a blank after it, up to its first empty line;
//   - of them the X-Spam-* fields (a name of visible ASCII longer than
//     "X-Spam-", any case) whose every line is printable ASCII (TAB too)
//     ended by CR LF, at most kMaxSpamLineBytes long, each continuation
//     with something besides blanks, the field at most kMaxSpamFieldBytes;
//   - in order, while no more than kMaxSpamFieldCount fields and
//     kMaxSpamFieldsBytes bytes are taken;
//   - a field of another name that the message has itself is left out
//     silently; every other field left out is counted in the log line,
//     which is printable ASCII.
// Putting the fields into the message twice gives what putting them once
// gives (the message's own X-Spam-* fields go, the new ones come once), and
// the fields are in it.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "checker/spam_headers.h"
#include "fuzz/fuzz_check.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The lines of `text`, each with its LF (the last perhaps without).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// A line without its LF and one CR before it.
std::string_view Content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') {
    raw.remove_suffix(1);
  }
  if (!raw.empty() && raw.back() == '\r') {
    raw.remove_suffix(1);
  }
  return raw;
}

bool IsFieldStart(std::string_view line) {
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c < 0x7f; });
}

// The field names of the message's header block.
std::vector<std::string_view> OwnNames(std::string_view message) {
  std::vector<std::string_view> names;
  bool first = true;
  for (const std::string_view raw : Lines(message)) {
    const std::string_view line = Content(raw);
    if (line.empty() || (!(Blank(line[0]) && !first) && !IsFieldStart(line))) {
      break;
    }
    first = false;
    if (!Blank(line[0])) {
      const size_t colon = line.find(':');
      names.push_back(colon == std::string_view::npos ? std::string_view() : line.substr(0, colon));
    }
  }
  return names;
}

bool IsSpamName(std::string_view first) {
  const size_t colon = first.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view name = first.substr(0, colon);
  return name.size() > 7 && IEquals(name.substr(0, 7), "x-spam-") &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A line of a field from spamd as it may reach the client.
bool GoodLine(std::string_view raw, bool continuation) {
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n") {
    return false;
  }
  const std::string_view line = raw.substr(0, raw.size() - 2);
  return line.size() <= checker::kMaxSpamLineBytes &&
         std::all_of(line.begin(), line.end(),
                     [](char c) { return c == '\t' || (c >= ' ' && c < 0x7f); }) &&
         (!continuation || line.find_first_not_of(" \t") != std::string_view::npos);
}

struct Taken {
  std::string fields;
  size_t dropped = 0;
};

Taken Take(std::string_view block, std::string_view message) {
  std::vector<std::vector<std::string_view>> fields;
  for (const std::string_view raw : Lines(block)) {
    const std::string_view line = Content(raw);
    if (line.empty()) {
      break;
    }
    if (Blank(line[0]) && !fields.empty()) {
      fields.back().push_back(raw);
    } else {
      fields.push_back({raw});
    }
  }
  const std::vector<std::string_view> own = OwnNames(message);
  Taken out;
  size_t count = 0;
  for (const std::vector<std::string_view>& lines : fields) {
    const std::string_view first = lines.front();
    const bool prefixed = first.find(':') != std::string_view::npos && first.size() >= 7 &&
                          IEquals(first.substr(0, 7), "x-spam-");
    if (!prefixed) {
      const size_t colon = first.find(':');
      const std::string_view name =
          colon == std::string_view::npos ? std::string_view() : first.substr(0, colon);
      if (!name.empty() && std::any_of(own.begin(), own.end(), [&](std::string_view ownName) {
            return IEquals(name, ownName);
          })) {
        continue;
      }
    }
    bool good = IsSpamName(first);
    size_t bytes = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      good = good && GoodLine(lines[i], i > 0);
      bytes += lines[i].size();
    }
    good = good && bytes <= checker::kMaxSpamFieldBytes && count < checker::kMaxSpamFieldCount &&
           out.fields.size() + bytes <= checker::kMaxSpamFieldsBytes;
    if (!good) {
      ++out.dropped;
      continue;
    }
    for (const std::string_view line : lines) {
      out.fields += line;
    }
    ++count;
  }
  return out;
}

// The sum of the counts in the log line "...: 2 a bare CR, 1 ...".
size_t DroppedCount(const std::string& text) {
  size_t sum = 0;
  for (size_t at = text.find(": "); at != std::string::npos; at = text.find(", ", at + 1)) {
    sum += std::strtoul(text.c_str() + at + 2, nullptr, 10);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = (data[0] | (static_cast<size_t>(data[1]) << 8)) % (rest.size() + 1);
  const std::string_view block = rest.substr(0, split);
  const std::string_view message = rest.substr(split);

  const checker::SpamFields got = checker::SpamFieldsOf(block, message);
  const Taken want = Take(block, message);
  FUZZ_CHECK(got.fields == want.fields, "took %zu bytes of fields, the reading %zu",
             got.fields.size(), want.fields.size());
  FUZZ_CHECK(std::all_of(got.dropped.begin(), got.dropped.end(),
                         [](char c) { return c >= ' ' && c < 0x7f; }),
             "the log line is not printable");
  FUZZ_CHECK(
      got.dropped.empty() == (want.dropped == 0) && DroppedCount(got.dropped) == want.dropped,
      "'%s' for %zu fields left out", got.dropped.c_str(), want.dropped);

  const std::string once = checker::WithSpamFields(message, got.fields);
  const std::string twice = checker::WithSpamFields(once, got.fields);
  FUZZ_CHECK(once == twice, "putting the fields in again changes the message (%zu, %zu bytes)",
             once.size(), twice.size());
  std::string_view fields = got.fields;
  if (fields.size() >= 2) {
    fields.remove_suffix(2);
  }
  FUZZ_CHECK(once.find(fields) != std::string::npos, "the fields are not in the message");
  return 0;
}
