/*
 * Leaves the verdict to ScannerProcess and, for an infected message, picks the signature's name
 * out of the scanner's output.
 */
#include "checker/command_scanner.h"

#include <utility>

#include "checker/notice.h"
#include "checker/scanner_process.h"

namespace checker {

CommandScanner::CommandScanner(std::vector<std::string> argv, std::chrono::milliseconds timeout)
    : argv_(std::move(argv)), timeout_(timeout) {}

ScanOutcome CommandScanner::Scan(const BlockReader& read) const {
  ScanOutcome outcome = ScannerProcess::Run(argv_, timeout_, read);
  if (outcome.verdict == CheckVerdict::kInfected) {
    // "NAME: SIGNATURE FOUND" is how scanners print a finding.
    std::string_view line = outcome.detail;
    // Both searches run from the right, so colons in the file name do no harm: "a: b: Eicar FOUND"
    // gives "Eicar". Without " FOUND" the outcome stays as it was.
    const size_t found = line.rfind(" FOUND");
    if (found != std::string_view::npos) {
      line = line.substr(0, found);
      const size_t colon = line.rfind(": ");
      if (colon != std::string_view::npos) {
        line = line.substr(colon + 2);
      }
      outcome.signature = CleanDetail(line, 120);
    }
  }
  return outcome;
}

std::string CommandScanner::Name() const { return "scanner " + CleanDetail(argv_.front(), 100); }

}  // namespace checker
