// Small helpers for tests that work with host IO objects.
#pragma once

#include <string>
#include <string_view>

#include "framework/host.h"
#include "host/host_object.h"

namespace testing_support {

// The whole content of `io`. Fails the current test (and answers what was
// read so far) when a read fails.
std::string ReadAll(HostObject* io);

// Replaces the content of `io` with `bytes`. Fails the current test when a
// host call fails.
void WriteAll(HostObject* io, std::string_view bytes);

// A new temporary IO object holding `bytes`, made by the host as a child of
// its root. The caller closes it (ScopedObject does that).
HostObject* NewIoWith(framework::Host& host, std::string_view bytes);

// Closes a host object when it goes out of scope. Null is allowed.
class ScopedObject {
 public:
  ScopedObject() = default;
  explicit ScopedObject(HostObject* object) : object_(object) {}
  ~ScopedObject() { Reset(); }
  ScopedObject(const ScopedObject&) = delete;
  ScopedObject& operator=(const ScopedObject&) = delete;
  ScopedObject(ScopedObject&& other) noexcept : object_(other.Release()) {}
  ScopedObject& operator=(ScopedObject&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  HostObject* get() const { return object_; }
  operator HostObject*() const { return object_; }
  // For out-parameters: closes what is held and answers the slot.
  HostObject** out() {
    Reset();
    return &object_;
  }
  HostObject* Release() {
    HostObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void Reset(HostObject* object = nullptr) {
    if (object_ != nullptr) host::CloseObject(object_);
    object_ = object;
  }

 private:
  HostObject* object_ = nullptr;
};

}  // namespace testing_support
