// How a scanner command's run ended, and the verdict that follows from it.
// ScannerProcess collects a ScannerExit; VerdictOf turns it into the
// outcome without touching a process, so each ending is testable alone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "checker/message_scanner.h"

namespace checker {

struct ScannerExit {
  bool timedOut = false;
  // The message could not be read, or waiting on the scanner failed.
  bool inputFailed = false;
  // Every byte of the message went into the scanner's standard input.
  bool inputComplete = false;
  // The exit status was collected (false when another reaper took it).
  bool reaped = false;
  int waitStatus = 0;  // as waitpid gives it
  // What went wrong before the scanner ended, when more is known than
  // inputFailed says.
  std::string failure;
  // The scanner's standard output and error, bounded.
  std::string output;
};

// Exit code 0 is clean only when the scanner read the whole message; 1 is
// infected; anything else, a signal, a time-out or a failed input is an
// error. `timeout` is named in the time-out's detail.
ScanOutcome VerdictOf(const ScannerExit& exit, std::chrono::milliseconds timeout);

// The first line of `output` holding "FOUND" (how scanners name a
// finding), else its first non-empty line; cleaned for a log line.
std::string DetailLine(std::string_view output);

}  // namespace checker
