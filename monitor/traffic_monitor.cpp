#include "monitor/traffic_monitor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "framework/host.h"
#include "framework/log_text.h"

namespace monitor {
namespace {

using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::process_msg_t;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;

// Chunks are described to handlers with a 32-bit length; longer ones are
// offered in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;
// Copying a processing message's IO to its side: the first block is read
// onto the stack (keep-alive lines, status lines and commands fit in it); a
// longer IO goes out in large blocks from a buffer of the delivering thread,
// kept for its next delivery.
constexpr uint32_t kFirstBlock = 16 * 1024;
constexpr uint32_t kLargeBlock = 256 * 1024;
static_assert(kLargeBlock > kFirstBlock, "the large block takes the first one and more");
// What handlers write through a process request's status reference when
// they do not take the chunk.
constexpr uint32_t kStatusNotTaken = 0xffffffffu;

// Told to the client of a session that no handler examined (dedicated mode).
constexpr char kUnclaimedReply[] = "-ERR pop3guard cannot check this session\r\n";

const char* SideName(int32_t side) { return side == SIDE_CLIENT ? "client" : "server"; }

using framework::DescribeDuration;
using framework::SettingSuffix;

// Resumes a session's liveness clock when a Feed returns, however it does.
class ResumeClockOnExit {
 public:
  ResumeClockOnExit(std::mutex* mutex, LivenessClock* clock) : mutex_(mutex), clock_(clock) {}
  ~ResumeClockOnExit() {
    std::lock_guard<std::mutex> lock(*mutex_);
    clock_->Resume(LivenessClock::Clock::now());
  }
  ResumeClockOnExit(const ResumeClockOnExit&) = delete;
  ResumeClockOnExit& operator=(const ResumeClockOnExit&) = delete;

 private:
  std::mutex* const mutex_;
  LivenessClock* const clock_;
};

// Counts one thing in progress for as long as it lives (null: nothing).
class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<int>* count) : count_(count) {
    if (count_ != nullptr) {
      ++*count_;
    }
  }
  ~ScopedCount() {
    if (count_ != nullptr) {
      --*count_;
    }
  }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  std::atomic<int>* const count_;
};

// The calling thread's large block (kLargeBlock bytes), made on first use
// and freed when the thread ends; null when it cannot be had.
uint8_t* LargeBlock() {
  thread_local std::unique_ptr<uint8_t[]> block;
  if (block == nullptr) {
    block.reset(new (std::nothrow) uint8_t[kLargeBlock]);
  }
  return block.get();
}

}  // namespace

const char* ActivityName(SessionActivity activity) {
  switch (activity) {
    case SessionActivity::kGreeting:
      return "greeting";
    case SessionActivity::kIdle:
      return "idle";
    case SessionActivity::kReceiving:
      return "receiving";
    case SessionActivity::kChecking:
      return "checking";
    case SessionActivity::kDelivering:
      break;
  }
  return "delivering";
}

// ---------------------------------------------------------------------------
// MonitorSession

MonitorSession::MonitorSession(TrafficMonitor* owner, uint64_t id,
                               std::shared_ptr<SessionSink> client,
                               std::shared_ptr<SessionSink> server, ClientProcessLookup lookup)
    : owner_(owner),
      id_(id),
      client_(std::move(client)),
      server_(std::move(server)),
      clock_(owner->options_.serverReplyTimeout, owner->options_.idleTimeout,
             LivenessClock::Clock::now()),
      clientProcessLookup_(std::move(lookup)) {}

MonitorSession::~MonitorSession() {
  // A session that was never announced (its creation failed half-way) still
  // owns its objects here; an ended one has closed them already.
  if (!objectsClosed_) {
    if (target_ != nullptr) {
      owner_->host_.RemoveHandlers(target_, MSGCLS_TRAFFIC_PROTOCOLLER);
      host::CloseObject(target_);
    }
    if (lock_ != nullptr) {
      host::CloseObject(lock_);
    }
  }
}

bool MonitorSession::Feed(int32_t side, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> feed(feedMutex_);
  if (ending_) {
    return false;
  }
  (side == SIDE_CLIENT ? fromClient_ : fromServer_) += length;
  {
    std::lock_guard<std::mutex> clock(clockMutex_);
    const LivenessClock::Clock::time_point now = LivenessClock::Clock::now();
    if (side == SIDE_SERVER) {
      clock_.ServerSent(now);
    } else {
      clock_.ClientSent(now);
    }
    clock_.Pause(now);
  }
  const ResumeClockOnExit resume(&clockMutex_, &clock_);
  feeder_.store(std::this_thread::get_id());
  const bool fed = FeedPieces(side, data, length);
  feeder_.store(std::thread::id());
  holding_.store(heldFromServer_ > 0);
  if (fed && side == SIDE_SERVER && heldFromServer_ > 0) {
    // Part of an answer came and the rest is still due.
    std::lock_guard<std::mutex> clock(clockMutex_);
    clock_.ServerAnswerUnfinished(LivenessClock::Clock::now());
  }
  return fed;
}

bool MonitorSession::FeedPieces(int32_t side, const uint8_t* data, size_t length) {
  while (length > 0 && !ending_) {
    const size_t piece = std::min(length, kMaxPiece);
    // A host limit the handler runs into on this thread is named in the
    // reason the session ends with.
    framework::TempSpace::ClearRefusal();
    const char* endReason = FeedPiece(side, data, static_cast<uint32_t>(piece));
    const std::string refusal = framework::TempSpace::TakeRefusal();
    if (endReason == nullptr && failed_.load()) {
      endReason = "the protocol handler reported a failure";
    }
    if (endReason != nullptr) {
      if (!refusal.empty()) {
        limitReached_ = true;
      }
      EndLocked(refusal.empty() ? std::string(endReason) : std::string(endReason) + ": " + refusal);
      return false;
    }
    data += piece;
    length -= piece;
  }
  return !ending_;
}

const char* MonitorSession::FeedPiece(int32_t side, const uint8_t* data, uint32_t length) {
  HostObject* const service = owner_->object_;

  detect_request_t detect;
  InitDetectRequest(&detect, record_);
  int32_t verdict = 0;
  HostObject* examiner = nullptr;
  uint32_t extra = 0;
  detect.side = side;
  detect.data = data;
  detect.length = length;
  detect.verdictOut = &verdict;
  detect.claimerOut = &examiner;
  detect.extraOut = &extra;
  const HostError detected = host::SendMessage(service, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_DETECT,
                                               target_, &detect, MSG_BUFFER_RECORD);

  const bool dedicated = !owner_->options_.relayUnclaimed;
  HostObject* claimer = nullptr;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    if ((detected == 1 || dedicated) && claimer_ == nullptr && examiner != nullptr) {
      claimer_ = examiner;
    }
    claimer = claimer_;
  }

  if (claimer == nullptr &&
      (dedicated || (owner_->options_.relayOnlyExamined && examiner == nullptr))) {
    // Nothing of a session no handler checks may pass.
    owner_->Log("session " + std::to_string(id_) + ": no protocol handler examined " +
                (dedicated ? "the first " : "a ") + SideName(side) + " chunk; ending the session");
    client_->Write(reinterpret_cast<const uint8_t*>(kUnclaimedReply), sizeof kUnclaimedReply - 1);
    return "no protocol handler took the session";
  }
  if (claimer == nullptr) {
    // Nobody handles the session (yet): relay the chunk as it is.
    SessionSink* other = SinkFor(side == SIDE_CLIENT ? SIDE_SERVER : SIDE_CLIENT);
    if (!other->Write(data, length)) {
      return side == SIDE_CLIENT ? "the server side is closed" : "the client side is closed";
    }
    (side == SIDE_CLIENT ? toServer_ : toClient_) += length;
    if (side == SIDE_CLIENT) {
      ClockSentToServer();
    }
    return nullptr;
  }

  if (side == SIDE_SERVER) {
    heldFromServer_ += length;  // until the handler delivers it
  }
  process_request_t request;
  InitProcessRequest(&request, record_);
  HostObject* claimerWord = claimer;
  uint32_t status = kStatusNotTaken;
  request.side = side;
  request.data = data;
  request.length = length;
  request.claimer = &claimerWord;
  request.statusOut = &status;
  host::SendMessage(service, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_PROCESS, target_, &request,
                    MSG_BUFFER_RECORD);
  if (status != PS_PROCESSING) {
    // The claiming handler did not take the chunk; passing it on unchecked
    // is not an option for a claimed session.
    owner_->Log("session " + std::to_string(id_) + ": a " + SideName(side) +
                " chunk was not taken by the protocol handler");
    return "the protocol handler did not take a chunk";
  }
  return nullptr;
}

void MonitorSession::Close(const std::string& reason) {
  std::lock_guard<std::mutex> feed(feedMutex_);
  EndLocked(reason);
}

void MonitorSession::EndLocked(const std::string& givenReason) {
  if (ending_) {
    return;
  }
  ending_ = true;
  std::string reason = givenReason;
  {
    // Sockets shut down by Abort fail the feeding thread's reads and
    // writes: the abort is why the session ends.
    std::lock_guard<std::mutex> clock(clockMutex_);
    if (!abortReason_.empty()) {
      reason = abortReason_;
    }
  }
  // Handlers may still deliver what they hold while they let go.
  host::SendMessage(owner_->object_, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_SESSION_CLOSED, target_,
                    &record_, MSG_BUFFER_RECORD);
  client_->Close();
  server_->Close();
  // Out of the table before the target goes: a session opened from now on
  // may be given a target at the same address.
  owner_->ForgetTarget(target_);
  owner_->host_.RemoveHandlers(target_, MSGCLS_TRAFFIC_PROTOCOLLER);
  host::CloseObject(target_);
  host::CloseObject(lock_);
  objectsClosed_ = true;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    ended_ = true;
    endReason_ = reason;
  }
  endedChanged_.notify_all();
  const SessionCounters counters = Counters();
  owner_->Log(limitReached_ ? LogLevel::kWarning : LogLevel::kInfo,
              "session " + std::to_string(id_) + ": ended (" + reason + "); client sent " +
                  std::to_string(counters.fromClient) + " bytes, server sent " +
                  std::to_string(counters.fromServer) + " bytes, delivered " +
                  std::to_string(counters.toClient) + " bytes to the client and " +
                  std::to_string(counters.toServer) + " bytes to the server; temporary space now " +
                  std::to_string(owner_->host_.TempSpaceUse().InUse()) + " bytes (peak " +
                  std::to_string(owner_->host_.TempSpaceUse().Peak()) + ")");
  owner_->Forget(id_);
}

void MonitorSession::PseudoStop(HostObject* task) {
  std::lock_guard<std::mutex> feed(feedMutex_);
  if (ending_) {
    return;
  }
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    if (claimer_ != nullptr && claimer_ != task) {
      return;  // another handler's session
    }
  }
  // Sessions the stopping task claimed, and those nobody claimed yet (the
  // task may hold a processor for them all the same).
  pseudo_stop_request_t request;
  InitPseudoStopRequest(&request, record_);
  HostObject* claimerWord = task;
  request.claimer = &claimerWord;
  host::SendMessage(owner_->object_, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_SESSION_PSEUDO_STOP, target_,
                    &request, MSG_BUFFER_RECORD);
  // After whatever the handler delivered as it stopped; none after its
  // failure notice.
  if (!failed_.load() &&
      client_->WriteIfStatusDue(kStoppingReply, SessionSink::DueFor::kAnyCommand)) {
    toClient_ += kStoppingReply.size();
  }
  EndLocked("the protocol handler stopped");
}

void MonitorSession::ClockSentToServer() {
  std::lock_guard<std::mutex> clock(clockMutex_);
  clock_.SentToServer(LivenessClock::Clock::now());
}

LivenessClock::Duration MonitorSession::LivenessRemaining() const {
  std::lock_guard<std::mutex> clock(clockMutex_);
  return clock_.Remaining(LivenessClock::Clock::now());
}

std::string MonitorSession::LivenessExpired() const {
  LivenessClock::Expiry expiry = LivenessClock::Expiry::kNone;
  {
    std::lock_guard<std::mutex> clock(clockMutex_);
    expiry = clock_.Expired(LivenessClock::Clock::now());
  }
  const MonitorOptions& options = owner_->options_;
  if (expiry != LivenessClock::Expiry::kNone) {
    limitReached_ = true;
  }
  switch (expiry) {
    case LivenessClock::Expiry::kNone:
      return "";
    case LivenessClock::Expiry::kServerAnswer:
      return "the server sent no answer for " + DescribeDuration(options.serverReplyTimeout) +
             SettingSuffix(options.serverReplyTimeoutSetting);
    case LivenessClock::Expiry::kServerAnswerUnfinished:
      return "the server sent nothing for " + DescribeDuration(options.serverReplyTimeout) +
             " in the middle of an answer" + SettingSuffix(options.serverReplyTimeoutSetting);
    case LivenessClock::Expiry::kIdle:
      return "neither side sent anything for " + DescribeDuration(options.idleTimeout) +
             SettingSuffix(options.idleTimeoutSetting);
  }
  return "";
}

void MonitorSession::Abort(const std::string& reason, LogLevel level) {
  if (level <= LogLevel::kWarning) {
    limitReached_ = true;
  }
  {
    std::lock_guard<std::mutex> clock(clockMutex_);
    if (abortReason_.empty()) {
      abortReason_ = reason;
    }
  }
  client_->Close();
  server_->Close();
}

bool MonitorSession::Ended() const {
  std::lock_guard<std::mutex> state(stateMutex_);
  return ended_;
}

bool MonitorSession::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> state(stateMutex_);
  return endedChanged_.wait_for(state, timeout, [this] { return ended_; });
}

std::string MonitorSession::EndReason() const {
  std::lock_guard<std::mutex> state(stateMutex_);
  return endReason_;
}

uint32_t MonitorSession::ClientProcess() {
  std::lock_guard<std::mutex> lock(clientProcessMutex_);
  if (clientProcessLookup_) {
    const ClientProcessLookup lookup = std::exchange(clientProcessLookup_, nullptr);
    clientProcess_ = lookup();
  }
  return clientProcess_;
}

void MonitorSession::SetRoute(std::string route) {
  std::lock_guard<std::mutex> lock(originMutex_);
  origin_.route = std::move(route);
}

void MonitorSession::SetClientUser(std::string user) {
  std::lock_guard<std::mutex> lock(originMutex_);
  origin_.user = std::move(user);
}

void MonitorSession::SetClientAddress(std::string address) {
  std::lock_guard<std::mutex> lock(originMutex_);
  clientAddress_ = std::move(address);
}

std::string MonitorSession::ClientAddress() const {
  std::lock_guard<std::mutex> lock(originMutex_);
  return clientAddress_;
}

SessionActivity MonitorSession::Activity() const {
  if (checks_.load() > 0) {
    return SessionActivity::kChecking;
  }
  if (delivering_.load() > 0) {
    return SessionActivity::kDelivering;
  }
  if (holding_.load()) {
    return SessionActivity::kReceiving;
  }
  return fromClient_.load() == 0 ? SessionActivity::kGreeting : SessionActivity::kIdle;
}

SessionOrigin MonitorSession::Origin() const {
  std::lock_guard<std::mutex> lock(originMutex_);
  SessionOrigin origin = origin_;
  origin.session = id_;
  return origin;
}

HostObject* MonitorSession::Claimer() const {
  std::lock_guard<std::mutex> state(stateMutex_);
  return claimer_;
}

SessionCounters MonitorSession::Counters() const {
  SessionCounters counters;
  counters.fromClient = fromClient_.load();
  counters.fromServer = fromServer_.load();
  counters.toClient = toClient_.load();
  counters.toServer = toServer_.load();
  return counters;
}

SessionSink* MonitorSession::SinkFor(int32_t side) const {
  if (side == SIDE_CLIENT) {
    return client_.get();
  }
  if (side == SIDE_SERVER) {
    return server_.get();
  }
  return nullptr;
}

HostError MonitorSession::OnTargetMessage(uint32_t msgClass, uint32_t msgId, void* buffer) {
  if (msgClass != MSGCLS_TRAFFIC_PROTOCOLLER || (msgId != PS_PROCESSING && msgId != PS_PROCESSED)) {
    return ERR_OK;
  }
  if (!IsRecordOfKind(buffer, SER_PROCESS_MSG)) {
    return ERR_OK;
  }
  const auto* message = static_cast<const process_msg_t*>(buffer);
  if (message->status == PS_FAILED) {
    // Ended by the feeding thread once the current request has returned.
    // Nothing is written after the notice but the client's last line,
    // where it waits for a message's status line (after a "+OK" already
    // sent, the client only sees the session end before the message's end;
    // a failure over another answer ends the session as it is).
    if (!failed_.exchange(true) &&
        client_->WriteIfStatusDue(kUncheckedReply, SessionSink::DueFor::kMessage)) {
      toClient_ += kUncheckedReply.size();
    }
    return ERR_OK;
  }
  if (failed_.load()) {
    // Nothing follows a failure notice, whatever the handler sends after it
    // in the same request: what the client got last must stay the end of
    // its stream, and no command may reach the server behind it.
    return ERR_NOT_AVAILABLE;
  }
  SessionSink* sink = SinkFor(message->direction);
  if (sink == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  if (message->data == nullptr) {
    return ERR_OK;
  }
  std::atomic<uint64_t>& delivered = message->direction == SIDE_CLIENT ? toClient_ : toServer_;
  // A checked answer to the client, for Activity while a slow client reads it.
  const ScopedCount delivering(
      message->direction == SIDE_CLIENT && msgId == PS_PROCESSED ? &delivering_ : nullptr);
  uint8_t first[kFirstBlock];
  uint8_t* block = first;
  uint32_t capacity = kFirstBlock;
  uint32_t held = 0;  // bytes read into `block` and not written yet
  uint64_t offset = 0;
  for (bool atEnd = false; !atEnd;) {
    uint32_t count = 0;
    const HostError read =
        host::ReadAt(message->data, &count, offset, block + held, capacity - held);
    if (HostFailed(read)) {
      return read;
    }
    offset += count;
    held += count;
    atEnd = count == 0;
    if (!atEnd && held < capacity) {
      continue;
    }
    if (!atEnd && block == first) {
      if (uint8_t* const large = LargeBlock()) {
        std::memcpy(large, first, held);
        block = large;
        capacity = kLargeBlock;
        continue;
      }
    }
    if (held > 0) {
      if (!sink->Write(block, held)) {
        // Not delivered: a keep-alive sender takes back the reply it expected.
        return ERR_NOT_AVAILABLE;
      }
      delivered += held;
      held = 0;
    }
  }
  if (offset > 0 && message->direction == SIDE_SERVER) {
    ClockSentToServer();
  }
  if (message->direction == SIDE_CLIENT && feeder_.load() == std::this_thread::get_id()) {
    // A status line goes as it came; a checked answer (PS_PROCESSED) ends
    // what was held, whatever its size is now.
    heldFromServer_ =
        msgId == PS_PROCESSED ? 0 : heldFromServer_ - std::min(heldFromServer_, offset);
    if (msgId == PS_PROCESSED) {
      std::lock_guard<std::mutex> clock(clockMutex_);
      clock_.ServerAnswerEnded();
    }
  } else if (message->direction == SIDE_CLIENT && offset > 0) {
    // A keep-alive line toward the client: the handler holds the start of
    // an answer whose message is still due (after a bare status line, too,
    // where no byte of the body came yet). The session's thread waits for
    // traffic with the deadline it had, so the line also ends the session
    // once the clock has run out.
    bool expired = false;
    {
      std::lock_guard<std::mutex> clock(clockMutex_);
      clock_.AnswerAwaitedSinceServerSent();
      expired = clock_.Expired(LivenessClock::Clock::now()) != LivenessClock::Expiry::kNone;
    }
    if (expired) {
      Abort(LivenessExpired());
    }
  }
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// TrafficMonitor

TrafficMonitor::TrafficMonitor(framework::Host& host, LogFunction log, MonitorOptions options)
    : host_(host), log_(std::move(log)), options_(std::move(options)) {
  object_ = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  targetParent_ = host_.NewObject(host_.Root(), PID_TRAFFIC_MONITOR);
  host_.RegisterService("TrafficMonitor", object_);
  host_.AddHandler(object_, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
                   [this](uint32_t msgClass, uint32_t msgId, HostObject* sender, HostObject*, void*,
                          int32_t) { return OnServiceMessage(msgClass, msgId, sender); });
}

TrafficMonitor::~TrafficMonitor() {
  {
    std::lock_guard<std::mutex> stop(stopMutex_);
    closing_ = true;
  }
  host_.RemoveHandlers(object_, MSGCLS_TRAFFIC_PROTOCOLLER);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> stop(stopMutex_);
    threads.swap(stopThreads_);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::shared_ptr<MonitorSession>& session : Sessions()) {
    session->Close("the traffic monitor shut down");
  }
  host::CloseObject(targetParent_);
  host::CloseObject(object_);
}

std::shared_ptr<MonitorSession> TrafficMonitor::OpenSession(std::shared_ptr<SessionSink> client,
                                                            std::shared_ptr<SessionSink> server,
                                                            uint32_t clientProcessId,
                                                            ClientProcessLookup lookup) {
  if (client == nullptr || server == nullptr) {
    return nullptr;
  }
  std::unique_lock<std::mutex> create(createMutex_);
  std::shared_ptr<MonitorSession> session(
      new MonitorSession(this, nextId_++, std::move(client), std::move(server), std::move(lookup)));
  session->lock_ = host_.NewSessionLock();
  session->target_ = host_.NewObject(targetParent_, PID_TRAFFIC_MONITOR);
  if (session->lock_ == nullptr || session->target_ == nullptr) {
    Log("session " + std::to_string(session->Id()) + ": the host could not make its objects");
    return nullptr;  // the destructor closes what was made
  }
  InitSessionRecord(&session->record_, session->handlerContext_, session->lock_, clientProcessId);
  session->clientProcess_ = clientProcessId;
  MonitorSession* const raw = session.get();
  host_.AddHandler(session->target_, MSGCLS_TRAFFIC_PROTOCOLLER, session->target_, 0,
                   [raw](uint32_t msgClass, uint32_t msgId, HostObject*, HostObject*, void* buffer,
                         int32_t) { return raw->OnTargetMessage(msgClass, msgId, buffer); });
  {
    std::lock_guard<std::mutex> sessions(sessionsMutex_);
    sessions_.emplace(session->Id(), session);
    byTarget_.emplace(session->target_, session);
  }
  const HostError created =
      host::SendMessage(object_, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_SESSION_CREATED, session->target_,
                        &session->record_, MSG_BUFFER_RECORD);
  create.unlock();
  if (HostFailed(created)) {
    session->Close("a protocol handler could not take the session on");
    return nullptr;
  }
  return session;
}

void TrafficMonitor::BroadcastState(uint32_t state) {
  state_.store(state);
  // The context names the sender: handlers mirror only the traffic
  // monitor's own state.
  host::SendMessage(object_, MSGCLS_TASK_STATE, state, object_, nullptr, MSG_BUFFER_NONE);
}

size_t TrafficMonitor::OpenSessionCount() const {
  std::lock_guard<std::mutex> sessions(sessionsMutex_);
  return sessions_.size();
}

std::vector<std::shared_ptr<MonitorSession>> TrafficMonitor::Sessions() const {
  std::lock_guard<std::mutex> sessions(sessionsMutex_);
  std::vector<std::shared_ptr<MonitorSession>> result;
  result.reserve(sessions_.size());
  for (const auto& entry : sessions_) {
    result.push_back(entry.second);
  }
  return result;
}

bool TrafficMonitor::WaitStopWorkDone(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> stop(stopMutex_);
  return stopDone_.wait_for(stop, timeout, [&] { return stopRequestsDone_ >= count; });
}

void TrafficMonitor::Log(LogLevel level, const std::string& line) const { log_(level, line); }

HostError TrafficMonitor::OnServiceMessage(uint32_t msgClass, uint32_t msgId, HostObject* sender) {
  if (msgClass != MSGCLS_TRAFFIC_PROTOCOLLER || msgId != MSG_PSEUDO_STOP_ALL) {
    return ERR_OK;
  }
  // Every session whose creation has been announced is in the table; later
  // creations find the stopping task no longer running.
  auto stopAll = [this, sender](const std::vector<std::shared_ptr<MonitorSession>>& sessions) {
    for (const std::shared_ptr<MonitorSession>& session : sessions) {
      session->PseudoStop(sender);
    }
    {
      std::lock_guard<std::mutex> done(stopMutex_);
      ++stopRequestsDone_;
    }
    stopDone_.notify_all();
  };
  try {
    std::vector<std::shared_ptr<MonitorSession>> snapshot;
    {
      std::lock_guard<std::mutex> create(createMutex_);
      snapshot = Sessions();
    }
    {
      std::lock_guard<std::mutex> stop(stopMutex_);
      if (closing_) {
        return ERR_OK;
      }
      // The requesting task waits for its sessions once this call has
      // answered, so they are stopped from another thread.
      try {
        stopThreads_.emplace_back(stopAll, snapshot);
        return 1;
      } catch (const std::system_error&) {
        // No thread to be had: stop them here, before answering.
      }
    }
    stopAll(snapshot);
    return 1;
  } catch (const std::exception&) {
    // Out of memory: the task then does not wait.
    return ERR_OK;
  }
}

uint32_t TrafficMonitor::ClientProcessOf(HostObject* target) const {
  std::shared_ptr<MonitorSession> session;
  {
    std::lock_guard<std::mutex> sessions(sessionsMutex_);
    const auto found = byTarget_.find(target);
    if (found == byTarget_.end()) {
      return 0;
    }
    session = found->second;
  }
  // Outside the table's lock: the first call looks the process up.
  return session->ClientProcess();
}

std::shared_ptr<MonitorSession> TrafficMonitor::SessionOf(HostObject* target) const {
  std::lock_guard<std::mutex> sessions(sessionsMutex_);
  const auto found = byTarget_.find(target);
  return found == byTarget_.end() ? nullptr : found->second;
}

SessionOrigin TrafficMonitor::OriginOf(HostObject* target) const {
  std::shared_ptr<MonitorSession> session;
  {
    std::lock_guard<std::mutex> sessions(sessionsMutex_);
    const auto found = byTarget_.find(target);
    if (found == byTarget_.end()) {
      return {};
    }
    session = found->second;
  }
  return session->Origin();
}

void TrafficMonitor::ForgetTarget(HostObject* target) {
  std::lock_guard<std::mutex> sessions(sessionsMutex_);
  byTarget_.erase(target);
}

void TrafficMonitor::Forget(uint64_t id) {
  std::lock_guard<std::mutex> sessions(sessionsMutex_);
  sessions_.erase(id);
}

}  // namespace monitor
