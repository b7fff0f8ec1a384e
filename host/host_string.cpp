// HostString: UTF-16 storage on the root object's heap.

#include <cstring>

#include "host/plugin_root.h"
#include "host/traffic_records.h"

namespace {

// The largest capacity whose storage (capacity + 1 code units) still has a
// byte size that fits the host heap's 32-bit size argument.
constexpr uint32_t kMaxCapacity = (0xffffffffu - 2u) / 2u;

}  // namespace

HostError HostString::Reserve(uint32_t count) {
  if (capacity >= count) {
    return ERR_OK;
  }
  HostObject* const root = host::PluginRoot();
  if (root == nullptr) {
    return ERR_UNEXPECTED;
  }
  if (count > kMaxCapacity) {
    return ERR_NO_MEMORY;
  }
  // Grow by half again once the string has storage, so that repeated
  // appends do not reallocate every time.
  uint64_t grown = capacity == 0 ? count : uint64_t{count} + count / 2;
  if (grown > kMaxCapacity) {
    grown = kMaxCapacity;
  }
  const uint32_t newCapacity = static_cast<uint32_t>(grown);
  void* storage = nullptr;
  const HostError code = host::HeapRealloc(root, &storage, characters, 2u * newCapacity + 2u);
  if (HostSucceeded(code)) {
    if (storage == nullptr) {
      return ERR_NO_MEMORY;
    }
    characters = static_cast<uint16_t*>(storage);
    capacity = newCapacity;
  }
  return code;
}

HostError HostString::Clear() {
  if (length != 0) {
    length = 0;
    if (characters != nullptr) {
      characters[0] = 0;
    }
  }
  return ERR_OK;
}

HostError HostString::AssignRange(const HostString& source, uint32_t position, uint32_t count) {
  if (position > source.length) {
    return ERR_OUT_OF_RANGE;
  }
  const uint32_t available = source.length - position;
  if (count == kWhole) {
    count = available;
  }
  if (count > available) {
    return ERR_OUT_OF_RANGE;
  }
  if (source.length == 0 || count == 0) {
    return Clear();
  }
  if (source.characters == nullptr) {
    return ERR_BAD_POINTER;
  }
  // Reserve may move this string's storage; when the source is this string
  // its range already fits, so Reserve leaves the storage where it is.
  if (HostFailed(Reserve(count))) {
    return ERR_NO_MEMORY;
  }
  std::memmove(characters, source.characters + position, size_t{count} * sizeof(uint16_t));
  length = count;
  characters[count] = 0;
  return ERR_OK;
}

void HostString::Release() {
  if (characters != nullptr) {
    HostObject* const root = host::PluginRoot();
    if (root != nullptr) {
      host::HeapFree(root, characters);
    }
  }
  characters = nullptr;
  length = 0;
  capacity = 0;
}
