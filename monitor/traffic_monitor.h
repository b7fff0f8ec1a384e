// The "TrafficMonitor" service: owns the monitored sessions and offers every
// chunk of every session to the registered protocol handlers.
//
// Per session it keeps a session record (per-handler context words, a
// session lock, the client's process id) and a message target, a host object
// on which the handlers send what they want delivered. For each chunk it
// sends MSG_DETECT to every handler; once a handler has claimed the session,
// every chunk then goes to MSG_PROCESS with that claimer. Processing
// messages received on the target are written to the side they name.
//
// Claiming: in the dedicated mode (the default: every connection is of the
// handlers' protocol by configuration) the handler that examined the first
// chunk (the one that wrote itself to the detect request's claimer
// reference) claims the session at once, whatever its verdict; a session no
// handler examined is ended with an "-ERR" line to the client, and nothing
// of it is relayed. With MonitorOptions::relayUnclaimed (for an interception
// mode that sees all traffic) a handler claims by answering 1, and until
// then the monitor relays chunks to the other side untouched.
//
// Liveness: each session keeps a LivenessClock; the front end asks it how
// long it may wait for data (LivenessRemaining) and ends the session when
// LivenessExpired names a reason. Time inside Feed (a mail check runs
// there) does not count.
//
// Routing: the traffic messages go out on the service object, a child of the
// task manager, so handlers registered with the task manager as source
// receive them. Message targets live under a container object beneath the
// root, so what handlers send on a target reaches only the monitor and
// whatever is attached to TargetParent() (the mail checker).
//
// Policy where a handler lets a session down: a session that a handler
// claimed but whose chunk no handler took, a PS_FAILED notice, a failed
// session creation and a pseudo stop all end the session (both sides are
// closed) rather than let the traffic pass unchecked. From a PS_FAILED
// notice on, nothing the handler sends for the session is written to either
// side. A client that waits for a status line when its session ends so is
// told why, with an RFC 2449 response code (kUncheckedReply after a failure
// notice where a message's status line is due, kStoppingReply at a stop);
// one in the middle of an answer gets nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/log_level.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "monitor/liveness_clock.h"
#include "monitor/session_records.h"
#include "monitor/session_sink.h"

namespace framework {
class Host;
}

namespace monitor {

// The last line of a session that ends on a failure notice, where the
// client waits for a status line: the message (or listing) stays on the
// server, and the client may try again.
inline constexpr std::string_view kUncheckedReply =
    "-ERR [SYS/TEMP] the message could not be checked; it stays on the server\r\n";
// The last line of a session that ends because pop3guard stops, where the
// client waits for a status line.
inline constexpr std::string_view kStoppingReply = "-ERR [SYS/TEMP] pop3guard is stopping\r\n";

// Receives one log line with its level (no chunk contents, ever).
using LogFunction = framework::LogWriter;
using framework::LogLevel;

class TrafficMonitor;

struct MonitorOptions {
  // Relay chunks of a session no handler has claimed (see above). Off:
  // the dedicated mode.
  bool relayUnclaimed = false;
  // With relayUnclaimed: a chunk that no handler examined at all (none runs
  // that could recognise the traffic) ends the session as in the dedicated
  // mode, instead of passing unseen.
  bool relayOnlyExamined = false;
  // A session whose server leaves something unanswered this long ends
  // (zero: never).
  std::chrono::milliseconds serverReplyTimeout{60000};
  // A session where neither side sent anything this long ends (zero: never).
  std::chrono::milliseconds idleTimeout{600000};
  // Names of the settings behind the time-outs, for the log lines.
  std::string serverReplyTimeoutSetting;
  std::string idleTimeoutSetting;
};
// Finds the process of a session's client; runs at most once per session.
using ClientProcessLookup = std::function<uint32_t()>;

// Where a session's messages come from, for the quarantine's record; each
// value "" while not known.
struct SessionOrigin {
  std::string route;     // the route the front end serves it on
  std::string user;      // the last user name the client sent (USER)
  uint64_t session = 0;  // the session's number (0: no such session)
};

struct SessionCounters {
  uint64_t fromClient = 0;
  uint64_t fromServer = 0;
  uint64_t toClient = 0;
  uint64_t toServer = 0;
};

// What an open session is doing now, as far as the monitor sees it, for a
// listing of the live sessions.
enum class SessionActivity : uint8_t {
  kGreeting,    // the client has sent nothing yet
  kIdle,        // nothing held: waiting for the client or for an answer
  kReceiving,   // the handler holds part of a server answer (a body collected)
  kChecking,    // a mail check of the session's held answer runs
  kDelivering,  // a checked answer is being written to the client
};
const char* ActivityName(SessionActivity activity);

// One monitored connection. Made by TrafficMonitor::OpenSession and shared
// between the monitor and whoever drives it; the record, the lock and the
// target stay valid until the session has ended.
class MonitorSession {
 public:
  ~MonitorSession();
  MonitorSession(const MonitorSession&) = delete;
  MonitorSession& operator=(const MonitorSession&) = delete;

  uint64_t Id() const { return id_; }

  // Offers one chunk that came from `side` (SIDE_CLIENT or SIDE_SERVER).
  // Chunks of one session are handled one at a time, in call order. Answers
  // false once the session has ended (the chunk is then dropped).
  bool Feed(int32_t side, const uint8_t* data, size_t length);

  // Ends the session: MSG_SESSION_CLOSED to the handlers (which may still
  // deliver what they hold), then both sides closed and the target released.
  // Idempotent; `reason` goes into the log line.
  void Close(const std::string& reason);

  // How long the front end may wait for data before LivenessExpired must be
  // asked again (Duration::max() when no clock runs).
  LivenessClock::Duration LivenessRemaining() const;
  // Why the session must end now for want of an answer or of any traffic,
  // naming the setting; "" while it lives.
  std::string LivenessExpired() const;

  // Shuts both sides down at once, without waiting for a chunk in progress
  // (so that writes blocked on a slow peer return); the session then ends
  // with `reason` as soon as its feeding thread notices. For stopping. The
  // end line has `level` (kWarning: a limit cut the session off).
  void Abort(const std::string& reason, LogLevel level = LogLevel::kInfo);

  bool Ended() const;
  // Waits until the session has ended; false on time-out.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Why the session ended (empty while it runs).
  std::string EndReason() const;

  // The process of the session's client: looked up with the lookup given
  // to OpenSession on the first call (from the first mail check that needs
  // it, in the feeding thread), then kept. 0 when there is no lookup or it
  // finds nothing. The session record's clientProcessId keeps what
  // OpenSession was given: the keep-alive senders copy the record while a
  // check runs, so it is not written afterwards.
  uint32_t ClientProcess();

  // Set by the front end (from any thread), read by the checks.
  void SetRoute(std::string route);
  void SetClientUser(std::string user);
  SessionOrigin Origin() const;
  // The client's address as the front end names it ("ADDR:PORT"), for the
  // listing of live sessions; set once, before the first chunk.
  void SetClientAddress(std::string address);
  std::string ClientAddress() const;

  // A mail check of this session's answer begins or ends (the checker's
  // receiver tells, from the checking thread).
  void CheckBegan() { ++checks_; }
  void CheckEnded() { --checks_; }
  // What the session does now, and how long ago it was opened (any thread).
  SessionActivity Activity() const;
  std::chrono::steady_clock::duration Age() const {
    return std::chrono::steady_clock::now() - opened_;
  }

  // The handler that claimed the session, or null.
  HostObject* Claimer() const;
  HostObject* MessageTarget() const { return target_; }
  const TrafficProtocoller::session_t& Record() const { return record_; }
  SessionCounters Counters() const;

 private:
  friend class TrafficMonitor;
  MonitorSession(TrafficMonitor* owner, uint64_t id, std::shared_ptr<SessionSink> client,
                 std::shared_ptr<SessionSink> server, ClientProcessLookup lookup);

  // REQUIRES: feedMutex_ held (for the three below).
  // Null when the session goes on, else why it must end.
  const char* FeedPiece(int32_t side, const uint8_t* data, uint32_t length);
  // Feeds `data` piece by piece; false once the session ends.
  bool FeedPieces(int32_t side, const uint8_t* data, size_t length);
  void EndLocked(const std::string& reason);
  void PseudoStop(HostObject* task);
  // Handler of the processing messages sent on the target.
  HostError OnTargetMessage(uint32_t msgClass, uint32_t msgId, void* buffer);
  SessionSink* SinkFor(int32_t side) const;
  // Starts the answer clock unless it runs (takes clockMutex_).
  void ClockSentToServer();

  TrafficMonitor* const owner_;
  const uint64_t id_;
  const std::shared_ptr<SessionSink> client_;
  const std::shared_ptr<SessionSink> server_;

  HostObject* lock_ = nullptr;    // owned; closed when the session ends
  HostObject* target_ = nullptr;  // owned; closed when the session ends
  uintptr_t handlerContext_[kHandlerContextWords] = {};
  TrafficProtocoller::session_t record_{};

  // Serialises chunks, pseudo stop and end.
  std::mutex feedMutex_;
  bool ending_ = false;         // guarded by feedMutex_
  bool objectsClosed_ = false;  // guarded by feedMutex_

  mutable std::mutex stateMutex_;
  mutable std::condition_variable endedChanged_;
  bool ended_ = false;             // guarded by stateMutex_
  std::string endReason_;          // guarded by stateMutex_
  HostObject* claimer_ = nullptr;  // guarded by stateMutex_
  std::atomic<bool> failed_{false};

  mutable std::mutex clockMutex_;
  LivenessClock clock_;      // guarded by clockMutex_
  std::string abortReason_;  // guarded by clockMutex_
  // A limit (a time-out, the temporary space, a host operation that failed)
  // ended the session: its end line is a warning.
  mutable std::atomic<bool> limitReached_{false};
  std::mutex clientProcessMutex_;
  ClientProcessLookup clientProcessLookup_;  // guarded; cleared once it ran
  uint32_t clientProcess_ = 0;               // guarded by clientProcessMutex_
  mutable std::mutex originMutex_;
  SessionOrigin origin_;  // guarded by originMutex_

  // Server bytes the handler took and has not yet delivered to the client
  // (a status line not yet ended, a body being collected): while some are
  // held, the server's answer is unfinished and the answer clock runs.
  // Touched by the feeding thread only: Feed, and the deliveries made
  // within it (a keep-alive sender's lines come from other threads).
  uint64_t heldFromServer_ = 0;
  std::atomic<std::thread::id> feeder_{};

  std::atomic<uint64_t> fromClient_{0};
  std::atomic<uint64_t> fromServer_{0};
  std::atomic<uint64_t> toClient_{0};
  std::atomic<uint64_t> toServer_{0};

  // For Activity: heldFromServer_ > 0 as of the last Feed, checks running,
  // checked answers being written to the client.
  std::atomic<bool> holding_{false};
  std::atomic<int> checks_{0};
  std::atomic<int> delivering_{0};
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::string clientAddress_;  // guarded by originMutex_
};

class TrafficMonitor {
 public:
  // `host` must outlive the monitor. Makes the service object (plug-in id
  // PID_TRAFFIC_MONITOR) under the task manager, registers it as the service
  // "TrafficMonitor" and starts answering MSG_PSEUDO_STOP_ALL.
  // REQUIRES: every task that linked the service is closed, and every
  // front end feeding sessions is stopped, before the monitor is destroyed.
  explicit TrafficMonitor(framework::Host& host, LogFunction log = {}, MonitorOptions options = {});
  // Ends every open session and waits for pending stop work.
  ~TrafficMonitor();
  TrafficMonitor(const TrafficMonitor&) = delete;
  TrafficMonitor& operator=(const TrafficMonitor&) = delete;

  framework::Host& GetHost() const { return host_; }
  const MonitorOptions& Options() const { return options_; }
  // The service object; task-state broadcasts go out on it.
  HostObject* Object() const { return object_; }
  // Parent of every session's message target: attach the mail checker here.
  HostObject* TargetParent() const { return targetParent_; }

  // A new session writing to `client` and `server`, announced to the
  // handlers with MSG_SESSION_CREATED. Null when the host cannot make its
  // objects or a handler failed to take the session on (it is then ended).
  // `lookup`, when set, finds the client's process once a check asks for
  // it (ClientProcessOf).
  std::shared_ptr<MonitorSession> OpenSession(std::shared_ptr<SessionSink> client,
                                              std::shared_ptr<SessionSink> server,
                                              uint32_t clientProcessId,
                                              ClientProcessLookup lookup = {});

  // The client process of the open session whose message target is
  // `target` (MonitorSession::ClientProcess), 0 for any other object. For
  // the mail checker, when a message's MAILER_PID is 0.
  uint32_t ClientProcessOf(HostObject* target) const;
  // The origin of the open session whose message target is `target`
  // (MonitorSession::Origin), empty for any other object.
  SessionOrigin OriginOf(HostObject* target) const;
  // The open session whose message target is `target`, or null.
  std::shared_ptr<MonitorSession> SessionOf(HostObject* target) const;

  // The monitor's own task state, broadcast as MSGCLS_TASK_STATE on its
  // object with the object as context (the handlers mirror it).
  void BroadcastState(uint32_t state);
  uint32_t State() const { return state_.load(); }

  size_t OpenSessionCount() const;
  std::vector<std::shared_ptr<MonitorSession>> Sessions() const;

  // Number of MSG_PSEUDO_STOP_ALL requests whose sessions have all been
  // dealt with; waits until at least `count` are done. False on time-out.
  bool WaitStopWorkDone(uint64_t count, std::chrono::milliseconds timeout) const;

  void Log(const std::string& line) const { Log(LogLevel::kInfo, line); }
  void Log(LogLevel level, const std::string& line) const;

 private:
  friend class MonitorSession;

  HostError OnServiceMessage(uint32_t msgClass, uint32_t msgId, HostObject* sender);
  // Takes an ending session out of the tables: its target while the
  // target still exists, then the session itself.
  void ForgetTarget(HostObject* target);
  void Forget(uint64_t id);

  framework::Host& host_;
  const LogFunction log_;
  const MonitorOptions options_;
  HostObject* object_ = nullptr;        // owned
  HostObject* targetParent_ = nullptr;  // owned
  std::atomic<uint32_t> state_{TASK_STATE_RUNNING};

  // Held while a session is entered into the table and announced, so that a
  // stop request sees every session whose creation a handler accepted.
  std::mutex createMutex_;
  mutable std::mutex sessionsMutex_;
  std::map<uint64_t, std::shared_ptr<MonitorSession>> sessions_;
  // The same sessions by message target; guarded by sessionsMutex_.
  std::unordered_map<HostObject*, std::shared_ptr<MonitorSession>> byTarget_;
  uint64_t nextId_ = 1;  // guarded by createMutex_

  mutable std::mutex stopMutex_;
  mutable std::condition_variable stopDone_;
  std::vector<std::thread> stopThreads_;  // guarded by stopMutex_
  uint64_t stopRequestsDone_ = 0;         // guarded by stopMutex_
  bool closing_ = false;                  // guarded by stopMutex_
};

}  // namespace monitor
