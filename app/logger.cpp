#include "app/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace app {

std::string ShowControlBytes(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += ' ';
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

Logger::Logger(bool enabled) : enabled_(enabled), journal_(enabled && StderrIsJournal()) {}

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

bool Logger::StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || fstat(STDERR_FILENO, &info) != 0) {
    return false;
  }
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

std::string Logger::Format(const std::string& line, bool journal) {
  const std::string shown = ShowControlBytes(line);
  if (journal) {
    const bool error = line.rfind("error: ", 0) == 0 || line.rfind("reload refused", 0) == 0;
    const char* priority = error ? "<3>" : line.rfind("warning: ", 0) == 0 ? "<4>" : "<6>";
    return priority + shown + "\n";
  }
  return Timestamp() + " pop3guard: " + shown + "\n";
}

void Logger::Line(const std::string& line) {
  const std::string text = Format(line, journal_);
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
