// The field pop3guard puts into an infected message it delivers when its
// action is "tag" (a checker being rolled out): one header field of our own
// naming the finding,
//
//   X-Pop3guard-Virus: infected (Eicar-Signature)
//
// and, when the operator gives one, a prefix before the message's Subject.
// What is added reaches the client beside what the scanner judged, so it
// cannot carry content: the finding is cut to printable ASCII of a bounded
// length (shorter than the standard antivirus test string, so that a
// scanner's answer can never bring the test string into the message), and
// the prefix is the operator's, checked the same way. A field of that name
// the message had itself (a sender's forged verdict) is always removed,
// tagged or not, as spamd's X-Spam-* fields are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace checker {

inline constexpr std::string_view kVirusTagField = "X-Pop3guard-Virus";
// The longest finding name the field carries (longer ones are cut).
inline constexpr size_t kMaxTagFinding = 64;
// The longest Subject prefix.
inline constexpr size_t kMaxSubjectPrefix = 64;

// "infected (NAME)" with NAME `finding` cleaned to printable ASCII and cut to
// kMaxTagFinding characters; "infected" when nothing of it is left.
std::string VirusTagValue(std::string_view finding);

// Whether `line` (a header line) begins a field named kVirusTagField (any
// case).
bool IsVirusTagField(std::string_view line);

// Whether `prefix` may stand before a Subject: printable ASCII (blanks
// inside), at most kMaxSubjectPrefix characters.
bool IsValidSubjectPrefix(std::string_view prefix);

// `message` (plain form: CR LF line ends, perhaps no line break after the
// last line; or its header block alone) without its own kVirusTagField
// fields. With `value` non-empty, our field with that value goes at the end
// of its header block; with `subjectPrefix` non-empty, the prefix goes
// before the value of its first Subject field (folded onto a line of its
// own where the line would grow beyond 998 characters), or a Subject of the
// prefix alone is added when the message has none. Everything else stays
// byte for byte.
std::string WithVirusTag(std::string_view message, std::string_view value,
                         std::string_view subjectPrefix);

}  // namespace checker
