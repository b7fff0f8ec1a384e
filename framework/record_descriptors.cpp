/*
 * Supplies the pairs of release and init functions that let the host handle plug-in records
 * knowing just their serial id. FindRecordDescriptor picks a constant pair, whose functions cast
 * the generic record to its concrete type and work on its fields in place.
 */
#include "framework/record_descriptors.h"

#include "framework/heap_registry.h"
#include "host/traffic_records.h"

namespace framework {
namespace {

using TrafficProtocoller::cMCProcessParams;
using TrafficProtocoller::process_msg_t;
using TrafficProtocoller::session_t;

// Storage is freed for whichever host's heap holds it; a pointer that is no
// heap block is left alone.
void ReleaseString(HostString& text) {
  HeapRegistry::Process().Free(text.characters);
  // Clearing the whole string means a second release passes null instead of storage already given
  // back.
  text = HostString{nullptr, 0, 0};
}

void ReleaseSessionStrings(session_t& session) {
  ReleaseString(session.text3);
  ReleaseString(session.text2);
  ReleaseString(session.text1);
}

// Serves both sessions and processing messages, because a message contains the session part as its
// base. A message's `data` pointer is not freed here. The cast is unchecked: the record must be of
// the kind whose descriptor was asked for.
void ReleaseSessionFields(cSerializable* record) {
  if (record != nullptr) {
    ReleaseSessionStrings(*static_cast<session_t*>(record));
  }
}

HostError InitSessionFields(cSerializable* record, uint32_t) {
  if (record == nullptr) {
    return ERR_BAD_POINTER;
  }
  TrafficProtocoller::InitSessionPart(*static_cast<session_t*>(record));
  return ERR_OK;
}

// Overwrites the fields without releasing what they held, so a record that owns strings must go
// through ReleaseSessionFields first.
HostError InitProcessMsgFields(cSerializable* record, uint32_t) {
  if (record == nullptr) {
    return ERR_BAD_POINTER;
  }
  auto* message = static_cast<process_msg_t*>(record);
  TrafficProtocoller::InitSessionPart(*message);
  message->direction = 0;
  message->status = 0;
  message->data = nullptr;
  return ERR_OK;
}

void ReleaseMcParamsFields(cSerializable* record) {
  if (record != nullptr) {
    ReleaseString(static_cast<cMCProcessParams*>(record)->text);
  }
}

HostError InitMcParamsFields(cSerializable* record, uint32_t) {
  if (record == nullptr) {
    return ERR_BAD_POINTER;
  }
  TrafficProtocoller::InitMcParams(*static_cast<cMCProcessParams*>(record));
  return ERR_OK;
}

constexpr HostSerialDescriptor kSessionDescriptor = {ReleaseSessionFields, InitSessionFields};
constexpr HostSerialDescriptor kProcessMsgDescriptor = {ReleaseSessionFields, InitProcessMsgFields};
constexpr HostSerialDescriptor kMcParamsDescriptor = {ReleaseMcParamsFields, InitMcParamsFields};

}  // namespace

const HostSerialDescriptor* FindRecordDescriptor(uint32_t serialId) {
  switch (serialId) {
    case SER_SESSION:
      return &kSessionDescriptor;
    case SER_PROCESS_MSG:
      return &kProcessMsgDescriptor;
    case SER_MC_PROCESS_PARAMS:
      return &kMcParamsDescriptor;
    default:
      // An unknown id is an ordinary answer, so callers must test for null before using the
      // functions.
      return nullptr;
  }
}

}  // namespace framework
