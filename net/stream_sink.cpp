/*
 * Serialises the writes to one side's stream, passing those for the client through the capability
 * filter while it is at work, and turns the first failed write into a lasting close.
 */
#include "net/stream_sink.h"

#include <string>
#include <utility>

namespace net {

StreamSink::StreamSink(std::unique_ptr<ConnectionStream> stream, Side side,
                       std::shared_ptr<std::atomic<uint64_t>> written)
    : stream_(std::move(stream)), side_(side), written_(std::move(written)) {}

void StreamSink::ExpectCapaAnswer() {
  if (side_ != Side::kClient) {
    return;
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  filter_.ExpectCapaAnswer();
}

bool StreamSink::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_.load()) {
    return false;
  }
  bool written = true;
  size_t count = length;
  if (side_ == Side::kClient && !filter_.Passing()) {
    std::string filtered;
    filter_.Filter(data, length, &filtered);
    count = filtered.size();
    // The filter may hold everything back; that is a success with 0 bytes counted and nothing
    // written.
    written = filtered.empty() ||
              stream_->Write(reinterpret_cast<const uint8_t*>(filtered.data()), filtered.size());
  } else {
    written = stream_->Write(data, length);
  }
  if (!written) {
    Close();
  } else if (written_ != nullptr) {
    written_->fetch_add(count, std::memory_order_relaxed);
  }
  return written;
}

void StreamSink::Close() {
  // Takes no lock, because Write calls it while holding writeMutex_. The exchange lets one caller
  // through to Shutdown.
  if (!closed_.exchange(true)) {
    stream_->Shutdown();
  }
}

}  // namespace net
