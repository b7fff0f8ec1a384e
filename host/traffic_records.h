// Records exchanged with the traffic monitor and the mail checker.
//
// Flat structures of 32-bit words (references pointer-sized), each beginning
// with a reference to its operation table. The host calls the operations by
// position, each with the record first. Field order is part of the binary
// interface and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_object.h"

// Serial ids of the record kinds. -1 stands for cSerializable itself.
inline constexpr uint32_t SER_ANY = 0xffffffffu;
inline constexpr uint32_t SER_SESSION = 0x9c4c6400u;
inline constexpr uint32_t SER_DETECT_REQUEST = 0x9c4c6500u;
inline constexpr uint32_t SER_PROCESS_REQUEST = 0x9c4c6700u;
inline constexpr uint32_t SER_PROCESS_MSG = 0x9c4c6800u;
inline constexpr uint32_t SER_PSEUDO_STOP_REQUEST = 0x9c4c6900u;
inline constexpr uint32_t SER_MC_PROCESS_PARAMS = 0x9c440800u;

// A wide string on the host heap (UTF-16 code units). Storage holds
// capacity + 1 code units so that a terminating zero always fits.
struct HostString {
  uint16_t* characters;  // null or host heap storage
  uint32_t length;       // in code units
  uint32_t capacity;     // in code units

  // Whole-source count for AssignRange.
  static constexpr uint32_t kWhole = 0xffff;

  HostError Reserve(uint32_t count);
  HostError Clear();
  HostError AssignRange(const HostString& source, uint32_t position, uint32_t count);
  void Release();
};

// The operation table of a record, by position.
struct cSerializableOps {
  uint32_t (*GetSerialId)(const cSerializable* self);                  // 0
  int32_t (*IsBasedOn)(const cSerializable* self, uint32_t serialId);  // 1
  HostError (*Assign)(cSerializable* self, const cSerializable* source, uint8_t strict,
                      uint8_t testOnly);                                                  // 2
  HostError (*CopyTo)(const cSerializable* self, cSerializable* target, uint8_t strict);  // 3
  uint32_t (*GetRecordSize)(const cSerializable* self);                                   // 4
  uint32_t (*Slot5)(const cSerializable* self);   // 5: answers 0
  void (*Slot6)(cSerializable* self);             // 6: nothing
  HostError (*Reset)(cSerializable* self);        // 7
  void (*Slot8)(cSerializable* self);             // 8: nothing
  void (*Slot9)(cSerializable* self);             // 9: nothing
  uint32_t (*Slot10)(const cSerializable* self);  // 10: answers 0
  uint32_t (*Slot11)(const cSerializable* self);  // 11: answers 0
};

// Base of every record.
struct cSerializable {
  const cSerializableOps* ops;
  uint32_t baseTag;  // 1 after construction; kept by Reset, never copied by Assign

  uint32_t GetSerialId() const { return ops->GetSerialId(this); }
  bool IsBasedOn(uint32_t serialId) const { return ops->IsBasedOn(this, serialId) != 0; }
};

// True when `record` is non-null and passes the kind test for `serialId`.
inline bool IsRecordOfKind(const void* record, uint32_t serialId) {
  return record != nullptr && static_cast<const cSerializable*>(record)->IsBasedOn(serialId);
}

namespace TrafficProtocoller {

// Index of this plug-in's word in a session's handler context.
inline constexpr size_t kPop3HandlerContextWord = 2;

// The session part of every traffic record.
struct session_t : cSerializable {
  uint32_t formatTag;         // 3
  uintptr_t* handlerContext;  // per-handler context words, kept by the traffic monitor
  HostObject* sessionLock;    // shared for detect/process, exclusive for close
  uint32_t formatLevel;       // 0
  HostString text1;
  uint32_t value1;
  uint32_t clientProcessId;  // process id of the mail client
  uint32_t value3;
  uint32_t value4;
  uint32_t value5;
  HostString text2;
  uint32_t value6;
  HostString text3;
  uint32_t value7;
};

// A processing message: data for one side of the session.
struct process_msg_t : session_t {
  int32_t direction;  // SIDE_CLIENT or SIDE_SERVER: where the data goes
  uint32_t status;    // PS_PROCESSING, PS_PROCESSED or PS_FAILED
  HostObject* data;   // IO holding the bytes; not owned by the record

  // Defaults: baseTag 1, formatTag 3, everything else zero, null or empty.
  process_msg_t();
  // Releases text3, text2, text1. Never the data IO.
  ~process_msg_t();
  process_msg_t(const process_msg_t&) = delete;
  process_msg_t& operator=(const process_msg_t&) = delete;
};

// Mail-check parameters.
struct cMCProcessParams : cSerializable {
  int32_t value1;   // -1
  uint32_t value2;  // 0
  HostString text;  // empty; storage may be left by the checker
  uint32_t value3;  // 0

  cMCProcessParams();
  ~cMCProcessParams();  // releases text
  cMCProcessParams(const cMCProcessParams&) = delete;
  cMCProcessParams& operator=(const cMCProcessParams&) = delete;
};

// Request records sent by the traffic monitor. The plug-in reads them and
// writes through their out references (each may be null).
struct detect_request_t : session_t {
  int32_t side;  // where the chunk came from
  const uint8_t* data;
  uint32_t length;
  int32_t* verdictOut;      // receives the detect verdict
  HostObject** claimerOut;  // receives the task that examined the chunk
  uint32_t* extraOut;       // receives 2
};

struct process_request_t : session_t {
  int32_t side;
  const uint8_t* data;
  uint32_t length;
  HostObject** claimer;  // the task that claimed the session
  uint32_t* statusOut;   // PS_PROCESSING when taken, 0xffffffff when not
};

struct pseudo_stop_request_t : session_t {
  HostObject** claimer;
};

// Copies the session part of `source` into `target`: words and references as
// they are (nothing is opened or counted), strings with AssignRange. The
// strings' storage is reserved first, so when it cannot be had the answer is
// ERR_NO_MEMORY and `target` is unchanged; otherwise 0.
HostError CopySessionPart(session_t& target, const session_t& source);

// Writes the session part's defaults into `s`: baseTag 1, formatTag 3,
// everything else zero, null or empty. Its operation table stays; strings
// are emptied, not released.
void InitSessionPart(session_t& s);

// Writes the mail-check parameters' defaults into `params`: baseTag 1,
// value1 -1, everything else zero or empty. Its operation table stays; the
// text is emptied, not released.
void InitMcParams(cMCProcessParams& params);

// Fills a freshly constructed processing message: the session part of
// `session` when it is a session record (or a processing message; null
// leaves the defaults), then where the data goes, the status and the IO
// holding the bytes (not owned by the record).
void FillProcessMessage(process_msg_t& message, const session_t* session, int32_t direction,
                        uint32_t status, HostObject* data);

}  // namespace TrafficProtocoller

// Record layouts are shared word for word with the host.
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(HostString) == 12);
static_assert(sizeof(cSerializable) == 8);
static_assert(sizeof(TrafficProtocoller::session_t) == 88);
static_assert(sizeof(TrafficProtocoller::process_msg_t) == 100);
static_assert(sizeof(TrafficProtocoller::cMCProcessParams) == 32);
static_assert(sizeof(HostPropertyTableEntry) == 24);

// offsetof on these derived records is conditionally supported; GCC and Clang
// give the plain layout offsets and only warn.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
namespace TrafficProtocoller::layout_checks {
static_assert(offsetof(session_t, formatTag) == 8);
static_assert(offsetof(session_t, handlerContext) == 12);
static_assert(offsetof(session_t, sessionLock) == 16);
static_assert(offsetof(session_t, formatLevel) == 20);
static_assert(offsetof(session_t, text1) == 24);
static_assert(offsetof(session_t, value1) == 36);
static_assert(offsetof(session_t, clientProcessId) == 40);
static_assert(offsetof(session_t, value3) == 44);
static_assert(offsetof(session_t, value4) == 48);
static_assert(offsetof(session_t, value5) == 52);
static_assert(offsetof(session_t, text2) == 56);
static_assert(offsetof(session_t, value6) == 68);
static_assert(offsetof(session_t, text3) == 72);
static_assert(offsetof(session_t, value7) == 84);
static_assert(offsetof(process_msg_t, direction) == 88);
static_assert(offsetof(process_msg_t, status) == 92);
static_assert(offsetof(process_msg_t, data) == 96);
static_assert(offsetof(detect_request_t, side) == 88);
static_assert(offsetof(detect_request_t, data) == 92);
static_assert(offsetof(detect_request_t, length) == 96);
static_assert(offsetof(detect_request_t, verdictOut) == 100);
static_assert(offsetof(detect_request_t, claimerOut) == 104);
static_assert(offsetof(detect_request_t, extraOut) == 108);
static_assert(offsetof(process_request_t, side) == 88);
static_assert(offsetof(process_request_t, claimer) == 100);
static_assert(offsetof(process_request_t, statusOut) == 104);
static_assert(offsetof(pseudo_stop_request_t, claimer) == 88);
static_assert(offsetof(cMCProcessParams, value1) == 8);
static_assert(offsetof(cMCProcessParams, value2) == 12);
static_assert(offsetof(cMCProcessParams, text) == 16);
static_assert(offsetof(cMCProcessParams, value3) == 28);
}  // namespace TrafficProtocoller::layout_checks
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif
