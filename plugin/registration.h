// Registration of the task interface and the custom properties.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace pop3 {

// What the task interface is registered as.
inline constexpr uint32_t kTaskSubtype = 0;
inline constexpr uint32_t kTaskVersion = 1;
inline constexpr uint32_t kTaskInterfaceFlags = 16;
inline constexpr uint32_t kInternalTableSize = 12;
inline constexpr uint32_t kExternalTableSize = 5;
inline constexpr uint32_t kPropertyTableSize = 3;

// The property table's entries.
inline constexpr uint32_t kPropertyConstantDword = 0x21a00082;
inline constexpr uint32_t kPropertyConstantText = 0x20900083;
inline constexpr uint32_t kPropertyTaskManager = 0x23201002;

// Registers the task interface (IID_TASK, PID_POP3_PROTOCOLLER) with its
// three tables, then the three custom properties. Answers the first failure,
// else the code of the last registration. A failed interface registration
// is traced at 200 and registers no property.
// REQUIRES: `root` is the host's root object.
HostError Registration(HostObject* root);

}  // namespace pop3
