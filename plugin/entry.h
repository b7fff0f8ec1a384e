// What the library's entry function does, kept apart from the export so that
// tests can drive it with a host of their own.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace pop3 {

// Reason 100: keeps `root`, runs the registration, writes its code to
// *result (when given) and answers 1, or 0 when the code is negative.
// Reason 101: forgets the root and answers 1. Any other reason: answers 1.
int32_t Entry(HostObject* root, uint32_t reason, uint32_t* result);

}  // namespace pop3
