/*
 * Maps the way a scanner run ended to a verdict and a line of detail. VerdictOf rules out the
 * endings without a usable exit code first, then reads the code and takes its wording from
 * DetailLine. It sets a verdict only for codes 0 and 1; the other endings keep the one a new
 * ScanOutcome starts with.
 */
#include "checker/scanner_exit.h"

#include <sys/wait.h>

#include "checker/notice.h"

namespace checker {

std::string DetailLine(std::string_view output) {
  std::string first;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    std::string line = CleanDetail(output.substr(start, end - start));
    if (line.find("FOUND") != std::string::npos) {
      return line;
    }
    // A blank line leaves this empty, so the next line gets its chance; later lines matter only if
    // they hold "FOUND".
    if (first.empty()) {
      first = line;
    }
    // For a last line without a line break, end is the size, so start passes it and the loop
    // stops.
    start = end + 1;
  }
  return first;
}

ScanOutcome VerdictOf(const ScannerExit& exit, std::chrono::milliseconds timeout) {
  ScanOutcome outcome;
  outcome.timedOut = exit.timedOut;
  // Tested before the wait status, because a scanner that ran out of time is killed with SIGKILL
  // and would otherwise be reported as dying from signal 9.
  if (exit.timedOut) {
    outcome.detail = "scanner timed out after " + std::to_string(timeout.count()) + " ms";
    return outcome;
  }
  if (exit.inputFailed) {
    outcome.detail = exit.failure.empty() ? "the message could not be read" : exit.failure;
    return outcome;
  }
  if (!exit.reaped) {
    // Reaped elsewhere (SIGCHLD ignored, or a reaper thread): no verdict.
    outcome.detail = "the scanner's exit status was lost";
    return outcome;
  }
  if (WIFSIGNALED(exit.waitStatus)) {
    outcome.detail = "scanner was killed by signal " + std::to_string(WTERMSIG(exit.waitStatus));
    return outcome;
  }
  if (!WIFEXITED(exit.waitStatus)) {
    outcome.detail = "scanner ended abnormally";
    return outcome;
  }
  const std::string line = DetailLine(exit.output);
  outcome.exitCode = WEXITSTATUS(exit.waitStatus);
  switch (outcome.exitCode) {
    case 0:
      if (!exit.inputComplete) {
        // It cannot have examined what it did not read.
        outcome.detail = "scanner reported clean without reading the whole message";
        return outcome;
      }
      outcome.verdict = CheckVerdict::kClean;
      outcome.detail = line;
      return outcome;
    case 1:
      // Unlike code 0 this does not ask for inputComplete: a scanner may stop reading once it has
      // found something.
      outcome.verdict = CheckVerdict::kInfected;
      outcome.detail = line.empty() ? "scanner reported an infection" : line;
      return outcome;
    default:
      outcome.detail = "scanner exited with code " + std::to_string(outcome.exitCode);
      if (!line.empty()) {
        outcome.detail += ": " + line;
      }
      return outcome;
  }
}

}  // namespace checker
