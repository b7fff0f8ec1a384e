#include "checker/spam_headers.h"

#include <cctype>

#include "checker/notice.h"

namespace checker {

namespace {

constexpr std::string_view kSpamPrefix = "x-spam-";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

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

// Calls `visit(line, end)` for each line of `text`: `line` without its line
// break, `end` the offset after it. Stops when visit answers false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line =
        text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!visit(line, end)) {
      return;
    }
    start = end;
  }
}

}  // namespace

std::string SpamFieldsOf(std::string_view headerBlock) {
  std::string out;
  bool inSpamField = false;
  ForEachLine(headerBlock, [&](std::string_view line, size_t) {
    if (line.empty()) {
      return false;  // the end of the header block
    }
    if (IsBlank(line.front())) {
      if (inSpamField) {
        out.append(line);
        out += "\r\n";
      }
      return true;
    }
    inSpamField = IsSpamField(line);
    if (inSpamField) {
      out.append(line);
      out += "\r\n";
    }
    return true;
  });
  return out;
}

std::string WithSpamFields(std::string_view message, std::string_view fields) {
  std::string out;
  out.reserve(message.size() + fields.size() + 2);
  bool skipping = false;
  size_t bodyStart = std::string_view::npos;  // offset of the blank line
  size_t start = 0;
  ForEachLine(message, [&](std::string_view line, size_t end) {
    // The header ends at a blank line, or at the first line that is no
    // field and no continuation (a message without a blank line).
    const bool continuation = !line.empty() && IsBlank(line.front()) && start != 0;
    if (line.empty() || (!continuation && !StartsWithHeaderField(line))) {
      bodyStart = start;
      return false;
    }
    if (continuation) {
      if (!skipping) {
        out.append(message.substr(start, end - start));
      }
    } else {
      skipping = IsSpamField(line);
      if (!skipping) {
        out.append(message.substr(start, end - start));
      }
    }
    start = end;
    return true;
  });
  if (bodyStart != std::string_view::npos) {
    out.append(fields);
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
    return out;
  }
  if (!out.empty() && out.back() != '\n') {
    out += "\r\n";
  }
  out.append(tail);
  return out;
}

}  // namespace checker
