#include "checker/notice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "checker/header_text.h"

namespace checker {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Preferred and hard limits of a header line, without its CR LF.
constexpr size_t kFoldWidth = 78;
constexpr size_t kMaxLineLength = 998;

constexpr std::string_view kDefaultFrom = "Mail checker <postmaster@localhost>";
constexpr std::string_view kDefaultSubject = "Message withheld by the mail checker";

}  // namespace

void HeaderCollector::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (done_) {
      return;
    }
    // Past the limit, the field gathered so far is still stored, but the unfinished line is
    // dropped.
    if (++seen_ > kMaxHeaderBytes) {
      EndField();
      done_ = true;
      return;
    }
    if (c == '\n') {
      EndLine();
    } else if (line_.size() < kMaxFieldBytes) {
      line_.push_back(c);
    }
  }
}

void HeaderCollector::Finish() {
  if (done_) {
    return;
  }
  // EndLine may already have stored the field and ended the block; the EndField below then finds
  // an empty field and does nothing.
  if (!line_.empty()) {
    EndLine();
  }
  EndField();
  done_ = true;
}

void HeaderCollector::EndLine() {
  std::string line;
  line.swap(line_);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    // The blank line that ends the header block.
    EndField();
    done_ = true;
    return;
  }
  // Tested after the empty line, so a line holding only blanks continues the field and does not
  // end the header block.
  if (IsBlank(line.front())) {
    // A continuation: unfolding drops only the line break.
    if (!field_.empty()) {
      // The min keeps the subtraction from wrapping below zero. With 16380 bytes already held, 4
      // more are taken and the rest of the line is dropped.
      field_.append(line, 0, kMaxFieldBytes - std::min(kMaxFieldBytes, field_.size()));
    }
    return;
  }
  EndField();
  field_ = std::move(line);
}

void HeaderCollector::EndField() {
  std::string field;
  // Emptying the member first means a second call cannot store the same field twice.
  field.swap(field_);
  const size_t colon = field.find(':');
  if (colon == std::string::npos) {
    return;
  }
  std::string_view name = std::string_view(field).substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) {
    name.remove_suffix(1);
  }
  if (name.empty()) {
    return;
  }
  for (char c : name) {
    if (IsBlank(c)) {
      return;  // not a field name
    }
  }
  const std::string value(TrimBlanks(std::string_view(field).substr(colon + 1)));
  const std::string key = Lower(name);
  std::optional<std::string>* slot = nullptr;
  if (key == "from") {
    slot = &headers_.from;
  } else if (key == "to") {
    slot = &headers_.to;
  } else if (key == "date") {
    slot = &headers_.date;
  } else if (key == "subject") {
    slot = &headers_.subject;
  } else if (key == "message-id") {
    slot = &headers_.messageId;
  }
  // An empty first value fills the slot too, so a later field of the same name is ignored.
  if (slot != nullptr && !slot->has_value()) {
    *slot = value;
  }
}

// The colon must lie within the bytes given, else the answer is false. "Subject: x" passes; "1
// 1205" fails at its blank.
bool StartsWithHeaderField(std::string_view start) {
  for (size_t i = 0; i < start.size(); ++i) {
    const auto c = static_cast<unsigned char>(start[i]);
    if (c == ':') {
      return i > 0;
    }
    if (c <= 0x20 || c >= 0x7f) {
      return false;
    }
  }
  return false;
}

std::string FoldField(std::string_view name, std::string_view value) {
  std::string clean(value);
  for (char& c : clean) {
    const auto u = static_cast<unsigned char>(c);
    // Replacing CR and LF here keeps a value from starting a header line of its own. Bytes from
    // 0x80 up pass unchanged.
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      c = ' ';
    }
  }
  const std::string_view text = TrimBlanks(clean);

  std::string out;
  std::string line = std::string(name) + ":";
  bool lineHasValue = false;
  size_t i = 0;
  while (i < text.size()) {
    // One segment: the blanks before a word, then the word.
    size_t j = i;
    while (j < text.size() && IsBlank(text[j])) {
      ++j;
    }
    while (j < text.size() && !IsBlank(text[j])) {
      ++j;
    }
    // The blanks stay in front of their word, so a line begun by a fold starts with a blank and
    // reads as a continuation.
    std::string_view segment = text.substr(i, j - i);
    if (!lineHasValue) {
      line += ' ';
      line += segment;
      // The first word stays beside the name whatever its length, as trimming left it no blank to
      // fold at. After that, a 70-character line still takes an 8-character segment (78), but 9
      // fold.
      lineHasValue = true;
    } else if (line.size() + segment.size() > kFoldWidth) {
      out += line.substr(0, kMaxLineLength);
      out += kCrLf;
      line.assign(segment);
    } else {
      line += segment;
    }
    i = j;
  }
  out += line.substr(0, kMaxLineLength);
  out += kCrLf;
  return out;
}

std::string CleanDetail(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    if (out.size() >= limit) {
      break;
    }
  }
  return std::string(TrimBlanks(out));
}

std::string FormatRfc5322Date(std::time_t when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // gmtime_r fills the caller's struct, so concurrent calls share no buffer. A time of 0 gives
  // "Thu, 01 Jan 1970 00:00:00 +0000".
  gmtime_r(&when, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kDays[static_cast<size_t>(utc.tm_wday) % 7], utc.tm_mday,
                kMonths[static_cast<size_t>(utc.tm_mon) % 12], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return buffer;
}

std::string BuildNotice(const KeptHeaders& headers, NoticeKind kind, std::string_view detail,
                        std::time_t now, std::string_view quarantineFile) {
  const bool infected = kind == NoticeKind::kInfected;
  std::string out;
  // From and Date are required fields; an empty one is as good as none.
  const auto present = [](const std::optional<std::string>& v) {
    return v.has_value() && !TrimBlanks(*v).empty();
  };
  out += FoldField("From", present(headers.from) ? *headers.from : std::string(kDefaultFrom));
  if (headers.to) {
    out += FoldField("To", *headers.to);
  }
  out += FoldField("Date", present(headers.date) ? *headers.date : FormatRfc5322Date(now));
  out += FoldField("Subject", headers.subject.value_or(std::string(kDefaultSubject)));
  if (headers.messageId) {
    out += FoldField("Message-ID", *headers.messageId);
  }
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=us-ascii\r\n";
  out += "Content-Transfer-Encoding: 7bit\r\n";
  const bool rejected = kind == NoticeKind::kRejected;
  out += infected   ? "X-Mail-Checker: infected\r\n"
         : rejected ? "X-Mail-Checker: rejected\r\n"
                    : "X-Mail-Checker: not-checked\r\n";
  out += kCrLf;
  if (infected) {
    out += "This message was removed by the mail checker before it reached you,\r\n";
    out += "because it contains malware or the antivirus test string.\r\n";
  } else if (rejected) {
    out += "This message was removed by the mail checker before it reached you,\r\n";
    out += "because the spam filter rejected it.\r\n";
  } else {
    out += "This message was withheld by the mail checker, because it could not\r\n";
    out += "be checked for malware.\r\n";
  }
  out += kCrLf;
  std::string line = CleanDetail(detail);
  if (line.empty()) {
    line = infected ? "unnamed finding" : "unknown error";
  }
  out += infected ? "Finding: " : "Reason: ";
  out += line;
  out += kCrLf;
  if (!quarantineFile.empty()) {
    out += "Quarantined as: ";
    out += CleanDetail(quarantineFile, 400);
    out += kCrLf;
  }
  out += kCrLf;
  out += quarantineFile.empty()
             ? "The original message has not been delivered."
             : "The original message has not been delivered; it is kept in the quarantine.";
  return out;
}

}  // namespace checker
