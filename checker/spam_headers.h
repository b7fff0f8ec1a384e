// Puts the X-Spam-* header fields that spamd wrote into the original
// message: the rest of the message stays byte for byte as it was.
#pragma once

#include <string>
#include <string_view>

namespace checker {

// The X-Spam-* fields of a header block (spamd's HEADERS answer), each
// with its continuation lines, every line ended by CR LF. Field names are
// matched without regard to case; other fields are left out.
std::string SpamFieldsOf(std::string_view headerBlock);

// `message` (plain form: CR LF line ends, perhaps no line break after the
// last line) with `fields` (as SpamFieldsOf gives them) at the end of its
// header block, and the X-Spam-* fields it had itself left out (as spamd
// does: only the checker's own verdict is kept). The header block ends at
// the first blank line, or at the first line that is neither a field nor a
// continuation; a message with neither is all header: the fields go at its
// end.
std::string WithSpamFields(std::string_view message, std::string_view fields);

}  // namespace checker
