/*
 * Carries a connection's bytes over a plain socket, turning recv's results into stream results and
 * letting one writer in at a time.
 */
#include "net/plain_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_util.h"

namespace net {

PlainStream::~PlainStream() { close(fd_); }

ConnectionStream::ReadResult PlainStream::Read(uint8_t* buffer, size_t capacity, size_t* got,
                                               std::string* error) {
  const ssize_t received = recv(fd_, buffer, capacity, 0);
  if (received > 0) {
    *got = static_cast<size_t>(received);
    return ReadResult::kData;
  }
  if (received == 0) {
    return ReadResult::kEnd;
  }
  // Nothing came this time, but the connection still stands.
  if (errno == EINTR || errno == EAGAIN) {
    return ReadResult::kNothing;
  }
  *error = std::strerror(errno);
  return ReadResult::kError;
}

bool PlainStream::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return SendAll(fd_, data, length);
}

// The descriptor stays open until the destructor; a Read blocked on it wakes up.
void PlainStream::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace net
