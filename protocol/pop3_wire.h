// Byte sequences and sizes of the POP3 message wire form, in one place.
#pragma once

#include <cstdint>
#include <string_view>

namespace pop3::wire {

// Ends a multi-line response: the line break of the last line, a lone dot
// and its line break.
inline constexpr std::string_view kTerminator = "\r\n.\r\n";
// A line that begins with a dot, as the wire form carries it (dot doubled).
inline constexpr std::string_view kStuffedLineStart = "\r\n..";
// The same line start in plain form.
inline constexpr std::string_view kPlainLineStart = "\r\n.";
// End of the header block.
inline constexpr std::string_view kBlankLine = "\r\n\r\n";
// Header fields looked for by the MIME-Version fix-up (after a line break).
inline constexpr std::string_view kContentTypeField = "\r\nContent-Type:";
inline constexpr std::string_view kMimeVersionField = "\r\nMIME-Version:";
// Inserted after kMimeVersionField.
inline constexpr std::string_view kMimeVersionValue = " 1.0";
inline constexpr uint32_t kMimeVersionInsertLength =
    static_cast<uint32_t>(kMimeVersionField.size() + kMimeVersionValue.size());
static_assert(kMimeVersionInsertLength == 19);

// Status line of a positive reply (exact case).
inline constexpr std::string_view kOkStatus = "+OK";
// A status line must end (its LF) within this many bytes.
inline constexpr uint32_t kStatusLineLimit = 1024;
// The whole of an empty multi-line body.
inline constexpr std::string_view kLoneDotLine = ".\r\n";

inline constexpr uint8_t kCr = 13;
inline constexpr uint8_t kLf = 10;

// Message transforms read their source in blocks of this size.
inline constexpr uint32_t kTransformBlockSize = 4096;
// The unstuffing block buffer: room for the fix-up to grow the first block.
inline constexpr uint32_t kUnstuffBufferSize = 4500;
// Content items copy their source through a buffer of this size.
inline constexpr uint32_t kItemCopyBlockSize = 1024;

}  // namespace pop3::wire
