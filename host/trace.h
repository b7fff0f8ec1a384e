// The plug-in's trace output, written through the host.
#pragma once

#include <cstdint>

#include "host/host_object.h"

// Writes a trace line through the host's trace function on behalf of
// `object` (may be null). `format` reaches the host unchanged: it takes the
// printf directives and the host's own "%terr" for a host error code.
//
// Answers the trace function's result, or ERR_UNEXPECTED while the plug-in
// has no root (before registration, after unregistration) or the host offers
// no trace function. Callable from any thread.
HostError Trace(HostObject* object, uint32_t level, const char* format, ...);
