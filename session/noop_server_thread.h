// Keep-alive senders: inject one fixed line into a connection at a fixed
// interval while a message is held back.
#pragma once

#include <cstdint>

#include "analysis/keep_alive_replies.h"
#include "analysis/keep_alive_sender.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/keep_alive_clock.h"
#include "session/thread_imp.h"

namespace pop3 {

// The client keep-alive, and the base of the server's. Despite its name it
// sends no NOOP: it sends whatever `line` it is started with (the analyzer
// starts it with the header line kClientKeepAliveLine) to `side` through
// `target` every `interval` ms, from one full interval after StartSending
// until Stop. It is named after the server keep-alive below, which runs on
// it and is the one started with "NOOP\r\n"; the class keeps that name.
// `session`, `line` and `target` are not owned and must stay valid while
// the sender runs; so must `clock` (null: the interval passes in real time).
class CNOOPThread : public CThreadImp, public IKeepAliveSender {
 public:
  explicit CNOOPThread(IKeepAliveClock* clock = nullptr) : clock_(clock) {}
  // Stops the thread before the fields go.
  ~CNOOPThread() override;

  // Stores the arguments and starts the thread: 0, ERR_UNEXPECTED while a
  // thread is held (the running thread's fields are then left alone),
  // ERR_NO_MEMORY without stop event or thread. On real time (no clock)
  // the thread is made one interval from now, when the first line is due
  // (CThreadImp::StartAfter), and not at all when Stop comes first; on a
  // clock likewise when the clock can say when that is (StartsWhenDue),
  // else it starts at once and waits on the clock.
  // REQUIRES: the sender is not running (callers Stop it first).
  HostError StartSending(const TrafficProtocoller::session_t* sessionRecord, const char* lineText,
                         uint32_t length, int32_t toSide, uint32_t intervalMs,
                         HostObject* messageTarget) override;

  // Lines sent whose reply is still expected. Changed only interlocked.
  int32_t PendingReplies() const { return platform::InterlockedRead(&pendingReplies); }
  // IKeepAliveSender
  bool IsSending() const override { return HoldsThread() || startOnClock_; }
  HostError Stop() override;

  // CThreadImp
  int32_t Run() override;

 protected:
  volatile int32_t pendingReplies = 0;
  HostObject* target = nullptr;
  const TrafficProtocoller::session_t* session = nullptr;
  const char* line = nullptr;
  uint32_t lineLength = 0;
  int32_t side = 0;
  uint32_t interval = KEEPALIVE_INTERVAL_MS;

 private:
  IKeepAliveClock* const clock_;
  // The thread was made at the first line's deadline (written before it is
  // armed, read by the thread).
  bool firstLineDue_ = false;
  // The clock makes the thread when the first line is due (StartsWhenDue);
  // until then or Stop the sender runs without one. Owner's thread only.
  bool startOnClock_ = false;
};

// The server keep-alive: sends "NOOP\r\n" while a mail check runs. Its
// replies are taken out of the server's data where the session's dialogue
// model places them (each NOOP sent takes its place behind the commands the
// client had sent); ReplyStripped counts each one off.
class CNOOPServerThread : public CNOOPThread, public IKeepAliveReplies {
 public:
  explicit CNOOPServerThread(IKeepAliveClock* clock = nullptr) : CNOOPThread(clock) {}
  ~CNOOPServerThread() override = default;

  // IKeepAliveReplies
  void ReplyStripped() override { platform::InterlockedDecrement(&pendingReplies); }
};

}  // namespace pop3
