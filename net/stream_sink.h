// One side of a proxied connection as a session sink: writes go to its
// stream, and on the client's side through the capability filter, so that
// no CAPA listing offers the client what the handler cannot serve.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "monitor/session_sink.h"
#include "net/capability_filter.h"
#include "net/connection_stream.h"

namespace net {

class StreamSink final : public monitor::SessionSink {
 public:
  enum class Side { kClient, kServer };

  // Owns `stream`; it is closed when the last holder of the sink lets go.
  // Bytes written are added to `*written` as well when it is set (kept
  // alive by the sink).
  StreamSink(std::unique_ptr<ConnectionStream> stream, Side side,
             std::shared_ptr<std::atomic<uint64_t>> written = nullptr);
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  ConnectionStream& Stream() const { return *stream_; }

  // The client has sent CAPA (client side only; a no-op on the server's).
  void ExpectCapaAnswer();

  // SessionSink
  bool Write(const uint8_t* data, size_t length) override;
  // Shuts the stream down, which also wakes the connection's reader.
  void Close() override;

 private:
  const std::unique_ptr<ConnectionStream> stream_;
  const Side side_;
  const std::shared_ptr<std::atomic<uint64_t>> written_;
  std::mutex writeMutex_;
  CapabilityFilter filter_;  // guarded by writeMutex_; client side only
  std::atomic<bool> closed_{false};
};

}  // namespace net
