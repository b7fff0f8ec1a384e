/*
 * Sends a message to clamd over a fresh connection and turns the answer into a ScanOutcome. Scan
 * connects, sends the command, then each block behind its length, then a zero length, and reads
 * the reply last; ReadReply feeds what arrives to a ClamdReplyReader. Ping uses the same
 * connection and reader for a plain sign of life.
 */
#include "checker/clamd_scanner.h"

#include <memory>
#include <utility>

#include "checker/clamd_reply.h"
#include "checker/scanner_connection.h"

namespace checker {

namespace {

// Both commands are sent with their terminating NUL (the z form): clamd
// then ends its reply with a NUL too.
constexpr std::string_view kInstream{"zINSTREAM\0", 10};
constexpr std::string_view kPing{"zPING\0", 6};
// A chunk length of zero, which tells clamd that the stream is complete.
constexpr std::string_view kEndOfStream{"\0\0\0\0", 4};
constexpr size_t kPrefixBytes = 4;

// Writes the length in network byte order, high byte first: 65536 becomes 00 01 00 00.
void PutLength(char* out, uint32_t length) {
  out[0] = static_cast<char>((length >> 24) & 0xffu);
  out[1] = static_cast<char>((length >> 16) & 0xffu);
  out[2] = static_cast<char>((length >> 8) & 0xffu);
  out[3] = static_cast<char>(length & 0xffu);
}

// Reads clamd's reply until its NUL, the daemon's end or the deadline.
// False with *error when the connection failed before a whole reply.
bool ReadReply(ScannerConnection& connection, ScannerConnection::Deadline deadline,
               ClamdReplyReader* reader, std::string* error) {
  char buffer[512];
  while (reader->state() == ClamdReplyReader::State::kMore) {
    const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, error);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;  // closed: Reply() says what was cut short
    }
    reader->Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return true;
}

ScanOutcome ErrorOutcome(std::string detail, bool timedOut = false) {
  ScanOutcome outcome;
  outcome.verdict = CheckVerdict::kError;
  outcome.detail = std::move(detail);
  outcome.timedOut = timedOut;
  return outcome;
}

// Tells a time-out from other failures by the wording of the error, so it depends on connection
// errors keeping the words "timed out".
bool IsTimeOut(const std::string& error) { return error.find("timed out") != std::string::npos; }

}  // namespace

ClamdScanner::ClamdScanner(ScannerAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

ScanOutcome ClamdScanner::Scan(const BlockReader& read) const {
  // Fixed once for the whole scan: time spent connecting or sending is no longer there for the
  // reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  ScannerConnection connection;
  std::string error;
  if (!connection.Connect(address_, deadline, &error)) {
    return ErrorOutcome("clamd " + error, IsTimeOut(error));
  }
  if (!connection.SendAll(kInstream, deadline, &error)) {
    return ErrorOutcome("clamd " + address_.Describe() + ": " + error, IsTimeOut(error));
  }
  // The block is read in behind four free bytes, so that its length and data go out in one piece
  // without copying.
  std::unique_ptr<char[]> chunk(new char[kPrefixBytes + kChunkSize]);
  bool sent = true;
  for (;;) {
    const int64_t n = read(chunk.get() + kPrefixBytes, kChunkSize);
    if (n < 0) {
      // Leaves without sending the end mark, so the part sent so far is not put forward as a whole
      // message.
      return ErrorOutcome("the message could not be read");
    }
    const auto length = static_cast<uint32_t>(n);
    PutLength(chunk.get(), length);
    // A block of 1000 bytes goes out as 1004; at the end of the message just the four zero bytes
    // are sent.
    const std::string_view piece =
        n == 0 ? kEndOfStream : std::string_view(chunk.get(), kPrefixBytes + length);
    if (connection.Readable()) {
      // An answer before the end of the stream is about a part of it.
      error = "clamd answered before the end of the message";
      sent = false;
      break;
    }
    if (!connection.SendAll(piece, deadline, &error)) {
      // clamd may have answered and closed early (a size limit): its reply
      // says why.
      sent = false;
      break;
    }
    if (n == 0) {
      break;
    }
  }
  ClamdReplyReader reader;
  std::string replyError;
  if (!ReadReply(connection, deadline, &reader, &replyError)) {
    // When sending had already failed, that error is the cause and the failed read merely follows
    // from it, so the first one is reported.
    const std::string& why = sent ? replyError : error;
    return ErrorOutcome("clamd " + address_.Describe() + ": " + why, IsTimeOut(why));
  }
  const ClamdReply reply = reader.Reply();
  // After an incomplete send an OK or FOUND would speak for a part of the message. Just clamd's
  // own error is taken over, since it can explain why the sending stopped.
  if (!sent && reply.kind != ClamdReply::Kind::kError) {
    return ErrorOutcome("clamd " + address_.Describe() + ": " + error +
                        (reader.line().empty() ? std::string() : " (reply: " + reply.text + ")"));
  }
  ScanOutcome outcome;
  switch (reply.kind) {
    case ClamdReply::Kind::kClean:
      outcome.verdict = CheckVerdict::kClean;
      outcome.detail = "clamd: OK";
      break;
    case ClamdReply::Kind::kFound:
      outcome.verdict = CheckVerdict::kInfected;
      outcome.signature = reply.signature;
      outcome.detail = reply.signature;
      break;
    case ClamdReply::Kind::kError:
    case ClamdReply::Kind::kMalformed:
      outcome.verdict = CheckVerdict::kError;
      outcome.detail = "clamd: " + reply.text;
      break;
  }
  return outcome;
}

bool ClamdScanner::Ping(std::string* error) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  ScannerConnection connection;
  if (!connection.Connect(address_, deadline, error) ||
      !connection.SendAll(kPing, deadline, error)) {
    return false;
  }
  ClamdReplyReader reader;
  if (!ReadReply(connection, deadline, &reader, error)) {
    return false;
  }
  // The reader leaves the NUL out of line(), hence the plain "PONG"; the state test refuses a PONG
  // whose NUL did not arrive.
  if (reader.state() != ClamdReplyReader::State::kComplete || reader.line() != "PONG") {
    *error = "no PONG from clamd " + address_.Describe();
    return false;
  }
  return true;
}

}  // namespace checker
