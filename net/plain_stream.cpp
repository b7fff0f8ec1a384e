#include "net/plain_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/socket_util.h"

namespace net {

ConnectionStream::ReadResult PlainStream::Read(uint8_t* buffer, size_t capacity, size_t* got,
                                               std::string* error) {
  // Never waits: a read told ready by a one-shot watch armed twice (or by
  // a poll that another read has answered) finds nothing, and must not hold
  // its thread until the peer speaks again. Writes still block.
  const ssize_t received = recv(fd_.get(), buffer, capacity, MSG_DONTWAIT);
  if (received > 0) {
    *got = static_cast<size_t>(received);
    return ReadResult::kData;
  }
  if (received == 0) {
    return ReadResult::kEnd;
  }
  if (errno == EINTR || errno == EAGAIN) {
    return ReadResult::kNothing;
  }
  *error = std::strerror(errno);
  return ReadResult::kError;
}

bool PlainStream::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return SendAll(fd_.get(), data, length);
}

void PlainStream::Shutdown() { shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace net
