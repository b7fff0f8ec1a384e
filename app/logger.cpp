#include "app/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace app {

std::string Logger::Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

void Logger::Line(const std::string& line) {
  std::string text = Timestamp() + " pop3guard: " + line + "\n";
  for (char& c : text) {
    if (c == '\t') {
      c = ' ';
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled_) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } else {
    kept_ += text;
  }
}

std::string Logger::Kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

}  // namespace app
