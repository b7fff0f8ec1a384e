// What rspamd's verdict changes in a message that is delivered: our own
// X-Spam-* fields, the header fields rspamd asks to add or remove (its
// milter.add_headers and remove_headers) and, for `rewrite subject`, the
// Subject. The rest of the message stays byte for byte as it was.
//
// What rspamd adds reaches the client, so only fields that cannot change
// the message's structure or who it claims to be from are taken: names of
// the form X-* (but X-Mail-Checker and X-Pop3guard-*, which are ours, and
// our four X-Spam-* names, for which our values stand) and
// Authentication-Results; values of printable ASCII (blanks and TAB too),
// each field and all together bounded in size and number. A field rspamd
// asks to remove must pass the same test. Every other field is left out and
// counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/rspamd_reply.h"

namespace checker {

// Whether a field name rspamd gives may be added or removed.
enum class RspamdFieldName {
  kTaken,
  kOurs,        // one of ours: our value stands
  kStructural,  // not an X-* field nor Authentication-Results
  kMalformed,   // not a header field name, or longer than 76 bytes
};
RspamdFieldName CheckRspamdFieldName(std::string_view name);

// The longest symbols field our side writes (its value, before folding).
inline constexpr size_t kMaxSymbolsBytes = 900;

struct RspamdRewrite {
  // Lines to add at the end of the header block, each ended by CR LF.
  std::string fields;
  // Names (lower case) of fields to take out of the message first: those
  // rspamd adds and those it asks to remove.
  std::vector<std::string> removeNames;
  // The new Subject field's value, cleaned and folded.
  std::optional<std::string> subjectField;
  // What was left out of rspamd's reply and why, for the log ("" when
  // nothing was): counts and reasons, never the bytes themselves.
  std::string dropped;
};

// The rewrite for `result`. With `flag`, X-Spam-Flag: YES is among our
// fields (the message is judged spam); `shownAction` is what X-Spam-Action
// says ("add header", "reject"). With `rewriteSubject`, rspamd's subject
// (when it gave one) replaces the message's.
RspamdRewrite RspamdRewriteOf(const RspamdResult& result, bool flag, std::string_view shownAction,
                              bool rewriteSubject);

// `message` (plain form) with `rewrite` applied: its own X-Spam-* fields
// and those named in removeNames removed, its Subject replaced when
// subjectField is set (added when it had none), the fields added at the
// end of its header block.
std::string ApplyRspamdRewrite(std::string_view message, const RspamdRewrite& rewrite);

// The value of a Subject rspamd gives, as it may stand in a header field:
// control characters become blanks; text with bytes above 127 is written
// as RFC 2047 encoded words (UTF-8, base64) when it is UTF-8, else nullopt;
// encoded words rspamd wrote stay as given. At most 900 bytes are taken.
std::optional<std::string> CleanSubject(std::string_view subject);

}  // namespace checker
