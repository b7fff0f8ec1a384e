// Runs an external scanner on one message: the message goes to the
// scanner's standard input, its exit code is the verdict (0 clean,
// 1 infected, anything else an error).
//
// The scanner is started with an argument vector (looked up on PATH, never
// through a shell), in a process group of its own, with default signal
// dispositions and no descriptor of ours but its three standard ones. It
// gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so
// that no scanner outlives pop3guard, however that ends. The message is
// streamed in blocks as the scanner reads it; the scanner's standard output
// and standard error are captured, bounded, for one line of detail. However
// the check ends (exit, time-out, a message that cannot be read), the whole
// process group is killed and the scanner reaped before Run returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checker/message_scanner.h"

namespace checker {

class ScannerProcess {
 public:
  // Output kept for the detail line; the rest is read and dropped.
  static constexpr size_t kMaxCapturedOutput = 8192;
  static constexpr size_t kBlockSize = 64 * 1024;

  // REQUIRES: argv is not empty.
  static ScanOutcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const BlockReader& read);

  // Kills the process group of every scanner running now; each Run waiting
  // on one answers at once, with ScanOutcome::stopped set. pop3guard calls
  // it when a stop cuts the sessions off (a hung scanner would otherwise
  // hold the stop up to the scanner time-out) and before it exits at once,
  // since the death signal reaches the scanner only, not what it started.
  // Scans started later run as usual. Thread-safe; answers how many were
  // killed.
  static size_t EndAll();
};

}  // namespace checker
