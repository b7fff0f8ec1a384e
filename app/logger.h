// Timestamped log lines on standard error, one write per line.
#pragma once

#include <mutex>
#include <string>

namespace app {

class Logger {
 public:
  // With `enabled` false, lines are kept (Kept()) instead of written.
  explicit Logger(bool enabled = true) : enabled_(enabled) {}

  // Writes "YYYY-MM-DD HH:MM:SS.mmm pop3guard: <line>". Tabs in `line` are
  // shown as blanks.
  void Line(const std::string& line);
  std::string Kept() const;

  static std::string Timestamp();

 private:
  const bool enabled_;
  mutable std::mutex mutex_;
  std::string kept_;
};

}  // namespace app
