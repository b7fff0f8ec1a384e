/*
 * Passes the plug-in's heap and serial descriptor calls to a real root and notes the heap traffic
 * under a mutex. The plug-in sees only the Shim, whose owner pointer leads the static entry points
 * back to the recorder.
 */
#include "tests/host/recording_root.h"

#include <algorithm>

namespace host_test {

RecordingRoot::RecordingRoot(HostObject* real) : real_(real) {
  system_.HeapRealloc = &RecordingRoot::HeapRealloc;
  system_.HeapFree = &RecordingRoot::HeapFree;
  methods_.FindSerialDescriptor = &RecordingRoot::FindSerialDescriptor;
  shim_ = Shim{&methods_, &system_, this};
}

// Valid only for the pointer given out by Object(), which is the address of the Shim.
RecordingRoot* RecordingRoot::OwnerOf(HostObject* self) {
  return reinterpret_cast<Shim*>(self)->owner;
}

HostError RecordingRoot::HeapRealloc(HostObject* self, void** out, void* old, uint32_t byteSize) {
  RecordingRoot* const owner = OwnerOf(self);
  const HostError code = host::HeapRealloc(owner->real_, out, old, byteSize);
  std::lock_guard<std::mutex> lock(owner->mutex_);
  owner->sizes_.push_back(byteSize);
  // A failed request keeps the old block listed, but its size has been noted all the same.
  if (HostSucceeded(code)) {
    std::erase(owner->live_, old);
    owner->live_.push_back(*out);
  }
  return code;
}

HostError RecordingRoot::HeapFree(HostObject* self, void* pointer) {
  RecordingRoot* const owner = OwnerOf(self);
  {
    // Struck off before the real free; afterwards another thread could already have been given the
    // same address.
    std::lock_guard<std::mutex> lock(owner->mutex_);
    std::erase(owner->live_, pointer);
  }
  return host::HeapFree(owner->real_, pointer);
}

HostError RecordingRoot::FindSerialDescriptor(HostObject* self, const HostSerialDescriptor** out,
                                              uint32_t serialId) {
  return host::FindSerialDescriptor(OwnerOf(self)->real_, out, serialId);
}

std::vector<uint32_t> RecordingRoot::ReallocSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_;
}

size_t RecordingRoot::LiveBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

}  // namespace host_test
