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
namespace host {

// Trace levels, as the host's trace output filters them.
inline constexpr uint32_t kTraceRegistration = 200;  // a failed interface registration
inline constexpr uint32_t kTraceError = 300;
inline constexpr uint32_t kTraceLifecycle = 400;  // task and session lifecycle
inline constexpr uint32_t kTraceChunk = 500;      // per-chunk events

HostError Trace(HostObject* object, uint32_t level, const char* format, ...);

}  // namespace host
