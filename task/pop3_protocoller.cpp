#include "task/pop3_protocoller.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <new>

#include "host/trace.h"
#include "platform/platform.h"
#include "session/pop3_session_processor.h"
#include "task/session_lock_scope.h"
#include "task/stop_clock.h"

namespace pop3 {

namespace {

using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::kPop3HandlerContextWord;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;
using TrafficProtocoller::session_t;

constexpr char kTrafficMonitorService[] = "TrafficMonitor";
constexpr uint32_t kStopPollMs = 10;
constexpr uint32_t kStatusNotTaken = 0xffffffffu;
constexpr uint32_t kExtraOutValue = 2;
constexpr uint32_t kTrafficHandlerFlags = 1;
constexpr uint32_t kStateHandlerFlags = 0;
constexpr uint32_t kMinFormatLevel = 2;
constexpr uint32_t kFormatTag = 3;

// A traffic record the task handles: of the expected kind, with the format
// it understands and the handler-context words it keeps its processor in.
session_t* RecordOfFormat(void* buffer, uint32_t serialId) {
  if (!IsRecordOfKind(buffer, serialId)) {
    return nullptr;
  }
  auto* const session = static_cast<session_t*>(static_cast<cSerializable*>(buffer));
  if (session->formatTag != kFormatTag || session->formatLevel < kMinFormatLevel) {
    return nullptr;
  }
  return session;
}

session_t* AcceptedRecord(void* buffer, uint32_t serialId) {
  session_t* const session = RecordOfFormat(buffer, serialId);
  return session != nullptr && session->handlerContext != nullptr ? session : nullptr;
}

// A process request whose session has no handler context words cannot have
// been claimed by this task: it is not taken, as for any other session.
void RefuseProcessWithoutContext(void* buffer) {
  session_t* const session = RecordOfFormat(buffer, SER_PROCESS_REQUEST);
  if (session == nullptr) {
    return;
  }
  auto* const request = static_cast<process_request_t*>(session);
  if (request->statusOut != nullptr) {
    *request->statusOut = kStatusNotTaken;
  }
}

// Guards every read and write of a session's processor word, so that a
// thread that finds a processor there holds a reference before the word can
// be cleared and the processor closed. Held for a few instructions only.
platform::CriticalSection& ProcessorWordLock() {
  static platform::CriticalSection lock;
  return lock;
}

CMailSessionProcessor* ProcessorOf(const session_t* session) {
  // The handler-context word is an integer by the record's layout.
  return reinterpret_cast<CMailSessionProcessor*>(  // NOLINT(performance-no-int-to-ptr)
      session->handlerContext[kPop3HandlerContextWord]);
}

void SetProcessor(session_t* session, CMailSessionProcessor* processor) {
  session->handlerContext[kPop3HandlerContextWord] = reinterpret_cast<uintptr_t>(processor);
}

// A reference to the session's processor for the length of a request, or
// none. The request's session lock normally keeps the processor from being
// closed meanwhile; when that lock could not be taken, the reference keeps
// it alive all the same.
class ProcessorReference {
 public:
  explicit ProcessorReference(const session_t* session) {
    platform::CriticalSectionLock hold(&ProcessorWordLock());
    processor_ = ProcessorOf(session);
    if (processor_ != nullptr) {
      processor_->AddRef();
    }
  }
  ~ProcessorReference() {
    if (processor_ != nullptr) {
      processor_->Release();
    }
  }
  ProcessorReference(const ProcessorReference&) = delete;
  ProcessorReference& operator=(const ProcessorReference&) = delete;

  CMailSessionProcessor* get() const { return processor_; }

 private:
  CMailSessionProcessor* processor_ = nullptr;
};

}  // namespace

// Field access. `state` and `trafficMonitor` are plain words shared between
// the threads that call SetState and those that deliver messages; atomic_ref
// keeps their layout plain while making each access whole.

uint32_t CPOP3Protocoller::CurrentState() const {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(state)).load(std::memory_order_relaxed);
}

void CPOP3Protocoller::StoreState(uint32_t value) {
  std::atomic_ref<uint32_t>(state).store(value, std::memory_order_relaxed);
}

HostObject* CPOP3Protocoller::TrafficMonitor() const {
  return std::atomic_ref<HostObject*>(const_cast<HostObject*&>(trafficMonitor))
      .load(std::memory_order_acquire);
}

void CPOP3Protocoller::StoreTrafficMonitor(HostObject* service) {
  std::atomic_ref<HostObject*>(trafficMonitor).store(service, std::memory_order_release);
}

int32_t CPOP3Protocoller::SessionCount() const { return platform::InterlockedRead(&sessionCount); }

// Internal methods

HostError CPOP3Protocoller::OnConstruct(HostObject* object, uint32_t flag) {
  if (flag != 0 && object != nullptr) {
    // Default-initialisation: only the dispatch word is written.
    new (static_cast<void*>(object)) CPOP3Protocoller;
  }
  return ERR_OK;
}

HostError CPOP3Protocoller::OnInitDone(HostObject* task) {
  if (task == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  CPOP3Protocoller* const self = FromObject(task);
  platform::InterlockedExchange(&self->sessionCount, 0);
  self->StoreTrafficMonitor(nullptr);
  // The construction leaves the state word as the host's memory had it; it
  // must not read as running before the first SetState.
  self->StoreState(TASK_STATE_STOPPED);
  return host::RegisterMessageHandler(task, MSGCLS_TRAFFIC_PROTOCOLLER, kTrafficHandlerFlags,
                                      self->taskManager, 0);
}

HostError CPOP3Protocoller::OnPreClose(HostObject* task) {
  if (task == nullptr) {
    return ERR_OK;
  }
  CPOP3Protocoller* const self = FromObject(task);
  if (self->taskManager != nullptr) {
    host::UnregisterMessageHandler(task, MSGCLS_TRAFFIC_PROTOCOLLER, self->taskManager);
  }
  HostObject* const service = self->TrafficMonitor();
  if (service != nullptr && self->taskManager != nullptr &&
      HostSucceeded(host::CheckObject(task, service))) {
    host::ReleaseService(self->taskManager, service);
    self->StoreTrafficMonitor(nullptr);
  }
  return ERR_OK;
}

HostError CPOP3Protocoller::MsgReceive(HostObject* task, uint32_t msgClass, uint32_t msgId,
                                       HostObject* context, HostObject* /*unused1*/,
                                       HostObject* /*unused2*/, void* buffer) {
  if (task == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  CPOP3Protocoller* const self = FromObject(task);
  HostError result = ERR_OK;
  if (msgClass == MSGCLS_TRAFFIC_PROTOCOLLER) {
    // Nothing the processors throw may leave the plug-in; the session lock
    // is released by its scope on the way out.
    try {
      result = self->HandleTrafficMessage(msgId, buffer, context);
    } catch (const std::exception& e) {
      host::Trace(task, host::kTraceError, "POP3::MsgReceive exception: %s", e.what());
      return ERR_BAD_PARAMETER;
    } catch (...) {
      host::Trace(task, host::kTraceError, "POP3::MsgReceive exception: %s", "unknown exception");
      return ERR_BAD_PARAMETER;
    }
  }
  if (msgClass == MSGCLS_TASK_STATE) {
    self->MirrorTrafficMonitorState(msgId, context);
  }
  return result;
}

// iTask

HostError CPOP3Protocoller::Method0(uint32_t) { return ERR_OK; }
HostError CPOP3Protocoller::Method1(uint32_t) { return ERR_OK; }
HostError CPOP3Protocoller::Method2(uint32_t) { return ERR_NOT_IMPLEMENTED; }
HostError CPOP3Protocoller::Method4(uint32_t) { return ERR_OK; }

HostError CPOP3Protocoller::SetState(uint32_t requested) {
  HostObject* const task = AsObject();
  StoreState(TASK_STATE_FAILED);
  HostError result = ERR_OK;
  switch (requested) {
    case TASK_REQUEST_RUN: {
      if (TrafficMonitor() == nullptr) {
        if (taskManager == nullptr) {
          result = ERR_UNEXPECTED;
          break;
        }
        HostObject* service = nullptr;
        result = host::GetService(taskManager, task, kTrafficMonitorService, &service);
        if (HostSucceeded(result) && service == nullptr) {
          result = ERR_NOT_FOUND;
        }
        if (HostFailed(result)) {
          break;
        }
        StoreTrafficMonitor(service);
      }
      // Registered on every run request, also when the service was linked.
      host::RegisterMessageHandler(task, MSGCLS_TASK_STATE, kStateHandlerFlags, taskManager,
                                   PID_TRAFFIC_MONITOR);
      StoreState(TASK_STATE_RUNNING);
      break;
    }
    case TASK_REQUEST_PAUSE:
      StoreState(TASK_STATE_PAUSED);
      break;
    case TASK_REQUEST_STOP:
      ProcessStopRequest();
      break;
    default:
      StoreState(TASK_STATE_STOPPED);
      break;
  }
  BroadcastState(CurrentState());
  return result;
}

void CPOP3Protocoller::BroadcastState(uint32_t value) {
  host::SendMessage(AsObject(), MSGCLS_TASK_STATE, value, nullptr, nullptr, MSG_BUFFER_NONE);
}

void CPOP3Protocoller::ProcessStopRequest() {
  HostObject* const task = AsObject();
  host::Trace(task, host::kTraceLifecycle, "pop3\tProcessing stop request...");
  StoreState(TASK_STATE_STOPPED);
  host::Trace(task, host::kTraceLifecycle, "pop3\tReleasing trafmon");
  HostObject* const service = TrafficMonitor();
  if (service != nullptr) {
    if (taskManager != nullptr && HostSucceeded(host::CheckObject(task, service))) {
      host::UnregisterMessageHandler(task, MSGCLS_TASK_STATE, taskManager);
      host::ReleaseService(taskManager, service);
    }
    // A service that is no longer live is forgotten too, so that the next
    // run links a live one instead of keeping a stale handle.
    StoreTrafficMonitor(nullptr);
  }
  host::Trace(task, host::kTraceLifecycle, "pop3\tSending pseudo stop");
  const HostError sent = host::SendMessage(task, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_PSEUDO_STOP_ALL,
                                           nullptr, nullptr, MSG_BUFFER_NONE);
  if (sent == 1) {
    host::Trace(task, host::kTraceLifecycle, "pop3\tWaiting sessions (if any)");
    std::time_t last = 0;
    for (int32_t count = SessionCount(); count != 0; count = SessionCount()) {
      const std::time_t now = StopClockNow();
      if (now != last) {
        host::Trace(task, host::kTraceLifecycle, "pop3\tStill %d sessions to wait...", count);
        last = now;
      }
      platform::Sleep(kStopPollMs);
    }
  }
  host::Trace(task, host::kTraceLifecycle, "pop3\tStop request processed");
}

// Traffic messages

HostError CPOP3Protocoller::HandleTrafficMessage(uint32_t msgId, void* buffer,
                                                 HostObject* context) {
  switch (msgId) {
    case MSG_SESSION_CREATED:
      if (session_t* const session = AcceptedRecord(buffer, SER_SESSION)) {
        return OnSessionCreated(session, context);
      }
      return ERR_OK;
    case MSG_SESSION_CLOSED:
      if (session_t* const session = AcceptedRecord(buffer, SER_SESSION)) {
        return OnSessionClosed(session);
      }
      return ERR_OK;
    case MSG_SESSION_PSEUDO_STOP:
      if (session_t* const session = AcceptedRecord(buffer, SER_PSEUDO_STOP_REQUEST)) {
        return OnPseudoStop(static_cast<pseudo_stop_request_t*>(session));
      }
      return ERR_OK;
    case MSG_DETECT:
      if (session_t* const session = AcceptedRecord(buffer, SER_DETECT_REQUEST)) {
        return OnDetect(static_cast<detect_request_t*>(session));
      }
      return ERR_OK;
    case MSG_PROCESS:
      if (session_t* const session = AcceptedRecord(buffer, SER_PROCESS_REQUEST)) {
        return OnProcess(static_cast<process_request_t*>(session));
      }
      RefuseProcessWithoutContext(buffer);
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

HostError CPOP3Protocoller::OnSessionCreated(session_t* session, HostObject* context) {
  // A session that already has a processor keeps it: a second one would be
  // leaked and counted twice, and the stop wait would never end.
  if (CurrentState() != TASK_STATE_RUNNING || ProcessorOf(session) != nullptr) {
    return ERR_OK;
  }
  HostObject* const task = AsObject();
  // Owned by the session's context word from here until the session closes.
  CPOP3SessionProcessor* const processor = new (std::nothrow) CPOP3SessionProcessor();
  if (processor == nullptr) {
    throw std::bad_alloc();
  }
  const SessionProcessorParams params{task, session, context};
  const HostError code = processor->Init(&params);
  if (HostFailed(code)) {
    processor->Release();
    return code;
  }
  const int32_t count = platform::InterlockedIncrement(&sessionCount);
  host::Trace(task, host::kTraceLifecycle, "pop3\tSession created (session count is %d)", count);
  {
    platform::CriticalSectionLock hold(&ProcessorWordLock());
    SetProcessor(session, processor);
    // A stop stores its state before its pseudo stops take processors out
    // under this lock: either one of them finds this processor, or the
    // state read here shows the stop.
    if (CurrentState() == TASK_STATE_RUNNING) {
      return code;
    }
  }
  // A stop began since the check above, and its pseudo stops may have
  // passed this session before it had a processor: the session would be
  // waited for until it closed by itself. It is refused instead.
  SessionLockScope lock(session->sessionLock, true);
  int32_t remaining = 0;
  if (DestroyProcessor(session, &remaining)) {
    host::Trace(task, host::kTraceLifecycle,
                "pop3\tSession refused: the task stops (session count is %d)", remaining);
  }
  return ERR_NOT_AVAILABLE;
}

bool CPOP3Protocoller::DestroyProcessor(session_t* session, int32_t* remaining) {
  CMailSessionProcessor* processor = nullptr;
  {
    platform::CriticalSectionLock hold(&ProcessorWordLock());
    processor = ProcessorOf(session);
    SetProcessor(session, nullptr);
  }
  if (processor == nullptr) {
    return false;
  }
  processor->Stop();
  // Its work ends here, while the session's objects still exist; a request
  // that still holds it finishes first, or finds it closed.
  processor->Close();
  processor->Release();
  *remaining = platform::InterlockedDecrement(&sessionCount);
  return true;
}

HostError CPOP3Protocoller::OnSessionClosed(session_t* session) {
  HostObject* const task = AsObject();
  SessionLockScope lock(session->sessionLock, true);
  int32_t remaining = 0;
  if (DestroyProcessor(session, &remaining)) {
    host::Trace(task, host::kTraceLifecycle, "pop3\tSession stopped (session count is %d)",
                remaining);
  } else {
    host::Trace(task, host::kTraceLifecycle, "pop3\tSession stopped (no processor)");
  }
  return ERR_OK;
}

bool CPOP3Protocoller::ClaimedByThisTask(HostObject* const* claimer) {
  return claimer != nullptr && *claimer == AsObject();
}

HostError CPOP3Protocoller::OnPseudoStop(pseudo_stop_request_t* request) {
  if (!ClaimedByThisTask(request->claimer)) {
    return ERR_OK;
  }
  HostObject* const task = AsObject();
  SessionLockScope lock(request->sessionLock, true);
  int32_t remaining = 0;
  if (DestroyProcessor(request, &remaining)) {
    host::Trace(task, host::kTraceLifecycle, "pop3\tSession pseudo stopped (session count is %d)",
                remaining);
  } else {
    host::Trace(task, host::kTraceLifecycle, "pop3\tSession pseudo stopped (no processor)");
  }
  return ERR_OK;
}

HostError CPOP3Protocoller::OnDetect(detect_request_t* request) {
  SessionLockScope lock(request->sessionLock, false);
  bool claimed = false;
  const ProcessorReference reference(request);
  if (CMailSessionProcessor* const processor = reference.get()) {
    const int32_t verdict = processor->Detect(request->side, request->data, request->length);
    if (request->verdictOut != nullptr) {
      *request->verdictOut = verdict;
    }
    if (request->claimerOut != nullptr) {
      *request->claimerOut = AsObject();
    }
    claimed = verdict == VERDICT_POP3 || verdict == VERDICT_POP3_RETRIEVING;
  }
  if (request->extraOut != nullptr) {
    *request->extraOut = kExtraOutValue;
  }
  return claimed ? 1 : ERR_OK;
}

HostError CPOP3Protocoller::OnProcess(process_request_t* request) {
  SessionLockScope lock(request->sessionLock, false);
  uint32_t status = kStatusNotTaken;
  HostError answer = ERR_OK;
  if (ClaimedByThisTask(request->claimer)) {
    const ProcessorReference reference(request);
    CMailSessionProcessor* const processor = reference.get();
    const HostError rc = processor != nullptr
                             ? processor->Process(request->side, request->data, request->length)
                             : ERR_OK;
    if (HostSucceeded(rc)) {
      status = PS_PROCESSING;
      answer = 1;
    }
  }
  if (request->statusOut != nullptr) {
    *request->statusOut = status;
  }
  return answer;
}

void CPOP3Protocoller::MirrorTrafficMonitorState(uint32_t msgId, HostObject* context) {
  if (TrafficMonitor() == nullptr || context == nullptr) {
    return;
  }
  if (host::GetDwordProperty(context, PROP_PLUGIN_ID) != PID_TRAFFIC_MONITOR ||
      msgId == CurrentState()) {
    return;
  }
  StoreState(msgId);
  BroadcastState(msgId);
}

}  // namespace pop3
