// The scan both dot transforms run over a block: where a CR LF is followed
// by a dot.
#pragma once

#include <cstdint>

namespace pop3 {

// Both transforms act only where a CR LF is followed by a dot ("\r\n."
// begins the terminator and both line-start forms); every other byte, a CR
// included, is copied as it is. Answers the position of the first CR at or
// after `from` that is followed in block[0, end) by LF and a dot, or that is
// one of the last two bytes of block[0, end) (what follows it lies beyond
// the block); `end` when there is none. SSE2 where the target has it.
uint32_t NextLineStartDot(const uint8_t* block, uint32_t from, uint32_t end);

}  // namespace pop3
