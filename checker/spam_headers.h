// Puts the X-Spam-* header fields that spamd wrote into the original
// message: the rest of the message stays byte for byte as it was.
//
// What spamd adds reaches the client, so only what cannot carry content is
// taken from it: X-Spam-* fields of printable ASCII (TAB too in values),
// every line ended by CR LF, folded only with CR LF and a blank, each field
// and all of them together bounded in size and number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace checker {

// Bounds on what is taken from spamd. spamd's own fields (Flag, Status,
// Level, Checker-Version, a Report of a few dozen rules) stay well below.
inline constexpr size_t kMaxSpamFieldBytes = 4 * 1024;   // one field, continuations and CR LFs
inline constexpr size_t kMaxSpamFieldsBytes = 8 * 1024;  // all fields taken
inline constexpr size_t kMaxSpamFieldCount = 16;
inline constexpr size_t kMaxSpamLineBytes = 998;  // one line without its CR LF

struct SpamFields {
  // The fields taken, each line ended by CR LF.
  std::string fields;
  // What was left out and why, one line for the log ("" when nothing
  // was): counts and reasons, never the bytes themselves.
  std::string dropped;
};

// The X-Spam-* fields of a header block (spamd's HEADERS answer), each
// with its continuation lines, field names matched without regard to case.
// A field with any fault is left out whole and counted in `dropped`; so is
// a field of another name that `message` does not have itself (spamd's
// answer repeats the message's own fields, which are not counted).
SpamFields SpamFieldsOf(std::string_view headerBlock, std::string_view message);

// The offset of the line that ends the header block at the start of
// `text` (the blank line, or the first line that is neither a field nor a
// continuation), judged from whole lines only; npos when no whole line of
// `text` ends it.
size_t HeaderBlockEnd(std::string_view text);

// `message` (plain form: CR LF line ends, perhaps no line break after the
// last line) with `fields` (as SpamFieldsOf gives them) at the end of its
// header block, and the X-Spam-* fields it had itself left out (as spamd
// does: only the checker's own verdict is kept; with `fields` empty the
// message's X-Spam-* fields are only removed). The header block ends as
// HeaderBlockEnd says; a message with no such line is all header: the
// fields go at its end. A message whose first line begins with a blank
// has no header: an empty line after the fields keeps that line out of
// them.
std::string WithSpamFields(std::string_view message, std::string_view fields);

// WithSpamFields for fields of another name: `message` with `fields` at the
// end of its header block, and each field of its own whose first line
// `isOwn` holds for left out with its continuation lines.
std::string WithOwnFields(std::string_view message, std::string_view fields,
                          bool (*isOwn)(std::string_view line));

// Whether `line` (without its line break) ends a message's header block: a
// blank line, or one that is neither a field nor a continuation (`first`:
// it is the message's first line, which no continuation can be).
bool EndsHeaderBlock(std::string_view line, bool first);

}  // namespace checker
