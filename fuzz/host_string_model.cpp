/*
 * Repeats the string's bookkeeping on a std::u16string, so that CheckSame can compare the real
 * string after the same calls. AssignRange checks the range first, grows through Reserve and only
 * then replaces the text, so a failed call leaves text, capacity and storage as they were.
 */
#include "fuzz/host_string_model.h"

#include <cstring>

#include "fuzz/fuzz_check.h"

namespace fuzz {

namespace {
// The largest capacity whose storage size fits the heap's 32-bit argument.
constexpr uint32_t kMaxCapacity = (0xffffffffu - 2u) / 2u;
}  // namespace

HostError HostStringModel::Reserve(uint32_t count) {
  if (capacity_ >= count) {
    return ERR_OK;
  }
  if (count > kMaxCapacity) {
    return ERR_NO_MEMORY;
  }
  // Regrowth adds half again: from capacity 10, a count of 11 gives 11 + 5 = 16. The first
  // allocation is exact.
  uint64_t grown = capacity_ == 0 ? count : uint64_t{count} + count / 2;
  if (grown > kMaxCapacity) {
    grown = kMaxCapacity;
  }
  // Tested only once growth is needed and the size is allowed, so a call that fits the capacity
  // leaves the planned failure armed for a later one.
  if (*heapFailure_) {
    *heapFailure_ = false;
    return ERR_NO_MEMORY;
  }
  capacity_ = static_cast<uint32_t>(grown);
  storage_ = true;
  return ERR_OK;
}

HostError HostStringModel::Clear() {
  text_.clear();
  return ERR_OK;
}

HostError HostStringModel::AssignRange(const std::u16string& source, uint32_t position,
                                       uint32_t count) {
  if (position > source.size()) {
    return ERR_OUT_OF_RANGE;
  }
  const auto available = static_cast<uint32_t>(source.size() - position);
  if (count == HostString::kWhole) {
    count = available;
  }
  if (count > available) {
    return ERR_OUT_OF_RANGE;
  }
  // An empty result keeps capacity and storage; only Release drops them.
  if (source.empty() || count == 0) {
    return Clear();
  }
  if (HostFailed(Reserve(count))) {
    return ERR_NO_MEMORY;
  }
  text_ = source.substr(position, count);
  return ERR_OK;
}

void HostStringModel::Release() {
  text_.clear();
  capacity_ = 0;
  storage_ = false;
}

void HostStringModel::CheckSame(const HostString& real, const char* what) const {
  FUZZ_CHECK(real.length == text_.size(), "%s: length %u, expected %zu", what, real.length,
             text_.size());
  FUZZ_CHECK(real.capacity == capacity_, "%s: capacity %u, expected %u", what, real.capacity,
             capacity_);
  FUZZ_CHECK((real.characters != nullptr) == storage_, "%s: storage %s, expected %s", what,
             real.characters != nullptr ? "present" : "absent", storage_ ? "present" : "absent");
  if (real.length != 0) {
    FUZZ_CHECK(std::memcmp(real.characters, text_.data(), text_.size() * sizeof(char16_t)) == 0,
               "%s: other code units", what);
    FUZZ_CHECK(real.characters[real.length] == 0, "%s: no terminating zero", what);
  }
}

}  // namespace fuzz
