// The mail checker service: answers mail-check requests (MSGCLS_MAIL_CHECK)
// by examining the plain message in the request's IO object.
//
// One virus scanner (the built-in test-string check, an external scanner
// command, clamd or an ICAP service, each a MessageScanner) judges the message first. An
// infected message is written to the quarantine, when there is one, and
// replaced with a short plain-text notice. A message the scanner could not
// check is deferred (the request answers a failure code: the plug-in does
// not deliver it and the session ends before the message's end, so it stays
// on the server), replaced with a notice, or passed, as the options say.
// With spamd, a message is tagged before the scan: spamd's X-Spam-* header
// fields (only those that cannot carry content) are put into it, and the
// message's own X-Spam-* fields are removed whether or not spamd is asked
// or answers; tagging that fails passes the message untagged. The scanner
// then judges the message as it will be delivered, tags included. Answers
// that are no message (LIST, UIDL, CAPA listings, as the request's
// POP3_ANSWER says) are never tagged and never replaced: infected, or not
// checked where a notice would stand in, they are deferred.
//
// The action (CheckerOptions::action) says what becomes of an infected
// message: replaced as above; or, to roll a checker out, delivered with a
// field of ours naming the finding (kTag; see checker/virus_tag.h), or
// delivered unchanged and only logged (kLog). Neither quarantines; an
// infected listing is then delivered unchanged too. A scanner error still
// follows onScannerError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checker/check_gate.h"
#include "checker/message_scanner.h"
#include "checker/rspamd_client.h"
#include "framework/log_level.h"
#include "host/custom_properties.h"
#include "host/host_object.h"

namespace framework {
class Host;
}

namespace checker {

// What happens to a message whose scanner failed.
enum class OnScannerError {
  kPass,    // delivered unchecked
  kReject,  // replaced by a "could not be checked" notice
  kDefer,   // not delivered: the session ends, the message stays on the server
};

// What becomes of an infected message.
enum class CheckAction {
  kReplace,  // replaced by a notice (and quarantined, with a quarantine)
  kTag,      // delivered with the X-Pop3guard-Virus field naming the finding
  kLog,      // delivered unchanged; the finding is logged and counted
};

inline constexpr size_t kCheckActionCount = 3;

// "replace", "tag", "log".
const char* CheckActionName(CheckAction action);

// A callback the checker is wired with: not a setting, so options that
// differ only in it are equal (one checker serves every route whose
// settings are).
template <typename Signature>
class CheckerHook : public std::function<Signature> {
 public:
  using Function = std::function<Signature>;
  using Function::Function;
  CheckerHook() = default;
  // Not explicit: a plain function is a hook.
  CheckerHook(Function callback) : Function(std::move(callback)) {}
  friend bool operator==(const CheckerHook&, const CheckerHook&) { return true; }
};

// Where a message comes from, as far as the front end knows it (each
// value empty when it does not): recorded with a quarantined copy.
struct MessageOrigin {
  std::string route;  // the route's name
  std::string user;   // the client's user name (USER, AUTH)
  std::string uidl;   // the message's unique id on the server
  // The command whose answer the checked body is, as the plug-in's dialogue
  // placed it (the request's POP3_ANSWER). Only RETR and TOP answers are
  // mail; any other body (LIST, UIDL, CAPA, ...) is parsed by the client and
  // is never rewritten: found infected or not checked, it is deferred.
  // kUnknown (a request that does not say) is taken for a message.
  host::AnsweredCommand answered = host::AnsweredCommand::kUnknown;
  uint64_t session = 0;    // the session's number in the log (0: none known)
  std::string clientIp{};  // the client's address, as rspamd's IP header (empty: unknown)
};

// Every member is a setting of the checker but the two hooks at the end:
// equal options make equal checkers, so routes share one (a member added
// here takes part in that by itself).
struct CheckerOptions {
  // Both empty: the built-in check for the standard antivirus test string.
  // scannerArgv: the scanner's argument vector (started without a shell),
  // which gets the plain message on standard input: exit 0 clean,
  // 1 infected, anything else an error.
  std::vector<std::string> scannerArgv;
  // clamd at "unix:PATH" or "tcp:HOST:PORT" (excludes scannerArgv).
  std::string clamdAddress;
  // An ICAP service, "icap://HOST[:PORT]/SERVICE" (excludes clamdAddress
  // and scannerArgv).
  std::string icapUrl;
  // The time one scan may take (scanner command or clamd).
  uint32_t scannerTimeoutSeconds = 60;
  OnScannerError onScannerError = OnScannerError::kDefer;
  // spamd at "unix:PATH" or "tcp:HOST:PORT": tags the messages before
  // they are scanned; the messages' own X-Spam-* fields are removed.
  std::string spamdAddress;
  uint32_t spamdTimeoutSeconds = 30;
  // Larger messages are passed untagged (as spamc does); their header
  // block must end within this many bytes for their own X-Spam-* fields to
  // be removed, else they are deferred.
  uint64_t maxSpamBytes = 512 * 1024;
  // rspamd at "http://HOST:PORT" or "unix:PATH" (excludes spamdAddress):
  // checks each message before the virus scan (rspamd_client.h gives how
  // its actions map to ours). Messages above maxSpamBytes are not sent.
  std::string rspamdUrl;
  // A file whose first line is the controller's password (empty: none).
  std::string rspamdPasswordFile;
  RspamdReject rspamdReject = RspamdReject::kTag;
  uint32_t rspamdTimeoutSeconds = 30;
  uint64_t maxRspamdReplyBytes = 256 * 1024;
  // A Maildir for every message replaced by a notice (empty: none).
  std::string quarantineDir;
  // What becomes of an infected message.
  CheckAction action = CheckAction::kReplace;
  // kTag: put before the Subject of an infected message (empty: none).
  // Printable ASCII, at most kMaxSubjectPrefix characters (the settings
  // check it; the checker cleans it again).
  std::string tagSubjectPrefix;
  // Test aid: a checker that passes every message unchanged.
  bool passAll = false;
  // Where the checks beyond the bound on those running at once wait (null:
  // no bound). Shared with the checker a reload puts in place, so that the
  // bound counts the checks of both. The program sets its limit from
  // maxConcurrentChecks when the settings take effect.
  std::shared_ptr<CheckGate> gate;
  // --max-concurrent-checks: 0 for no bound.
  uint32_t maxConcurrentChecks = 0;
  // Asked for the mail client's process when a request's MAILER_PID is 0,
  // with the object the request was sent on; 0 when not known.
  CheckerHook<uint32_t(HostObject* sentOn)> clientProcessOf;
  // Asked for each request's origin, with the object it was sent on; none
  // set: every value "unknown" in the quarantine's record.
  CheckerHook<MessageOrigin(HostObject* sentOn)> originOf;

  bool operator==(const CheckerOptions&) const = default;
};

// One decision, reported to the observer (never the message text).
struct CheckDecision {
  enum class SpamTag {
    kNotAsked,   // no spamd, not a message, or the check failed first
    kTagged,     // spamd's fields were added (before the scan)
    kNotTagged,  // untagged: too large, or spamd failed
  };

  CheckVerdict verdict = CheckVerdict::kClean;
  bool replaced = false;
  // The checker's action; for an infected message delivered (not
  // deferred) it says what was done: kTag, with the field added (tagged).
  CheckAction action = CheckAction::kReplace;
  bool tagged = false;
  // The check request failed on purpose: the message is not delivered and
  // stays on the server.
  bool deferred = false;
  uint64_t messageBytes = 0;
  uint32_t mailerPid = 0;
  MessageOrigin origin;
  std::string detail;     // e.g. the scanner's finding or error, one line
  std::string signature;  // what was found, when the scanner names it
  std::string quarantineFile;
  SpamTag spamTag = SpamTag::kNotAsked;
  bool spam = false;       // kTagged: spamd's verdict
  std::string spamDetail;  // "spam, score 1000.0 / 5.0", or why not tagged
  // kNotTagged because spamd failed (not because the message was too large).
  bool spamdFailed = false;
  // rspamd could not check the message (the verdict is then an error
  // unless the virus scanner found something).
  bool rspamdFailed = false;
  // How long the whole check took: scan, quarantine, notice, spam tagging.
  std::chrono::microseconds duration{0};
  // How long it waited for its turn before (0: it did not wait), and the
  // bound it waited under (CheckerOptions::gate).
  std::chrono::microseconds waited{0};
  uint32_t checkLimit = 0;
};

// The decision's log line: the session (number, route, user name) when
// known, the client's process when it was found, verdict, signature, what
// became of the message.
std::string DescribeDecision(const CheckDecision& decision);
// Warning for what an operator must look at (a scanner or spamd that failed,
// a deferred message), info for a check that did its work.
framework::LogLevel DecisionLevel(const CheckDecision& decision);
// One line naming the scanner, the spam tagger and the quarantine.
std::string DescribeOptions(const CheckerOptions& options);

class MailChecker {
 public:
  // `host` must outlive the checker.
  MailChecker(framework::Host& host, CheckerOptions options);
  // Detaches.
  ~MailChecker();
  MailChecker(const MailChecker&) = delete;
  MailChecker& operator=(const MailChecker&) = delete;

  // Checks the options (addresses) and makes the quarantine's folders.
  // False with one line in *error; a checker that failed here answers
  // every check as a scanner error.
  bool Prepare(std::string* error);

  // Whether the daemons that are asked over the network answer now (rspamd's
  // /ping), for check-config: false with one line in *problem. Nothing
  // else depends on it; a daemon that is down is a scanner error per message.
  bool ProbeDaemons(std::string* problem);
  // Asks a scanner that is a service (ICAP) whether it can be used, as
  // check-config does: true with what it offers in *description (empty
  // for a scanner with nothing to ask), else false with *error.
  bool ProbeScanner(std::string* description, std::string* error) const;

  // Starts answering mail-check requests sent on `source` or below it.
  HostError Attach(HostObject* source);
  void Detach();

  // Called after each decision, in the checking thread.
  void SetObserver(std::function<void(const CheckDecision&)> observer);

  // Examines the plain message in `io` and rewrites it when needed.
  CheckDecision Check(HostObject* io, uint32_t mailerPid, const MessageOrigin& origin = {});

  // Answers one mail-check request for `io`, sent on `sentOn`, as the
  // handler Attach installs does: the mail client's process id (the
  // message's MAILER_PID property, else CheckerOptions::clientProcessOf),
  // the origin (CheckerOptions::originOf), Check, and ERR_OK, or a failure code for a deferred
  // message (the plug-in then does not deliver it). For a caller that routes the requests itself.
  HostError Answer(HostObject* sentOn, HostObject* io);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace checker
