#include "app/logger.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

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

Logger::Logger(bool enabled)
    : enabled_(enabled),
      output_(enabled && StderrIsJournal() ? LogOutput::kJournal : LogOutput::kStderr),
      level_(LogLevel::kDebug) {}

Logger::Logger(LogOutput output, LogLevel level, SyslogWriter syslogWriter)
    : enabled_(true),
      output_(output != LogOutput::kAuto ? output
              : StderrIsJournal()        ? LogOutput::kJournal
                                         : LogOutput::kStderr),
      level_(level),
      syslogWriter_(std::move(syslogWriter)) {
  if (output_ == LogOutput::kSyslog && !syslogWriter_) {
    // LOG_NDELAY: the socket is connected now, before a privilege drop or a
    // chroot could hide it.
    openlog("pop3guard", LOG_PID | LOG_NDELAY, LOG_MAIL);
    syslogOpened_ = true;
  }
}

Logger::~Logger() {
  if (syslogOpened_) {
    closelog();
  }
}

bool ParseLogLevel(const std::string& text, LogLevel* out) {
  for (const LogLevel level :
       {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug}) {
    if (text == framework::LogLevelName(level)) {
      *out = level;
      return true;
    }
  }
  return false;
}

bool ParseLogOutput(const std::string& text, LogOutput* out) {
  if (text == "stderr") {
    *out = LogOutput::kStderr;
  } else if (text == "journal") {
    *out = LogOutput::kJournal;
  } else if (text == "syslog") {
    *out = LogOutput::kSyslog;
  } else {
    return false;
  }
  return true;
}

std::string Logger::Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  length += static_cast<size_t>(
      std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis)));
  std::strftime(text + length, sizeof text - length, " %z", &local);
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

std::string Logger::Format(LogLevel level, const std::string& line, LogOutput output) {
  const std::string shown = ShowControlBytes(line);
  if (output == LogOutput::kJournal) {
    return "<" + std::to_string(static_cast<int>(level)) + ">" + shown + "\n";
  }
  return Timestamp() + " pop3guard: " + shown + "\n";
}

void Logger::Line(LogLevel level, const std::string& line) {
  if (level > level_.load()) {
    return;
  }
  if (output_ == LogOutput::kSyslog && enabled_) {
    const int priority = LOG_MAIL | static_cast<int>(level);
    const std::string shown = ShowControlBytes(line);
    if (syslogWriter_) {
      std::lock_guard<std::mutex> lock(mutex_);
      syslogWriter_(priority, shown);
    } else {
      syslog(priority, "%s", shown.c_str());
    }
    return;
  }
  const std::string text = Format(level, line, output_);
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
