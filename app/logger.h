// Log lines on standard error, one write per line: each with a timestamp,
// or, when standard error is the systemd journal ($JOURNAL_STREAM names
// it), with the line's syslog priority instead ("<3>" for "error: ..." and
// "reload refused: ...", "<4>" for "warning: ...", "<6>" else), as the
// journal adds its own time.
#pragma once

#include <mutex>
#include <string>

namespace app {

// `text` with every control byte (below 0x20, and 0x7f) shown as \xNN, so
// that a configured string (a path, a name) can never end a log line, start
// a forged one or move the cursor of the terminal that shows it. Tabs are
// shown as blanks.
std::string ShowControlBytes(const std::string& text);

class Logger {
 public:
  // With `enabled` false, lines are kept (Kept()) instead of written.
  explicit Logger(bool enabled = true);

  // Writes "YYYY-MM-DD HH:MM:SS.mmm pop3guard: <line>" (or "<P><line>" to
  // the journal). `line` is shown as ShowControlBytes shows it.
  void Line(const std::string& line);
  std::string Kept() const;

  // The text written for `line`, with a newline.
  static std::string Format(const std::string& line, bool journal);
  static std::string Timestamp();
  // Whether standard error is the stream $JOURNAL_STREAM ("DEVICE:INODE")
  // names.
  static bool StderrIsJournal();

 private:
  const bool enabled_;
  const bool journal_;
  mutable std::mutex mutex_;
  std::string kept_;
};

}  // namespace app
