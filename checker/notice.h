// The notice that replaces a message the client must not get: a short
// plain-text message that keeps the original's From, To, Date, Subject and
// Message-ID header fields.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace checker {

// The header fields a notice keeps, unfolded, as the original had them.
struct KeptHeaders {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::optional<std::string> messageId;
};

// Reads the header block of a message fed in pieces of any size. Lines may
// end in CR LF or LF alone; continuation lines (starting with a blank or a
// tab) are unfolded; field names are matched without regard to case; the
// first occurrence of a field wins. Stops at the blank line that ends the
// header block, or after kMaxHeaderBytes.
class HeaderCollector {
 public:
  static constexpr size_t kMaxHeaderBytes = 256 * 1024;
  // Longest field kept (an unfolded field is cut there).
  static constexpr size_t kMaxFieldBytes = 16 * 1024;

  void Feed(std::string_view bytes);
  // The message ended (its last line may lack a line break).
  void Finish();
  // No more input is wanted.
  bool Done() const { return done_; }
  const KeptHeaders& Headers() const { return headers_; }

 private:
  void EndLine();
  void EndField();

  KeptHeaders headers_;
  std::string line_;
  std::string field_;
  size_t seen_ = 0;
  bool done_ = false;
};

enum class NoticeKind {
  kInfected,    // the message holds malware or the test string
  kNotChecked,  // the message could not be checked
  kRejected,    // the spam filter rejected it (rspamd's reject, replaced)
};

// The plain form of the notice: CR LF line ends, no line break after the
// last line (the wire form adds it back with the terminator). `detail` is
// one line of explanation (for kInfected, the signature found); it is
// cleaned of control characters and cut to a short length. `now` gives the
// Date field when the original had none. A non-empty `quarantineFile`
// names where the original was kept. A field left out of `headers` is not
// in the notice (a Subject gets a subject of the notice's own).
std::string BuildNotice(const KeptHeaders& headers, NoticeKind kind, std::string_view detail,
                        std::time_t now, std::string_view quarantineFile = {});

// True when `start` (the first bytes of an answer) begins with a header
// field ("Name:" with a printable name): a message a notice can stand in
// for. A LIST, UIDL or CAPA listing does not.
bool StartsWithHeaderField(std::string_view start);

// A header field line, folded at blanks to lines of at most 78 characters
// where the value allows and never longer than 998, with CR LF after each
// line. Control characters in the value become blanks.
std::string FoldField(std::string_view name, std::string_view value);

// One line of printable ASCII of at most `limit` characters.
std::string CleanDetail(std::string_view text, size_t limit = 200);

// RFC 5322 date-time in UTC, independent of the locale.
std::string FormatRfc5322Date(std::time_t when);

}  // namespace checker
