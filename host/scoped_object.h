// A holder that closes a host object when it goes out of scope.
#pragma once

#include "host/host_object.h"

namespace host {

// Owns one host object (or none) and closes it when it goes or is reset.
// Moves hand the object on; copies are deleted.
class ScopedObject {
 public:
  ScopedObject() = default;
  explicit ScopedObject(HostObject* object) : object_(object) {}
  ~ScopedObject() { Reset(); }
  ScopedObject(const ScopedObject&) = delete;
  ScopedObject& operator=(const ScopedObject&) = delete;
  ScopedObject(ScopedObject&& other) noexcept : object_(other.Release()) {}
  ScopedObject& operator=(ScopedObject&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }

  HostObject* get() const { return object_; }
  operator HostObject*() const { return object_; }  // NOLINT: a handle, used as one
  // For out-parameters: closes what is held and answers the slot.
  HostObject** out() {
    Reset();
    return &object_;
  }
  // Gives the object up without closing it.
  HostObject* Release() {
    HostObject* const object = object_;
    object_ = nullptr;
    return object;
  }
  void Reset(HostObject* object = nullptr) {
    if (object_ != nullptr) {
      host::CloseObject(object_);
    }
    object_ = object;
  }

 private:
  HostObject* object_ = nullptr;
};

}  // namespace host
