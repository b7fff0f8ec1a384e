// The traffic monitor's own records: the session record it keeps for each
// connection and the request records it sends with the traffic messages.
//
// The monitor fills the record layouts of host/traffic_records.h with an
// operation table of its own, so that it never depends on plug-in code. Its
// records keep their three strings empty (no host heap storage), so they can
// be copied word for word and need no clean-up.
#pragma once

#include <cstdint>

#include "host/traffic_records.h"

namespace monitor {

// Number of per-handler context words a session offers.
inline constexpr size_t kHandlerContextWords = 8;

// Format of the records this monitor sends.
inline constexpr uint32_t kRecordFormatTag = 3;
inline constexpr uint32_t kRecordFormatLevel = 2;

// The operation table of each record kind this monitor builds.
const cSerializableOps* SessionRecordOps();
const cSerializableOps* DetectRequestOps();
const cSerializableOps* ProcessRequestOps();
const cSerializableOps* PseudoStopRequestOps();

// A session record with its defaults, bound to the session's context words
// and lock. `handlerContext` (kHandlerContextWords words) and `sessionLock`
// are not owned and must outlive every request made from the record.
void InitSessionRecord(TrafficProtocoller::session_t* record, uintptr_t* handlerContext,
                       HostObject* sessionLock, uint32_t clientProcessId);

// Request records carrying the session part of `session`; out references
// and the chunk are set to null and zero.
void InitDetectRequest(TrafficProtocoller::detect_request_t* request,
                       const TrafficProtocoller::session_t& session);
void InitProcessRequest(TrafficProtocoller::process_request_t* request,
                        const TrafficProtocoller::session_t& session);
void InitPseudoStopRequest(TrafficProtocoller::pseudo_stop_request_t* request,
                           const TrafficProtocoller::session_t& session);

}  // namespace monitor
