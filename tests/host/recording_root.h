// A root object for record and string tests: it forwards the heap and the
// serial descriptors to a framework root and remembers the byte size of every
// heap request, so that tests can see the storage a string asks for.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/host_object.h"

namespace host_test {

class RecordingRoot {
 public:
  // `real` must outlive this object.
  explicit RecordingRoot(HostObject* real);
  RecordingRoot(const RecordingRoot&) = delete;
  RecordingRoot& operator=(const RecordingRoot&) = delete;

  // The object to hand to the plug-in as its root.
  HostObject* Object() { return reinterpret_cast<HostObject*>(&shim_); }

  std::vector<uint32_t> ReallocSizes() const;
  // Storage handed out through this root and not yet freed through it.
  size_t LiveBlocks() const;

 private:
  struct Shim {
    const void* methods;
    const HostSystemInterface* system;
    RecordingRoot* owner;
  };
  static RecordingRoot* OwnerOf(HostObject* self);
  static HostError HeapRealloc(HostObject* self, void** out, void* old, uint32_t byteSize);
  static HostError HeapFree(HostObject* self, void* pointer);
  static HostError FindSerialDescriptor(HostObject* self, const HostSerialDescriptor** out,
                                        uint32_t serialId);

  HostObject* const real_;
  HostSystemInterface system_{};
  HostRootMethods methods_{};
  Shim shim_{};
  mutable std::mutex mutex_;
  std::vector<uint32_t> sizes_;
  std::vector<void*> live_;
};

}  // namespace host_test
