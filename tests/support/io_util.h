// Small helpers for tests that work with host IO objects.
#pragma once

#include <string>
#include <string_view>

#include "framework/host.h"
#include "host/host_object.h"
#include "host/scoped_object.h"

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
using ScopedObject = host::ScopedObject;

}  // namespace testing_support
