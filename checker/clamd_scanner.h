// clamd as a MessageScanner: the message sent with zINSTREAM in
// length-prefixed chunks, clamd's reply parsed (ClamdReply). Every step of
// one scan shares one deadline. An unreachable clamd, a time-out, an ERROR
// reply (such as a message above clamd's StreamMaxLength) or a malformed
// one is a scanner error, never clean.
//
// On a unix socket the scans go through clamd sessions (zIDSESSION) kept
// open between messages (ClamdSessionPool); over TCP, and with
// ClamdSessionLimits::maxIdle 0, each message has a connection of its own.
//
// A reply counts only in order: after the zero-length terminator chunk is
// written, with every byte of the stream taken by clamd (on a unix socket
// the kernel says how many clamd has not read; over TCP only clamd's plain
// close after its reply proves it, so TCP keeps a connection per message),
// and in a session numbered for this request, with nothing behind it. An
// answer while the stream is still being written (the socket is read while
// it is written), a reset after the reply, a close before it, a reply
// numbered for another request is a scanner error whatever the answer
// says, and the connection is not used again. A session kept from an
// earlier scan that turns out closed before clamd said anything of its
// reply (clamd's ReadTimeout, a restart) is no error: the message is sent
// once more, on a fresh connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "checker/clamd_session_pool.h"
#include "checker/message_scanner.h"
#include "checker/scanner_address.h"

namespace checker {

class ClamdScanner final : public MessageScanner {
 public:
  // Message bytes per chunk, at most.
  static constexpr size_t kChunkSize = 64 * 1024;

  ClamdScanner(ScannerAddress address, std::chrono::milliseconds timeout,
               ClamdSessionLimits sessions = {});

  // MessageScanner
  // Reads the message once: a session found closed is a scanner error here.
  ScanOutcome Scan(const BlockReader& read) const override;
  ScanOutcome ScanFrom(const MessageSource& open, uint64_t size) const override;
  using MessageScanner::ScanFrom;
  std::string Name() const override { return "clamd " + address_.Describe(); }

  // Sends zPING and expects PONG: true when clamd answers in time.
  bool Ping(std::string* error) const;

  // Sessions waiting for the next scan (0 without sessions).
  size_t IdleSessions() const { return pool_ != nullptr ? pool_->idle() : 0; }

 private:
  ScanOutcome Run(const MessageSource& open, bool mayResend) const;

  const ScannerAddress address_;
  const std::chrono::milliseconds timeout_;
  const std::unique_ptr<ClamdSessionPool> pool_;  // null: a connection per message
};

}  // namespace checker
