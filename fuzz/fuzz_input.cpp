/*
 * Decodes values by advancing one shared position that stops at the input's end.
 */
#include "fuzz/fuzz_input.h"

namespace fuzz {

uint8_t FuzzInput::Byte() { return Empty() ? 0 : data_[position_++]; }

uint16_t FuzzInput::Word() {
  // Read first in its own statement, since the operands of | have no fixed order.
  const uint16_t low = Byte();
  return static_cast<uint16_t>(low | (Byte() << 8));
}

std::string_view FuzzInput::Bytes(size_t count) {
  const size_t left = Empty() ? 0 : size_ - position_;
  if (count > left) {
    count = left;
  }
  const std::string_view run(reinterpret_cast<const char*>(data_) + position_, count);
  position_ += count;
  return run;
}

}  // namespace fuzz
