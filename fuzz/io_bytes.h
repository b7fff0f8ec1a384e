// Byte helpers for host IO objects in the fuzz targets. ReadAll and
// ReplaceWith treat a failed host call as a broken property; the Try forms
// are for runs with planned host failures.
#pragma once

#include <string>
#include <string_view>

#include "framework/host.h"
#include "host/host_object.h"

namespace fuzz {

// The whole content of `io`.
std::string ReadAll(HostObject* io);
// Replaces the content of `io` with `bytes`.
void ReplaceWith(HostObject* io, std::string_view bytes);
// The same where host calls may fail on purpose: false when one did (`out`
// then holds what was read so far).
bool TryReadAll(HostObject* io, std::string* out);
bool TryReplaceWith(HostObject* io, std::string_view bytes);
// A new temporary IO holding `bytes`, a child of the host's root; the caller
// closes it (testing_support::ScopedObject does).
HostObject* NewIoWith(framework::Host& host, std::string_view bytes);

}  // namespace fuzz
