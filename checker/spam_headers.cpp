#include "checker/spam_headers.h"

#include <array>
#include <cctype>
#include <vector>

#include "checker/header_text.h"
#include "checker/notice.h"

namespace checker {

namespace {

constexpr std::string_view kSpamPrefix = "x-spam-";

bool IsSpamField(std::string_view line) {
  if (line.size() < kSpamPrefix.size()) {
    return false;
  }
  for (size_t i = 0; i < kSpamPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kSpamPrefix[i]) {
      return false;
    }
  }
  return line.find(':') != std::string_view::npos;
}

// Whether `line` (without its line break) ends a message's header block:
// a blank line, or one that is neither a field nor a continuation (a line
// that begins with a blank is no continuation when it comes first).
bool EndsHeader(std::string_view line, bool first) {
  const bool continuation = !line.empty() && IsBlank(line.front()) && !first;
  return line.empty() || (!continuation && !StartsWithHeaderField(line));
}

// Calls `visit(line, end, ended)` for each line of `text`: `line` without
// its line break, `end` the offset after it, `ended` whether a LF ended it.
// Stops when visit answers false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    const bool ended = lf != std::string_view::npos;
    const size_t end = ended ? lf + 1 : text.size();
    std::string_view line = text.substr(start, (ended ? lf : text.size()) - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!visit(line, end, ended)) {
      return;
    }
    start = end;
  }
}

// Why a field from spamd is left out; kNone keeps it. The order is the
// order of the log line.
enum Fault : size_t {
  kNone,
  kNotSpamField,
  kBadName,
  kLineEnd,
  kBareCr,
  kControl,
  kEightBit,
  kEmptyContinuation,
  kLongLine,
  kLongField,
  kTooMany,
  kTooMuch,
  kFaultCount,
};

std::string FaultText(Fault fault) {
  switch (fault) {
    case kNotSpamField:
      return "not an X-Spam field";
    case kBadName:
      return "a bad field name";
    case kLineEnd:
      return "a line not ended by CR LF";
    case kBareCr:
      return "a bare CR";
    case kControl:
      return "a control byte";
    case kEightBit:
      return "an 8-bit byte";
    case kEmptyContinuation:
      return "an empty continuation line";
    case kLongLine:
      return "a line over " + std::to_string(kMaxSpamLineBytes) + " bytes";
    case kLongField:
      return "over " + std::to_string(kMaxSpamFieldBytes) + " bytes";
    case kTooMany:
      return "beyond " + std::to_string(kMaxSpamFieldCount) + " fields";
    case kTooMuch:
      return "beyond " + std::to_string(kMaxSpamFieldsBytes) + " bytes of fields";
    case kNone:
    case kFaultCount:
      break;
  }
  return "";
}

// The fault of one line of a field from spamd: `raw` with its line break.
Fault LineFault(std::string_view raw) {
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n") {
    return kLineEnd;
  }
  const std::string_view line = raw.substr(0, raw.size() - 2);
  if (line.size() > kMaxSpamLineBytes) {
    return kLongLine;
  }
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      return kBareCr;
    }
    if (byte >= 0x80) {
      return kEightBit;
    }
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return kControl;
    }
  }
  return kNone;
}

// The fault of a whole field from spamd (its lines with their breaks).
Fault FieldFault(const std::vector<std::string_view>& lines) {
  const std::string_view first = lines.front();
  const size_t colon = first.find(':');
  if (!IsSpamField(first.substr(0, colon == std::string_view::npos ? first.size() : colon + 1))) {
    return kNotSpamField;
  }
  // A name of visible characters, something after the "X-Spam-".
  const std::string_view name = first.substr(0, colon);
  if (name.size() == kSpamPrefix.size()) {
    return kBadName;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      return byte >= 0x80 ? kEightBit : byte == '\r' ? kBareCr : kBadName;
    }
  }
  size_t bytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Fault fault = LineFault(lines[i]);
    if (fault != kNone) {
      return fault;
    }
    // Folded with a blank and something after it: a line of blanks alone
    // reads as the header's end to some readers.
    if (i > 0 && lines[i].find_first_not_of(" \t") == lines[i].size() - 2) {
      return kEmptyContinuation;
    }
    bytes += lines[i].size();
  }
  return bytes > kMaxSpamFieldBytes ? kLongField : kNone;
}

// The name of a field line (up to its colon), for matching the message's.
std::string_view NameOf(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// The field names of the message's own header block.
std::vector<std::string_view> HeaderNamesOf(std::string_view message) {
  std::vector<std::string_view> names;
  bool first = true;
  ForEachLine(message, [&](std::string_view line, size_t, bool) {
    if (EndsHeader(line, first)) {
      return false;
    }
    first = false;
    if (!IsBlank(line.front())) {
      names.push_back(NameOf(line));
    }
    return true;
  });
  return names;
}

}  // namespace

SpamFields SpamFieldsOf(std::string_view headerBlock, std::string_view message) {
  // The block split into fields, each the raw lines (with their breaks) of
  // a first line and its continuations, up to the blank line.
  std::vector<std::vector<std::string_view>> fields;
  size_t start = 0;
  ForEachLine(headerBlock, [&](std::string_view line, size_t end, bool) {
    if (line.empty()) {
      return false;  // the end of the header block
    }
    const std::string_view raw = headerBlock.substr(start, end - start);
    start = end;
    if (IsBlank(line.front()) && !fields.empty()) {
      fields.back().push_back(raw);
    } else {
      fields.push_back({raw});
    }
    return true;
  });

  const std::vector<std::string_view> ownNames = HeaderNamesOf(message);
  std::array<size_t, kFaultCount> counts{};
  SpamFields out;
  size_t taken = 0;
  for (const std::vector<std::string_view>& lines : fields) {
    Fault fault = FieldFault(lines);
    if (fault == kNotSpamField) {
      // The message's own fields come back in spamd's answer.
      const std::string_view name = NameOf(lines.front());
      bool own = false;
      for (const std::string_view ownName : ownNames) {
        own = own || (!name.empty() && IEquals(name, ownName));
      }
      if (own) {
        continue;
      }
    }
    size_t bytes = 0;
    for (const std::string_view line : lines) {
      bytes += line.size();
    }
    if (fault == kNone && taken == kMaxSpamFieldCount) {
      fault = kTooMany;
    }
    if (fault == kNone && out.fields.size() + bytes > kMaxSpamFieldsBytes) {
      fault = kTooMuch;
    }
    if (fault != kNone) {
      ++counts[fault];
      continue;
    }
    for (const std::string_view line : lines) {
      out.fields.append(line);
    }
    ++taken;
  }
  for (size_t fault = kNotSpamField; fault < kFaultCount; ++fault) {
    if (counts[fault] != 0) {
      out.dropped += (out.dropped.empty() ? "" : ", ") + std::to_string(counts[fault]) + " " +
                     FaultText(static_cast<Fault>(fault));
    }
  }
  if (!out.dropped.empty()) {
    out.dropped = "fields left out of spamd's answer: " + out.dropped;
  }
  return out;
}

size_t HeaderBlockEnd(std::string_view text) {
  size_t found = std::string_view::npos;
  size_t start = 0;
  ForEachLine(text, [&](std::string_view line, size_t end, bool ended) {
    if (!ended) {
      return false;  // a part of a line: not judged
    }
    if (EndsHeader(line, start == 0)) {
      found = start;
      return false;
    }
    start = end;
    return true;
  });
  return found;
}

std::string WithSpamFields(std::string_view message, std::string_view fields) {
  return WithOwnFields(message, fields, IsSpamField);
}

bool EndsHeaderBlock(std::string_view line, bool first) { return EndsHeader(line, first); }

std::string WithOwnFields(std::string_view message, std::string_view fields,
                          bool (*isOwn)(std::string_view line)) {
  std::string out;
  out.reserve(message.size() + fields.size() + 2);
  bool skipping = false;
  size_t bodyStart = std::string_view::npos;  // offset of the blank line
  size_t start = 0;
  ForEachLine(message, [&](std::string_view line, size_t end, bool) {
    if (EndsHeader(line, start == 0)) {
      bodyStart = start;
      return false;
    }
    if (!IsBlank(line.front()) || start == 0) {
      skipping = isOwn(line);
    }
    if (!skipping) {
      out.append(message.substr(start, end - start));
    }
    start = end;
    return true;
  });
  if (bodyStart != std::string_view::npos) {
    out.append(fields);
    if (bodyStart == 0 && !fields.empty() && IsBlank(message.front())) {
      // A message without a header whose first line begins with a blank:
      // right behind the fields that line would read as a continuation of
      // the last of them, its text a part of that field. An empty line
      // keeps it in the body, where it was.
      out.append("\r\n");
    }
    out.append(message.substr(bodyStart));
    return out;
  }
  // All header. A message that ends in a line break ends in an empty last
  // line (the wire form's blank line): the fields go before it. Otherwise
  // the last line has no break, and neither have the fields after it.
  if (!message.empty() && message.back() == '\n') {
    out.append(fields);
    return out;
  }
  std::string_view tail = fields;
  if (tail.size() >= 2 && tail.substr(tail.size() - 2) == "\r\n") {
    tail.remove_suffix(2);
  }
  if (tail.empty()) {
    // Nothing to add, but the message's own X-Spam field may have been its
    // last line: it keeps ending without a break.
    if (!out.empty() && out.back() == '\n') {
      out.pop_back();
      if (!out.empty() && out.back() == '\r') {
        out.pop_back();
      }
    }
    return out;
  }
  if (!out.empty() && out.back() != '\n') {
    out += "\r\n";
  }
  out.append(tail);
  return out;
}

}  // namespace checker
