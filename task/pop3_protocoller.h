// The POP3 protocol handler task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_object.h"
#include "host/traffic_records.h"

namespace pop3 {

class CMailSessionProcessor;  // NOLINT(cppcoreguidelines-virtual-class-destructor)

// The task's methods, reached by position through the external method table
// handed over at registration. This is word 0 of the task object.
class iTask {
 public:
  virtual HostError Method0(uint32_t argument) = 0;    // 0: answers 0
  virtual HostError Method1(uint32_t argument) = 0;    // 1: answers 0
  virtual HostError Method2(uint32_t argument) = 0;    // 2: ERR_NOT_IMPLEMENTED
  virtual HostError SetState(uint32_t requested) = 0;  // 3
  virtual HostError Method4(uint32_t argument) = 0;    // 4: answers 0

 protected:
  // Task objects are never destroyed through this interface: the host frees
  // their memory.
  ~iTask() = default;
};

// Word 1 of every host object: its system interface, written by the host
// after construction.
struct iObj {
  const HostSystemInterface* system;
};

class cTask : public iTask, public iObj {
 protected:
  cTask() {}  // leaves iObj alone: that word belongs to the host
  ~cTask() = default;
};

// Follows the task states the host asks for, keeps one session processor per
// session of the traffic monitor and mirrors the traffic monitor's state.
//
// The object lives in memory the host allocates (two header words, then
// kInstanceSize bytes of instance data) and is constructed there in place by
// OnConstruct; the host fills taskManager through the property table before
// OnInitDone and frees the memory after OnPreClose without running a
// destructor, so the task owns nothing that needs one. The processors it
// creates are owned through the sessions' handler-context words and are
// destroyed when their sessions close or pseudo-stop.
class CPOP3Protocoller final : public cTask {  // NOLINT(cppcoreguidelines-virtual-class-destructor)
 public:
  // Instance data registered with the host.
  static constexpr uint32_t kInstanceSize = 88;

  // Internal methods (positions 1, 3, 5 and 10 of the internal table).
  // With a non-zero flag and a non-null object, constructs the task in
  // place; no data field and no header word but the dispatch word is set.
  static HostError OnConstruct(HostObject* object, uint32_t flag);
  static HostError OnInitDone(HostObject* task);
  static HostError OnPreClose(HostObject* task);
  static HostError MsgReceive(HostObject* task, uint32_t msgClass, uint32_t msgId,
                              HostObject* context, HostObject* unused1, HostObject* unused2,
                              void* buffer);

  static CPOP3Protocoller* FromObject(HostObject* task) {
    return reinterpret_cast<CPOP3Protocoller*>(task);
  }
  HostObject* AsObject() { return reinterpret_cast<HostObject*>(this); }

  // iTask
  HostError Method0(uint32_t argument) override;
  HostError Method1(uint32_t argument) override;
  HostError Method2(uint32_t argument) override;
  HostError SetState(uint32_t requested) override;
  HostError Method4(uint32_t argument) override;

  // Instance fields, in this order at the start of the instance data
  // (offsets 0, 4, 8 and 12 on 32-bit builds).
  uint32_t state;                 // TASK_STATE_*, or a state adopted from the traffic monitor
  HostObject* taskManager;        // filled by the host; not owned
  HostObject* trafficMonitor;     // the linked "TrafficMonitor" service, or null
  volatile int32_t sessionCount;  // sessions with a processor; interlocked only

 private:
  CPOP3Protocoller() {}  // sets no field
  ~CPOP3Protocoller() = default;

  uint32_t CurrentState() const;
  void StoreState(uint32_t value);
  HostObject* TrafficMonitor() const;
  void StoreTrafficMonitor(HostObject* service);
  int32_t SessionCount() const;

  void BroadcastState(uint32_t value);
  void ProcessStopRequest();
  HostError HandleTrafficMessage(uint32_t msgId, void* buffer, HostObject* context);
  HostError OnSessionCreated(TrafficProtocoller::session_t* session, HostObject* context);
  HostError OnSessionClosed(TrafficProtocoller::session_t* session);
  HostError OnPseudoStop(TrafficProtocoller::pseudo_stop_request_t* request);
  HostError OnDetect(TrafficProtocoller::detect_request_t* request);
  HostError OnProcess(TrafficProtocoller::process_request_t* request);
  void MirrorTrafficMonitorState(uint32_t msgId, HostObject* context);
  // Stops and destroys the session's processor, if any; answers whether
  // there was one. REQUIRES: the session lock is held exclusively.
  bool DestroyProcessor(TrafficProtocoller::session_t* session, int32_t* remaining);
  bool ClaimedByThisTask(HostObject* const* claimer);
};

// Offsets of the instance fields, counted from the start of the instance
// data (after the two header words).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
inline constexpr size_t kTaskHeaderSize = 2 * sizeof(void*);
inline constexpr size_t kTaskStateOffset = offsetof(CPOP3Protocoller, state) - kTaskHeaderSize;
inline constexpr size_t kTaskManagerOffset =
    offsetof(CPOP3Protocoller, taskManager) - kTaskHeaderSize;
inline constexpr size_t kTrafficMonitorOffset =
    offsetof(CPOP3Protocoller, trafficMonitor) - kTaskHeaderSize;
inline constexpr size_t kSessionCountOffset =
    offsetof(CPOP3Protocoller, sessionCount) - kTaskHeaderSize;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static_assert(sizeof(CPOP3Protocoller) - kTaskHeaderSize <= CPOP3Protocoller::kInstanceSize);
#if UINTPTR_MAX == 0xffffffffu
static_assert(kTaskStateOffset == 0);
static_assert(kTaskManagerOffset == 4);
static_assert(kTrafficMonitorOffset == 8);
static_assert(kSessionCountOffset == 12);
#endif

}  // namespace pop3
