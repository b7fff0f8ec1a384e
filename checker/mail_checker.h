// The mail checker service: answers mail-check requests (MSGCLS_MAIL_CHECK)
// by examining the plain message in the request's IO object and, when it
// must not reach the client, replacing it with a short plain-text notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_object.h"

namespace framework {
class Host;
}

namespace checker {

enum class CheckVerdict { kClean, kInfected, kError };

// What happens to a message whose scanner failed.
enum class OnScannerError { kPass, kReject };

struct CheckerOptions {
  // Empty: the built-in check for the standard antivirus test string.
  // Otherwise the scanner's argument vector (started without a shell), which
  // gets the plain message on standard input: exit 0 clean, 1 infected,
  // anything else an error.
  std::vector<std::string> scannerArgv;
  uint32_t scannerTimeoutSeconds = 60;
  OnScannerError onScannerError = OnScannerError::kReject;
  // Test aid: a checker that passes every message unchanged.
  bool passAll = false;
  // Asked for the mail client's process when a request's MAILER_PID is 0,
  // with the object the request was sent on; 0 when not known.
  std::function<uint32_t(HostObject* sentOn)> clientProcessOf;
};

// One decision, reported to the observer (never the message text).
struct CheckDecision {
  CheckVerdict verdict = CheckVerdict::kClean;
  bool replaced = false;
  uint64_t messageBytes = 0;
  uint32_t mailerPid = 0;
  std::string detail;  // e.g. the scanner's finding or error, one line
};

class MailChecker {
 public:
  // `host` must outlive the checker.
  MailChecker(framework::Host& host, CheckerOptions options);
  // Detaches.
  ~MailChecker();
  MailChecker(const MailChecker&) = delete;
  MailChecker& operator=(const MailChecker&) = delete;

  // Starts answering mail-check requests sent on `source` or below it.
  HostError Attach(HostObject* source);
  void Detach();

  // Called after each decision, in the checking thread.
  void SetObserver(std::function<void(const CheckDecision&)> observer);

  // Examines the plain message in `io` and rewrites it when needed.
  CheckDecision Check(HostObject* io, uint32_t mailerPid);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace checker
