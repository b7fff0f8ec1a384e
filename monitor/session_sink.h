// One side of a monitored connection, as the session writes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace monitor {

// Where the bytes meant for one side of a session go: a socket, or a buffer
// in a test. Write may be called from several threads at once (the session's
// feeding thread and the handlers' keep-alive threads), so implementations
// serialise their writes.
class SessionSink {
 public:
  virtual ~SessionSink() = default;

  // Delivers `length` bytes toward this side; false when they could not be
  // delivered (the side is closed or broken).
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  // Whose status line WriteIfStatusDue may stand for.
  enum class DueFor {
    kAnyCommand,
    kMessage,  // only a command whose answer is a message (RETR, TOP)
  };
  // Writes `line` (one status line, with its CR LF) as Write does, but only
  // where this side's dialogue has a status line due (for `dueFor`): the
  // last word of a session that ends while the client waits for an answer;
  // nothing is written after it. False when it was not written. A side that
  // follows no dialogue writes nothing.
  virtual bool WriteIfStatusDue(std::string_view /*line*/, DueFor /*dueFor*/) { return false; }
  // Ends this side: later writes answer false. Idempotent.
  virtual void Close() = 0;
};

}  // namespace monitor
