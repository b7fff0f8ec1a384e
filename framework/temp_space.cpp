#include "framework/temp_space.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "framework/log_text.h"

namespace framework {
namespace {

// What the latest refusal on this thread said: plain thread-local bytes
// (nothing to destroy when a thread ends).
constexpr size_t kRefusalRoom = 512;
thread_local char t_refusal[kRefusalRoom];
thread_local size_t t_refusalLength = 0;

}  // namespace

TempSpace::TempSpace(TempSpaceLimits limits) : limits_(std::move(limits)) {}

bool TempSpace::Grow(uint64_t held, uint64_t wanted) {
  if (wanted <= held) {
    return true;
  }
  if (limits_.maxObjectSize != 0 && wanted > limits_.maxObjectSize) {
    ++refusals_;
    NoteRefusal("a temporary object would grow past the largest message size of " +
                DescribeBytes(limits_.maxObjectSize) + SettingSuffix(limits_.maxObjectSizeSetting));
    return false;
  }
  const uint64_t more = wanted - held;
  uint64_t current = inUse_.load();
  for (;;) {
    // Subtracting from the limit avoids overflow in current + more, and the first test keeps that
    // subtraction from wrapping. With a limit of 100, 70 in use and 40 more, 70 > 60 refuses.
    if (limits_.maxTotal != 0 && (more > limits_.maxTotal || current > limits_.maxTotal - more)) {
      ++refusals_;
      NoteRefusal("the temporary space of all sessions would pass " +
                  DescribeBytes(limits_.maxTotal) + SettingSuffix(limits_.maxTotalSetting));
      return false;
    }
    // On failure this reloads current, so the limit is tested again against what other threads
    // have taken.
    if (inUse_.compare_exchange_weak(current, current + more)) {
      break;
    }
  }
  const uint64_t now = current + more;
  uint64_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void TempSpace::Shrink(uint64_t bytes) { inUse_ -= bytes; }

void TempSpace::NoteRefusal(const std::string& text) {
  t_refusalLength = std::min(text.size(), kRefusalRoom);
  std::memcpy(t_refusal, text.data(), t_refusalLength);
}

std::string TempSpace::TakeRefusal() {
  std::string refusal(t_refusal, t_refusalLength);
  t_refusalLength = 0;
  return refusal;
}

void TempSpace::ClearRefusal() { t_refusalLength = 0; }

}  // namespace framework
