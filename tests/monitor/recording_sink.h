// A session sink that keeps everything written to it, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "monitor/session_sink.h"

namespace monitor_test {

class RecordingSink final : public monitor::SessionSink {
 public:
  // SessionSink
  bool Write(const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || refuse_) {
        return false;
      }
      bytes_.append(reinterpret_cast<const char*>(data), length);
      ++writes_;
    }
    changed_.notify_all();
    return true;
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  std::string Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // Makes every later write fail, as a broken connection would.
  void Refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = true;
  }
  // Waits until the bytes received contain `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return bytes_.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  size_t writes_ = 0;
  bool closed_ = false;
  bool refuse_ = false;
};

}  // namespace monitor_test
