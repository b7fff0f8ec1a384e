// Operation tables, construction and destruction of the records the plug-in
// builds itself: process_msg_t and cMCProcessParams.

#include "host/traffic_records.h"

#include "host/plugin_root.h"

namespace TrafficProtocoller {
namespace {

// Byte sizes the host expects; on 64-bit builds the records are larger and
// report their real size.
#if UINTPTR_MAX == 0xffffffffu
constexpr uint32_t kProcessMsgSize = 100;
constexpr uint32_t kMcProcessParamsSize = 32;
#else
constexpr uint32_t kProcessMsgSize = sizeof(process_msg_t);
constexpr uint32_t kMcProcessParamsSize = sizeof(cMCProcessParams);
#endif

// Reset, shared by both tables: the host's descriptor for the record's kind
// releases and re-initialises the fields; the header stays ours.
HostError ResetThroughDescriptor(cSerializable* self) {
  HostObject* const root = host::PluginRoot();
  if (root == nullptr) {
    return ERR_UNEXPECTED;
  }
  const HostSerialDescriptor* descriptor = nullptr;
  const HostError found = host::FindSerialDescriptor(root, &descriptor, self->GetSerialId());
  // The descriptor is tested rather than `found`, because it is what gets called next. A failed
  // lookup passes its own code on; a lookup that leaves null without a failing code becomes
  // ERR_NOT_FOUND.
  if (descriptor == nullptr) {
    return HostFailed(found) ? found : ERR_NOT_FOUND;
  }
  // Saved first, since both descriptor calls receive the whole record and may rewrite its header.
  // They are put back even when InitFields fails, so the record keeps dispatching through the same
  // table whatever code is returned.
  const cSerializableOps* const ops = self->ops;
  const uint32_t baseTag = self->baseTag;
  descriptor->ReleaseFields(self);
  const HostError code = descriptor->InitFields(self, 0);
  self->ops = ops;
  self->baseTag = baseTag;
  return code;
}

uint32_t AnswerZero(const cSerializable*) { return 0; }
void DoNothing(cSerializable*) {}

// The target's own Assign does the work, so the target's kind decides what it accepts from `self`.
// The final 0 is testOnly: the copy is really attempted.
HostError CopyThroughTargetAssign(const cSerializable* self, cSerializable* target,
                                  uint8_t strict) {
  if (target == nullptr) {
    return ERR_BAD_POINTER;
  }
  return target->ops->Assign(target, self, strict, 0);
}

// process_msg_t

uint32_t ProcessMsgSerialId(const cSerializable*) { return SER_PROCESS_MSG; }

// SER_SESSION is accepted because the record begins with a session_t, so session code may cast it.
// A request id such as SER_DETECT_REQUEST gets 0.
int32_t ProcessMsgIsBasedOn(const cSerializable*, uint32_t id) {
  return id == SER_PROCESS_MSG || id == SER_SESSION || id == SER_ANY ? 1 : 0;
}

// Chooses by the source's kind, the closest first. A processing message is copied whole, strict or
// not; another session record gives its session part, and only when `strict` is 0. With `testOnly`
// set, an acceptable source answers ERR_OK before anything is written; that answer covers the
// kind, not whether memory for the strings can be had.
HostError ProcessMsgAssign(cSerializable* self, const cSerializable* source, uint8_t strict,
                           uint8_t testOnly) {
  if (source == nullptr) {
    return ERR_BAD_POINTER;
  }
  auto* const target = static_cast<process_msg_t*>(self);
  if (source->IsBasedOn(SER_PROCESS_MSG)) {
    if (testOnly != 0) {
      return ERR_OK;
    }
    const auto* const from = static_cast<const process_msg_t*>(source);
    // The only step of this branch that can fail, so it runs before direction, status and data
    // change.
    const HostError code = CopySessionPart(*target, *from);
    if (HostFailed(code)) {
      return code;
    }
    target->direction = from->direction;
    target->status = from->status;
    target->data = from->data;
    return ERR_OK;
  }
  if (strict != 0) {
    return ERR_NOT_SUPPORTED;
  }
  if (source->IsBasedOn(SER_SESSION)) {
    if (testOnly != 0) {
      return ERR_OK;
    }
    // direction, status and data keep their old values, since a plain session record has none to
    // give.
    return CopySessionPart(*target, *static_cast<const session_t*>(source));
  }
  return ERR_TYPE_MISMATCH;
}

uint32_t ProcessMsgRecordSize(const cSerializable*) { return kProcessMsgSize; }

constexpr cSerializableOps kProcessMsgOps = {
    ProcessMsgSerialId,
    ProcessMsgIsBasedOn,
    ProcessMsgAssign,
    CopyThroughTargetAssign,
    ProcessMsgRecordSize,
    AnswerZero,
    DoNothing,
    ResetThroughDescriptor,
    DoNothing,
    DoNothing,
    AnswerZero,
    AnswerZero,
};

// cMCProcessParams

uint32_t McParamsSerialId(const cSerializable*) { return SER_MC_PROCESS_PARAMS; }

int32_t McParamsIsBasedOn(const cSerializable*, uint32_t id) {
  return id == SER_MC_PROCESS_PARAMS || id == SER_ANY ? 1 : 0;
}

// Strict and loose mode accept the same sources and differ only in how they refuse: for a session
// record, `strict` 1 answers ERR_NOT_SUPPORTED and `strict` 0 answers ERR_TYPE_MISMATCH.
HostError McParamsAssign(cSerializable* self, const cSerializable* source, uint8_t strict,
                         uint8_t testOnly) {
  if (source == nullptr) {
    return ERR_BAD_POINTER;
  }
  if (!source->IsBasedOn(SER_MC_PROCESS_PARAMS)) {
    return strict != 0 ? ERR_NOT_SUPPORTED : ERR_TYPE_MISMATCH;
  }
  if (testOnly != 0) {
    return ERR_OK;
  }
  auto* const target = static_cast<cMCProcessParams*>(self);
  const auto* const from = static_cast<const cMCProcessParams*>(source);
  if (target != from) {
    // The text first: when it cannot be copied nothing else changes.
    if (HostFailed(target->text.AssignRange(from->text, 0, HostString::kWhole))) {
      return ERR_NO_MEMORY;
    }
    target->value1 = from->value1;
    target->value2 = from->value2;
    target->value3 = from->value3;
  }
  return ERR_OK;
}

uint32_t McParamsRecordSize(const cSerializable*) { return kMcProcessParamsSize; }

constexpr cSerializableOps kMcParamsOps = {
    McParamsSerialId,   McParamsIsBasedOn, McParamsAssign, CopyThroughTargetAssign,
    McParamsRecordSize, AnswerZero,        DoNothing,      ResetThroughDescriptor,
    DoNothing,          DoNothing,         AnswerZero,     AnswerZero,
};

}  // namespace

// Call this only while the strings hold no storage: their pointers are overwritten, so a block
// still held would be lost.
void InitSessionPart(session_t& s) {
  s.baseTag = 1;
  s.formatTag = 3;
  s.handlerContext = nullptr;
  s.sessionLock = nullptr;
  s.formatLevel = 0;
  s.text1 = HostString{nullptr, 0, 0};
  s.value1 = 0;
  s.clientProcessId = 0;
  s.value3 = 0;
  s.value4 = 0;
  s.value5 = 0;
  s.text2 = HostString{nullptr, 0, 0};
  s.value6 = 0;
  s.text3 = HostString{nullptr, 0, 0};
  s.value7 = 0;
}

void InitMcParams(cMCProcessParams& params) {
  params.baseTag = 1;
  params.value1 = -1;
  params.value2 = 0;
  params.text = HostString{nullptr, 0, 0};
  params.value3 = 0;
}

HostError CopySessionPart(session_t& target, const session_t& source) {
  // A record copied onto itself ends here, so no string is assigned from its own storage.
  if (&target == &source) {
    return ERR_OK;
  }
  // Storage for all three strings first, so that a failure leaves the target
  // as it was; the copies below then cannot fail.
  if (HostFailed(target.text1.Reserve(source.text1.length)) ||
      HostFailed(target.text2.Reserve(source.text2.length)) ||
      HostFailed(target.text3.Reserve(source.text3.length))) {
    return ERR_NO_MEMORY;
  }
  if (HostFailed(target.text1.AssignRange(source.text1, 0, HostString::kWhole)) ||
      HostFailed(target.text2.AssignRange(source.text2, 0, HostString::kWhole)) ||
      HostFailed(target.text3.AssignRange(source.text3, 0, HostString::kWhole))) {
    return ERR_NO_MEMORY;
  }
  // ops and baseTag are not copied. With the source's table, a process_msg_t filled from a detect
  // request would answer to the request's serial id and report its size.
  target.formatTag = source.formatTag;
  target.handlerContext = source.handlerContext;
  target.sessionLock = source.sessionLock;
  target.formatLevel = source.formatLevel;
  target.value1 = source.value1;
  target.clientProcessId = source.clientProcessId;
  target.value3 = source.value3;
  target.value4 = source.value4;
  target.value5 = source.value5;
  target.value6 = source.value6;
  target.value7 = source.value7;
  return ERR_OK;
}

void FillProcessMessage(process_msg_t& message, const session_t* session, int32_t direction,
                        uint32_t status, HostObject* data) {
  // The kind is tested before the record is read as a session; one that passes neither test is
  // treated like null and leaves the message's session part alone.
  if (session != nullptr &&
      (session->IsBasedOn(SER_PROCESS_MSG) || session->IsBasedOn(SER_SESSION))) {
    CopySessionPart(message, *session);
  }
  message.direction = direction;
  message.status = status;
  message.data = data;
}

process_msg_t::process_msg_t() : session_t{}, direction(0), status(0), data(nullptr) {
  ops = &kProcessMsgOps;
  InitSessionPart(*this);
}

// HostString has no destructor, so the record must give the storage back itself, here in reverse
// order of declaration.
process_msg_t::~process_msg_t() {
  text3.Release();
  text2.Release();
  text1.Release();
}

// The base initialiser sets only the table and the tag. InitMcParams must follow, because the
// other fields have no initialisers and the destructor would otherwise release an indeterminate
// text pointer.
cMCProcessParams::cMCProcessParams() : cSerializable{&kMcParamsOps, 1} { InitMcParams(*this); }

cMCProcessParams::~cMCProcessParams() { text.Release(); }

}  // namespace TrafficProtocoller
