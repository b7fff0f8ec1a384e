/*
 * Drives one task with messages sent from a fake traffic monitor. The constructor creates the task
 * and installs two handlers: one records the state messages the task sends, the other answers its
 * stop-all message. Session helpers let Bind fill the common part of a record, add the request's
 * own fields and send it through SendTraffic. Results come back as the returned HostError and
 * through the caller's out pointers. CreateSession comes first, since it makes the lock that the
 * session's later records carry.
 */
#include "tests/task/task_fixture.h"

using namespace pop3;  // the plug-in under test

namespace task_test {

using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;

TaskTest::TaskTest() {
  // A failure is recorded without leaving the constructor, so task_ may still be null in the
  // destructor.
  EXPECT_EQ(host_.CreateTask(IID_TASK, PID_POP3_PROTOCOLLER, &task_), ERR_OK);
  monitor_ = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  observer_ = host_.NewObject(nullptr, 1);
  host_.AddHandler(observer_, MSGCLS_TASK_STATE, task_, 0,
                   [this](uint32_t, uint32_t msgId, HostObject* sender, HostObject*, void*,
                          int32_t) -> HostError {
                     if (sender == task_) {
                       // Broadcasts() reads the list under the same mutex, so a broadcast may
                       // arrive on another thread.
                       std::lock_guard<std::mutex> lock(mutex_);
                       broadcasts_.push_back(msgId);
                     }
                     return 0;
                   });
  host_.AddHandler(
      monitor_, MSGCLS_TRAFFIC_PROTOCOLLER, task_, 0,
      [this](uint32_t, uint32_t msgId, HostObject*, HostObject*, void*, int32_t) -> HostError {
        if (msgId != MSG_PSEUDO_STOP_ALL) {
          return 0;
        }
        // The hook runs before the answer is loaded, so a value it stores in stopAllAnswer_ is the
        // one returned.
        if (onStopAll_) {
          onStopAll_();
        }
        return stopAllAnswer_.load();
      });
}

TaskTest::~TaskTest() {
  // Closing here, before the members are destroyed, keeps the host, mutex and list alive for
  // handlers that run during the close.
  if (task_ != nullptr) {
    host::CloseObject(task_);
  }
}

void TaskTest::OfferTrafficMonitor() { host_.RegisterService("TrafficMonitor", monitor_); }

HostError TaskTest::SendTraffic(uint32_t msgId, void* record, HostObject* context) {
  return host::SendMessage(monitor_, MSGCLS_TRAFFIC_PROTOCOLLER, msgId, context, record,
                           record != nullptr ? MSG_BUFFER_RECORD : MSG_BUFFER_NONE);
}

HostError TaskTest::SendMonitorState(uint32_t state, HostObject* context) {
  return host::SendMessage(monitor_, MSGCLS_TASK_STATE, state, context, nullptr, MSG_BUFFER_NONE);
}

HostError TaskTest::CreateSession(FakeSession& session) {
  // A lock or target already set is kept, so a test can supply its own.
  if (session.lock == nullptr) {
    session.lock = host_.NewSessionLock();
  }
  if (session.target == nullptr) {
    session.target = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  }
  // Bind copies the lock pointer, so it must follow the lock's creation.
  Bind(session.record, SER_SESSION, session);
  return SendTraffic(MSG_SESSION_CREATED, &session.record, session.target);
}

HostError TaskTest::CloseSession(FakeSession& session) {
  TrafficProtocoller::session_t record{};
  Bind(record, SER_SESSION, session);
  return SendTraffic(MSG_SESSION_CLOSED, &record);
}

HostError TaskTest::PseudoStop(FakeSession& session, HostObject* claimer) {
  pseudo_stop_request_t request{};
  Bind(request, SER_PSEUDO_STOP_REQUEST, session);
  // The record takes the address of a pointer: a null claimer arrives as a valid address holding
  // null.
  HostObject* claimerWord = claimer;
  request.claimer = &claimerWord;
  return SendTraffic(MSG_SESSION_PSEUDO_STOP, &request);
}

HostError TaskTest::Detect(FakeSession& session, int32_t side, const std::string& data,
                           int32_t* verdict, HostObject** claimer, uint32_t* extra) {
  detect_request_t request{};
  Bind(request, SER_DETECT_REQUEST, session);
  request.side = side;
  // The bytes are not copied; an empty string gives length 0 with a non-null pointer.
  request.data = reinterpret_cast<const uint8_t*>(data.data());
  request.length = static_cast<uint32_t>(data.size());
  request.verdictOut = verdict;
  request.claimerOut = claimer;
  request.extraOut = extra;
  return SendTraffic(MSG_DETECT, &request);
}

HostError TaskTest::Process(FakeSession& session, int32_t side, const std::string& data,
                            HostObject* claimer, uint32_t* status) {
  process_request_t request{};
  Bind(request, SER_PROCESS_REQUEST, session);
  request.side = side;
  request.data = reinterpret_cast<const uint8_t*>(data.data());
  request.length = static_cast<uint32_t>(data.size());
  HostObject* claimerWord = claimer;
  request.claimer = &claimerWord;
  request.statusOut = status;
  return SendTraffic(MSG_PROCESS, &request);
}

std::vector<uint32_t> TaskTest::Broadcasts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broadcasts_;
}

std::vector<std::string> TaskTest::TaskLines(uint32_t level) {
  std::vector<std::string> lines;
  for (const framework::TraceLine& line : host_.Trace().Lines()) {
    // The level must match exactly: asking for 400 leaves out lines at 300 or 500.
    if (line.object == task_ && line.level == level) {
      lines.push_back(line.text);
    }
  }
  return lines;
}

}  // namespace task_test
