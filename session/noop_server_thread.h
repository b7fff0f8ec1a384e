// Keep-alive senders: inject one fixed line into a connection at a fixed
// interval while a message is held back.
#pragma once

#include <cstdint>

#include "content/content_item.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/thread_imp.h"

inline constexpr uint32_t KEEPALIVE_INTERVAL_MS = 10000;

// The lines the two senders inject.
inline constexpr char kServerKeepAliveLine[] = "NOOP\r\n";
inline constexpr uint32_t kServerKeepAliveLineLength = sizeof(kServerKeepAliveLine) - 1;
inline constexpr char kClientKeepAliveLine[] = "X-Quarnivex: Checking \r\n";
inline constexpr uint32_t kClientKeepAliveLineLength = sizeof(kClientKeepAliveLine) - 1;
static_assert(kServerKeepAliveLineLength == 6);
static_assert(kClientKeepAliveLineLength == 24);

// Sends `line` to `side` through `target` every `interval` ms, from one full
// interval after StartSending until Stop. `session`, `line` and `target` are
// not owned and must stay valid while the sender runs.
class CNOOPThread : public CThreadImp {
 public:
  CNOOPThread() = default;
  // Stops the thread before the fields go.
  ~CNOOPThread() override;

  // Stores the arguments and starts the thread: 0, ERR_UNEXPECTED while a
  // thread is held (the running thread's fields are then left alone),
  // ERR_NO_MEMORY without stop event or thread.
  // REQUIRES: the sender is not running (callers Stop it first).
  HostError StartSending(const TrafficProtocoller::session_t* sessionRecord, const char* lineText,
                         uint32_t length, int32_t toSide, uint32_t intervalMs,
                         HostObject* messageTarget);

  // Lines sent whose reply is still expected. Changed only interlocked.
  int32_t PendingReplies() const { return platform::InterlockedRead(&pendingReplies); }
  // Started and not stopped since.
  bool IsSending() const { return HoldsThread(); }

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
//
// The reply buffer holds, in the order the server sent them, the server
// bytes that arrived while replies were pending and were not handed over
// yet: each chunk is appended behind what it still holds, stripped replies
// leave it from the front, and GetCollectedContent hands the rest over and
// empties it.
class CNOOPServerThread : public CNOOPThread {
 public:
  CNOOPServerThread() = default;
  // Stops the thread, then closes the reply buffer.
  ~CNOOPServerThread() override;

  // Appends a server chunk to the reply buffer and strips from its start as
  // many whole replies ("+OK" or "-ERR", any letter case, through their
  // CR LF) as are pending. A reply whose CR LF has not arrived yet stays for
  // the next chunk. Answers ERR_NOT_SUPPORTED for data not from the server
  // or without a reply buffer (the chunk is not taken), and the failure of
  // the buffer's size, the write (the chunk is not taken) or a move (the
  // buffer is emptied: what it held cannot be handed on in order).
  HostError StripReplies(int32_t fromSide, const uint8_t* data, uint32_t length);
  // A raw-data item with every byte the reply buffer holds, which then leave
  // it; ERR_NOT_AVAILABLE while replies are pending, without a reply buffer,
  // or when the item or its copy cannot be made (the bytes then stay).
  HostError GetCollectedContent(TrafficProtocoller::IContentItem** out);
  // Destroys an item of GetCollectedContent (null allowed). 0.
  HostError ReleaseCollectedContent(TrafficProtocoller::IContentItem* item);

  // Bytes the reply buffer holds (0 without one or when its size is not
  // known).
  uint64_t BufferedBytes() const;

 private:
  // Removes the first `count` of `size` bytes from the reply buffer.
  HostError DropFront(uint64_t count, uint64_t size);

  HostObject* replyBuffer = nullptr;  // owned temporary IO
};
