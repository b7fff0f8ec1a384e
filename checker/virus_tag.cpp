#include "checker/virus_tag.h"

#include "checker/header_text.h"
#include "checker/notice.h"
#include "checker/spam_headers.h"

namespace checker {

namespace {

constexpr std::string_view kSubject = "Subject";
// The longest line of a header field, its CR LF aside.
constexpr size_t kMaxLineBytes = 998;

// Calls `visit(start, line)` for each line of the message's header block
// (`line` without its line break, `start` its offset) until the block ends
// or `visit` answers false.
template <typename Visit>
void ForEachHeaderLine(std::string_view message, Visit visit) {
  size_t start = 0;
  while (start < message.size()) {
    const size_t lf = message.find('\n', start);
    const size_t end = lf == std::string_view::npos ? message.size() : lf;
    std::string_view line = message.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (EndsHeaderBlock(line, start == 0) || !visit(start, line)) {
      return;
    }
    start = lf == std::string_view::npos ? message.size() : lf + 1;
  }
}

// Whether the field line `line` is named `name`.
bool FieldNamed(std::string_view line, std::string_view name) {
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && IEquals(line.substr(0, colon), name);
}

// Where the value of the message's first Subject field begins (after its
// colon), npos when its header has none.
size_t SubjectValue(std::string_view message) {
  size_t found = std::string_view::npos;
  ForEachHeaderLine(message, [&](size_t start, std::string_view line) {
    if (FieldNamed(line, kSubject)) {
      found = start + line.find(':') + 1;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

std::string VirusTagValue(std::string_view finding) {
  const std::string name = CleanDetail(finding, kMaxTagFinding);
  return name.empty() ? std::string("infected") : "infected (" + name + ")";
}

bool IsVirusTagField(std::string_view line) { return FieldNamed(line, kVirusTagField); }

bool IsValidSubjectPrefix(std::string_view prefix) {
  if (prefix.size() > kMaxSubjectPrefix) {
    return false;
  }
  for (const char c : prefix) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

std::string WithVirusTag(std::string_view message, std::string_view value,
                         std::string_view subjectPrefix) {
  // Cleaned again: what reaches the client is bounded whatever the caller
  // checked.
  const std::string prefix = CleanDetail(subjectPrefix, kMaxSubjectPrefix);
  std::string fields = value.empty() ? std::string() : FoldField(kVirusTagField, value);
  const bool hasSubject = SubjectValue(message) != std::string_view::npos;
  if (!prefix.empty() && !hasSubject) {
    fields += FoldField(kSubject, prefix);
  }
  std::string out = WithOwnFields(message, fields, IsVirusTagField);
  if (prefix.empty() || !hasSubject) {
    return out;
  }
  const size_t at = SubjectValue(out);
  size_t text = at;
  while (text < out.size() && IsBlank(out[text])) {
    ++text;
  }
  size_t lineEnd = out.find_first_of("\r\n", at);
  if (lineEnd == std::string::npos) {
    lineEnd = out.size();
  }
  const size_t lineStart = out.rfind('\n', at);
  const size_t lineLength = lineEnd - (lineStart == std::string::npos ? 0 : lineStart + 1);
  std::string insert = " " + prefix;
  if (text < lineEnd) {
    // The original text follows, on the same line while it stays short
    // enough, else folded onto the next.
    insert += lineLength + insert.size() + 1 > kMaxLineBytes ? "\r\n " : " ";
  }
  out.replace(at, text - at, insert);
  return out;
}

}  // namespace checker
