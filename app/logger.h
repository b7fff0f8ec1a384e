// Log lines, one write per line, each with its level (framework::LogLevel),
// to one of three places:
// - stderr: "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ pop3guard: <line>" (local time
//   with its zone, so that lines of machines in different zones compare);
// - journal: "<P><line>" on standard error, P the line's syslog priority,
//   as the journal reads it from a service's stream and adds its own time;
// - syslog: syslog(3) with facility mail and the line's priority.
// Lines below the logger's level are not written.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "framework/log_level.h"

namespace app {

using framework::LogLevel;

// `text` with every control byte (below 0x20, and 0x7f) shown as \xNN, so
// that a configured string (a path, a name) can never end a log line, start
// a forged one or move the cursor of the terminal that shows it. Tabs are
// shown as blanks.
std::string ShowControlBytes(const std::string& text);

enum class LogOutput {
  kAuto,  // the journal when standard error is its stream, else stderr
  kStderr,
  kJournal,
  kSyslog,
};

// "error" -> kError, ...; false for any other word.
bool ParseLogLevel(const std::string& text, LogLevel* out);
// "stderr", "journal", "syslog"; false for any other word.
bool ParseLogOutput(const std::string& text, LogOutput* out);

class Logger {
 public:
  // Takes what syslog(3) would be given: the priority (facility and level)
  // and the line. Tests pass their own.
  using SyslogWriter = std::function<void(int priority, const std::string& line)>;

  // With `enabled` false, lines are kept (Kept()) instead of written. Every
  // level is written (the demo shows what it keeps).
  explicit Logger(bool enabled = true);
  // Writes to `output` the lines at `level` or above. With kSyslog the log
  // is opened (ident "pop3guard", facility mail) unless `syslogWriter` is
  // given, and closed by the destructor.
  Logger(LogOutput output, LogLevel level, SyslogWriter syslogWriter = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // `line` is shown as ShowControlBytes shows it.
  void Line(LogLevel level, const std::string& line);
  // An info line.
  void Line(const std::string& line) { Line(LogLevel::kInfo, line); }
  std::string Kept() const;

  // Lines below `level` are dropped from now on.
  void SetLevel(LogLevel level) { level_.store(level); }
  LogLevel Level() const { return level_.load(); }
  LogOutput Output() const { return output_; }

  // The text written to standard error for `line` (kStderr or kJournal),
  // with a newline.
  static std::string Format(LogLevel level, const std::string& line, LogOutput output);
  // "2027-01-04 12:00:00.123 +0000": local time, milliseconds, the zone.
  static std::string Timestamp();
  // Whether standard error is the stream $JOURNAL_STREAM ("DEVICE:INODE")
  // names.
  static bool StderrIsJournal();

 private:
  const bool enabled_;
  const LogOutput output_;
  std::atomic<LogLevel> level_;
  const SyslogWriter syslogWriter_;
  bool syslogOpened_ = false;
  mutable std::mutex mutex_;
  std::string kept_;
};

}  // namespace app
