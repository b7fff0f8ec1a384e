// A connected, blocking socket as a ConnectionStream.
#pragma once

#include <mutex>

#include "framework/scoped_fd.h"
#include "net/connection_stream.h"

namespace net {

class PlainStream final : public ConnectionStream {
 public:
  // Takes ownership of `fd` (closed by the destructor).
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override = default;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  // ConnectionStream
  int Fd() const override { return fd_.get(); }
  ReadResult Read(uint8_t* buffer, size_t capacity, size_t* got, std::string* error) override;
  bool Buffered() const override { return false; }
  bool Write(const uint8_t* data, size_t length) override;
  void Shutdown() override;

 private:
  const framework::ScopedFd fd_;
  std::mutex writeMutex_;
};

}  // namespace net
