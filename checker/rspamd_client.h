// The check by rspamd: the message is POSTed to /checkv2 (HTTP/1.1,
// Content-Length, one connection per message, every step within one
// deadline) and rspamd's action becomes ours:
//
//   no action, greylist   delivered (greylist: nothing to wait for here)
//   add header            delivered with X-Spam-Flag: YES and our X-Spam-*
//   rewrite subject       as add header, the Subject rspamd gives
//   soft reject           a scanner error (--on-scanner-error)
//   reject                --rspamd-reject: tag (as add header) or replace
//                         (the message gives way to our notice)
//
// A symbol whose name ends in "_VIRUS" (the antivirus module's CLAM_VIRUS
// and the like; its failures are *_FAIL) means the message is infected,
// whatever the action: the finding is the symbol's first option (the
// virus's name) or else the symbol's name. rspamd's milter fields and our
// X-Spam-* are put in every delivered message (rspamd_fields.h); the
// message's own X-Spam-* fields always go.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "checker/rspamd_reply.h"
#include "checker/scanner_address.h"

namespace checker {

enum class RspamdReject { kTag, kReplace };

// What our side knows of a message, sent as rspamd's request headers when
// set (only values of printable ASCII, at most 200 bytes; any other is
// not sent).
struct RspamdRequestInfo {
  std::string user;     // User
  std::string ip;       // IP
  std::string queueId;  // Queue-Id
};

struct RspamdOutcome {
  enum class Kind {
    kDelivered,  // `rewritten` is what the client gets
    kInfected,   // `signature` names the virus
    kRejected,   // reject with --rspamd-reject replace
    kTooLarge,   // above the size limit: not sent
    kFailed,     // a scanner error: unreachable, slow, unusable reply,
                 // soft reject
  };
  Kind kind = Kind::kFailed;
  RspamdAction action = RspamdAction::kNoAction;
  bool spam = false;  // add header, rewrite subject, reject
  std::string signature;
  std::string detail;  // one line for the log (never message text)
  std::string rewritten;
};

class RspamdClient {
 public:
  // "http://HOST:PORT" (HOST a name, an IPv4 address or a bracketed IPv6
  // one; a trailing "/" taken) or "unix:PATH". False with one line in
  // *error naming `option`.
  static bool ParseUrl(std::string_view option, std::string_view text, ScannerAddress* out,
                       std::string* error);
  // The first line of `path` (its line break left out): the controller's
  // password. False with one line in *error (never the file's content).
  static bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

  RspamdClient(ScannerAddress address, std::string password, RspamdReject reject,
               std::chrono::milliseconds timeout, size_t maxBytes, size_t maxReply);

  RspamdOutcome Check(std::string_view message, const RspamdRequestInfo& info) const;
  // Asks rspamd's /ping (as check-config does): false with one line in
  // *error when it cannot be reached or does not answer 200.
  bool Ping(std::string* error) const;
  // The request's head for `bodyBytes` (exposed for the tests).
  std::string RequestHead(size_t bodyBytes, const RspamdRequestInfo& info) const;
  // The outcome for a parsed reply (exposed for the tests).
  RspamdOutcome Judge(const RspamdResult& result, std::string_view message) const;

  size_t maxBytes() const { return maxBytes_; }
  std::string Name() const { return "rspamd " + address_.Describe(); }

 private:
  const ScannerAddress address_;
  const std::string password_;
  const RspamdReject reject_;
  const std::chrono::milliseconds timeout_;
  const size_t maxBytes_;
  const size_t maxReply_;
};

}  // namespace checker
