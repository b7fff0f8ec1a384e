// One side of a monitored connection, as the session writes to it.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Ends this side: later writes answer false. Idempotent.
  virtual void Close() = 0;
};

}  // namespace monitor
