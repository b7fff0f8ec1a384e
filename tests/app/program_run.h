// Runs the pop3guard program as a child process for tests: arguments as a
// vector, standard error collected line by line, signals, exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

class ProgramRun {
 public:
  // Starts `program` with `args` (without the program name).
  ProgramRun(const std::string& program, const std::vector<std::string>& args);
  // Kills the child if it still runs, and reaps it.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int signal);
  // The exit code, -1 when it did not end within `timeout` (or died of a
  // signal).
  int Wait(std::chrono::milliseconds timeout);

  // Waits until a line of standard error contains `text`; answers that line
  // (empty on time-out or when the program ended without it).
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> StderrLines() const;
  std::string Stdout() const;

 private:
  void Reader(int fd, bool isStderr);

  pid_t pid_ = -1;
  std::thread stdoutReader_;
  std::thread stderrReader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderrPartial_;
  std::vector<std::string> stderrLines_;
  bool stderrClosed_ = false;
  bool stdoutClosed_ = false;
  bool reaped_ = false;
  int exitCode_ = -1;
};

}  // namespace app_test
