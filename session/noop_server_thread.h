// Keep-alive senders: inject one fixed line into a connection at a fixed
// interval while a message is held back.
#pragma once

#include <cstdint>

#include "content/content_item.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/thread_imp.h"

inline constexpr uint32_t KEEPALIVE_INTERVAL_MS = 10000;

// Sends `line` to `side` through `target` every `interval` ms, from one full
// interval after StartSending until Stop. `session`, `line` and `target` are
// not owned and must stay valid while the sender runs.
class CNOOPThread : public CThreadImp {
 public:
  CNOOPThread() = default;
  // Stops the thread before the fields go.
  ~CNOOPThread() override;

  // Stores the arguments and starts the thread: 0, ERR_UNEXPECTED while
  // running, ERR_NO_MEMORY without stop event or thread.
  // REQUIRES: the sender is not running (callers Stop it first).
  HostError StartSending(const TrafficProtocoller::session_t* sessionRecord, const char* lineText,
                         uint32_t length, int32_t toSide, uint32_t intervalMs,
                         HostObject* messageTarget);

  // Lines sent whose reply is still expected. Changed only interlocked.
  int32_t PendingReplies() const { return platform::InterlockedRead(&pendingReplies); }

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
};

// The server keep-alive: sends "NOOP\r\n" while a mail check runs and strips
// the server's replies from its data.
class CNOOPServerThread : public CNOOPThread {
 public:
  CNOOPServerThread() = default;
  // Closes the reply buffer, then stops the thread.
  ~CNOOPServerThread() override;

  // Appends a server chunk to the reply buffer and strips as many replies
  // from its start as are pending.
  HostError StripReplies(int32_t fromSide, const uint8_t* data, uint32_t length);
  // A raw-data item over the server data behind the stripped replies that
  // was not handed over before; ERR_NOT_AVAILABLE while replies are pending.
  HostError GetCollectedContent(TrafficProtocoller::IContentItem** out);
  // Destroys an item of GetCollectedContent (null allowed). 0.
  HostError ReleaseCollectedContent(TrafficProtocoller::IContentItem* item);

 private:
  HostObject* replyBuffer = nullptr;  // owned temporary IO
};
