// clamd as a MessageScanner: one connection per message, the message sent
// with zINSTREAM in length-prefixed chunks, clamd's reply parsed
// (ClamdReply). Every step of one scan shares one deadline. An unreachable
// clamd, a time-out, an ERROR reply (such as a message above clamd's
// StreamMaxLength) or a malformed one is a scanner error, never clean.
// A reply counts only in order: after the zero-length terminator chunk is
// written, with every byte of the stream taken by clamd, and followed by
// clamd's plain close. An answer while the stream is still being written
// (the socket is read while it is written), a reset after the reply or a
// close before it is a scanner error whatever the answer says.
#pragma once

#include <chrono>
#include <string>

#include "checker/message_scanner.h"
#include "checker/scanner_address.h"

namespace checker {

class ClamdScanner final : public MessageScanner {
 public:
  // Message bytes per chunk.
  static constexpr size_t kChunkSize = 64 * 1024;

  ClamdScanner(ScannerAddress address, std::chrono::milliseconds timeout);

  // MessageScanner
  ScanOutcome Scan(const BlockReader& read) const override;
  std::string Name() const override { return "clamd " + address_.Describe(); }

  // Sends zPING and expects PONG: true when clamd answers in time.
  bool Ping(std::string* error) const;

 private:
  const ScannerAddress address_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace checker
