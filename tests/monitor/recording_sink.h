// A session sink that keeps everything written to it, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // Written only after SetStatusDue(true), and then once.
  bool WriteIfStatusDue(std::string_view line, DueFor dueFor) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || refuse_ || !statusDue_) {
        return false;
      }
      statusDue_ = false;
      bytes_.append(line);
      ++writes_;
      lastWordFor_.push_back(dueFor);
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
  // As a client-facing dialogue with a status line due would say.
  void SetStatusDue(bool due) {
    std::lock_guard<std::mutex> lock(mutex_);
    statusDue_ = due;
  }
  // What each line WriteIfStatusDue wrote was due for.
  std::vector<DueFor> LastWordFor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWordFor_;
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
  bool statusDue_ = false;
  std::vector<DueFor> lastWordFor_;
};

}  // namespace monitor_test
