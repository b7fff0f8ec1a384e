// How much a log line asks of the operator, and the function that takes
// lines with their level. The level is the call's, never guessed from the
// text, so that a service manager's or syslog's filter ("warning and worse")
// shows exactly the lines someone must act on.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace framework {

// Ordered as syslog orders them: a smaller value is more severe.
enum class LogLevel {
  kError = 3,    // pop3guard could not start or cannot serve
  kWarning = 4,  // something to act on: a scanner down, a refused
                 // certificate, a limit reached, a deferred message
  kInfo = 6,     // what sessions and checks did
  kDebug = 7,    // the plug-in's trace lines
};

// "error", "warning", "info", "debug".
inline const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      break;
  }
  return "debug";
}

// Takes a line with its level. Made from a function of (level, line) or,
// for callers that only collect text (tests), of the line alone; empty
// writes nothing. Copies share nothing but what the function holds.
class LogWriter {
 public:
  using Leveled = std::function<void(LogLevel, const std::string&)>;

  LogWriter() = default;
  template <typename F,
            std::enable_if_t<std::is_invocable_v<F&, LogLevel, const std::string&>, int> = 0>
  LogWriter(F write) : write_(std::move(write)) {}  // NOLINT(google-explicit-constructor)
  template <typename F, std::enable_if_t<std::is_invocable_v<F&, const std::string&> &&
                                             !std::is_invocable_v<F&, LogLevel, const std::string&>,
                                         int> = 0>
  LogWriter(F write)  // NOLINT(google-explicit-constructor)
      : write_(Plain(std::function<void(const std::string&)>(std::move(write)))) {}

  void operator()(LogLevel level, const std::string& line) const {
    if (write_) {
      write_(level, line);
    }
  }
  // An info line.
  void operator()(const std::string& line) const { (*this)(LogLevel::kInfo, line); }
  explicit operator bool() const { return static_cast<bool>(write_); }

 private:
  static Leveled Plain(std::function<void(const std::string&)> write) {
    if (!write) {
      return {};
    }
    return [write = std::move(write)](LogLevel, const std::string& line) { write(line); };
  }

  Leveled write_;
};

}  // namespace framework
