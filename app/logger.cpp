/*
 * Formats log lines and writes them to standard error, or collects them in memory when the logger
 * is disabled. The constructor decides once whether the lines go to the journal; Line then has
 * Format build the whole text and takes the mutex just to put it out. The same mutex guards the
 * kept text, so Line and Kept may be called from several threads.
 */
#include "app/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace app {

// A disabled logger skips the journal check, so its kept lines have the timestamp form.
Logger::Logger(bool enabled) : enabled_(enabled), journal_(enabled && StderrIsJournal()) {}

std::string Logger::Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r fills a local struct: Line formats before it locks, so several threads may be here
  // at once, and localtime would share one buffer among them.
  localtime_r(&seconds, &local);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

bool Logger::StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  // The variable alone proves little, as a process inherits it even when its standard error was
  // redirected to a file; the device and inode must match too.
  if (stream == nullptr || fstat(STDERR_FILENO, &info) != 0) {
    return false;
  }
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  // The extra %c catches trailing text: "8:12345" converts two items, "8:12345x" three and is
  // refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

std::string Logger::Format(const std::string& line, bool journal) {
  std::string text;
  if (journal) {
    // rfind from position 0 can match at the start only, so it is a prefix test; "error: " further
    // on in a line leaves the priority at <6>.
    const bool error = line.rfind("error: ", 0) == 0 || line.rfind("reload refused", 0) == 0;
    const char* priority = error ? "<3>" : line.rfind("warning: ", 0) == 0 ? "<4>" : "<6>";
    text = priority + line + "\n";
  } else {
    text = Timestamp() + " pop3guard: " + line + "\n";
  }
  for (char& c : text) {
    if (c == '\t') {
      c = ' ';
    }
  }
  return text;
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
