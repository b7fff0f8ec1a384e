/*
 * Builds a session record and the three kinds of request derived from it. A template supplies one
 * constant operation table per kind, through which a receiver learns the kind and size and can
 * copy the session part out. Each Init function blanks the record, installs the table and tag,
 * then fills in the session words. The session record must therefore be initialised before a
 * request is made from it.
 */
#include "monitor/session_records.h"

namespace monitor {
namespace {

using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;
using TrafficProtocoller::session_t;

// One operation table per record kind; `Record` is the struct of the kind.
template <typename Record, uint32_t kSerialId>
struct RecordOps {
  static uint32_t GetSerialId(const cSerializable*) { return kSerialId; }
  // Each request also passes as a session, since its struct begins with one. A detect request
  // accepts SER_DETECT_REQUEST, SER_SESSION and SER_ANY, but not SER_PROCESS_REQUEST.
  static int32_t IsBasedOn(const cSerializable*, uint32_t serialId) {
    return serialId == kSerialId || serialId == SER_SESSION || serialId == SER_ANY ? 1 : 0;
  }
  // Handlers read these records and write only through their out
  // references; nobody assigns into them.
  static HostError Assign(cSerializable*, const cSerializable*, uint8_t, uint8_t) {
    return ERR_NOT_SUPPORTED;
  }
  // The result depends on the target's table. A process_msg_t takes the session part when `strict`
  // is 0, whereas a target using a table from this template answers ERR_NOT_SUPPORTED.
  static HostError CopyTo(const cSerializable* self, cSerializable* target, uint8_t strict) {
    if (target == nullptr) {
      return ERR_BAD_POINTER;
    }
    return target->ops->Assign(target, self, strict, 0);
  }
  static uint32_t GetRecordSize(const cSerializable*) {
    // Taken from the struct, so it follows the pointer width of the build.
    return static_cast<uint32_t>(sizeof(Record));
  }
  static uint32_t AnswerZero(const cSerializable*) { return 0; }
  static void DoNothing(cSerializable*) {}
  static HostError Reset(cSerializable*) { return ERR_NOT_SUPPORTED; }

  // Order is the interface: the host calls by position, so Reset must stay at index 7, between the
  // empty slots 6 and 8.
  static constexpr cSerializableOps kTable = {
      &GetSerialId, &IsBasedOn, &Assign,    &CopyTo,    &GetRecordSize, &AnswerZero,
      &DoNothing,   &Reset,     &DoNothing, &DoNothing, &AnswerZero,    &AnswerZero,
  };
};

// The session part without the strings, which stay empty in every record
// this monitor builds.
void CopySessionWords(session_t* target, const session_t& source) {
  // The target must already be blank, because its strings are left as found here.
  target->formatTag = source.formatTag;
  target->handlerContext = source.handlerContext;
  target->sessionLock = source.sessionLock;
  target->formatLevel = source.formatLevel;
  target->value1 = source.value1;
  target->clientProcessId = source.clientProcessId;
  target->value3 = source.value3;
  target->value4 = source.value4;
  target->value5 = source.value5;
  target->value6 = source.value6;
  target->value7 = source.value7;
}

}  // namespace

const cSerializableOps* SessionRecordOps() { return &RecordOps<session_t, SER_SESSION>::kTable; }
const cSerializableOps* DetectRequestOps() {
  return &RecordOps<detect_request_t, SER_DETECT_REQUEST>::kTable;
}
const cSerializableOps* ProcessRequestOps() {
  return &RecordOps<process_request_t, SER_PROCESS_REQUEST>::kTable;
}
const cSerializableOps* PseudoStopRequestOps() {
  return &RecordOps<pseudo_stop_request_t, SER_PSEUDO_STOP_REQUEST>::kTable;
}

// The blank assignment clears ops as well, so the table has to be installed after it.
void InitSessionRecord(session_t* record, uintptr_t* handlerContext, HostObject* sessionLock,
                       uint32_t clientProcessId) {
  *record = session_t{};
  record->ops = SessionRecordOps();
  record->baseTag = 1;
  record->formatTag = kRecordFormatTag;
  record->formatLevel = kRecordFormatLevel;
  record->handlerContext = handlerContext;
  record->sessionLock = sessionLock;
  record->clientProcessId = clientProcessId;
}

// The table and tag are set here because CopySessionWords does not carry them over; with the
// session's table the request would present itself as a plain session. The caller adds the chunk
// and out references afterwards.
void InitDetectRequest(detect_request_t* request, const session_t& session) {
  *request = detect_request_t{};
  request->ops = DetectRequestOps();
  request->baseTag = 1;
  CopySessionWords(request, session);
}

void InitProcessRequest(process_request_t* request, const session_t& session) {
  *request = process_request_t{};
  request->ops = ProcessRequestOps();
  request->baseTag = 1;
  CopySessionWords(request, session);
}

void InitPseudoStopRequest(pseudo_stop_request_t* request, const session_t& session) {
  *request = pseudo_stop_request_t{};
  request->ops = PseudoStopRequestOps();
  request->baseTag = 1;
  CopySessionWords(request, session);
}

}  // namespace monitor
