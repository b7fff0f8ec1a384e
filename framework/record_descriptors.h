// The serial descriptors the host offers for the records the plug-in builds
// itself (processing messages, mail-check parameters) and for the session
// part they share. InitFields writes a record's defaults into its fields (the
// record is already an object: its operation table stays); ReleaseFields
// gives its strings' storage back to the host heap.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace framework {

// The descriptor of the record kind `serialId` (SER_SESSION,
// SER_PROCESS_MSG, SER_MC_PROCESS_PARAMS); null for any other. Descriptors
// are constant and live as long as the process.
const HostSerialDescriptor* FindRecordDescriptor(uint32_t serialId);

}  // namespace framework
