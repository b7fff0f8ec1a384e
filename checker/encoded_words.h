// Decodes the encoded words of a header field value (RFC 2047), as mail
// clients show the field.
#pragma once

#include <string>
#include <string_view>

namespace checker {

// The value `value` (unfolded) with each encoded word "=?charset?B?...?="
// or "=?charset?Q?...?=" replaced by its bytes, leniently as clients read
// them: a word is found anywhere, not only between blanks; its text runs
// to the first "?="; B text is decoded as a base64 body is (bytes outside
// the alphabet ignored, padding optional); Q text turns '_' into a blank
// and "=XX" (either case) into the byte. Blanks (and line ends) between two
// encoded words are dropped. The charset is not applied: the bytes are
// given as they are. Text outside encoded words stays as it is.
std::string DecodeEncodedWords(std::string_view value);

// True when `value` may hold an encoded word (decoding it may change it).
bool MayHoldEncodedWords(std::string_view value);

}  // namespace checker
