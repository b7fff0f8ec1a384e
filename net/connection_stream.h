// One side of a proxied connection as a byte stream: a plain socket or TLS
// over a socket. One reader at a time (the session's strand, told by its
// event loop that Fd() is ready) reads; any thread may write (the session's
// strand, the handlers' keep-alive threads), and implementations serialise
// their writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

class ConnectionStream {
 public:
  enum class ReadResult {
    kData,     // *got bytes were read
    kNothing,  // nothing to hand on yet (a partial TLS record, a signal)
    kEnd,      // the peer ended the stream
    kError,    // the connection failed; *error says why
  };

  virtual ~ConnectionStream() = default;

  // The socket to poll for reading.
  virtual int Fd() const = 0;
  // Reads what is there, without waiting (kNothing when nothing is); call
  // when Fd() polled readable or Buffered().
  virtual ReadResult Read(uint8_t* buffer, size_t capacity, size_t* got, std::string* error) = 0;
  // True when bytes already taken off the socket wait to be read, which
  // polling the socket would not show.
  virtual bool Buffered() const = 0;
  // Writes all of `length` bytes; false when they could not be written.
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  // Ends the connection in both directions and wakes a reader. Idempotent;
  // the socket itself is closed when the stream is destroyed.
  virtual void Shutdown() = 0;
};

}  // namespace net
