// An external scanner command as a MessageScanner (ScannerProcess: one
// process per message, the verdict from its exit code).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "checker/message_scanner.h"

namespace checker {

class CommandScanner final : public MessageScanner {
 public:
  // REQUIRES: argv is not empty.
  CommandScanner(std::vector<std::string> argv, std::chrono::milliseconds timeout);

  // MessageScanner
  ScanOutcome Scan(const BlockReader& read) const override;
  std::string Name() const override;

 private:
  const std::vector<std::string> argv_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace checker
