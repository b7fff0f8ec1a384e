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
constexpr std::string_view kEndOfStream{"\0\0\0\0", 4};
constexpr size_t kPrefixBytes = 4;

void PutLength(char* out, uint32_t length) {
  out[0] = static_cast<char>((length >> 24) & 0xffu);
  out[1] = static_cast<char>((length >> 16) & 0xffu);
  out[2] = static_cast<char>((length >> 8) & 0xffu);
  out[3] = static_cast<char>(length & 0xffu);
}

enum class ReplyEnd {
  kWhole,   // up to its NUL
  kClosed,  // the daemon closed first: the reader says what was cut short
  kFailed,  // a reset, another socket error or the deadline (*error)
};

// Reads clamd's reply until its NUL, the daemon's end or the deadline, in
// as many pieces as it comes in.
ReplyEnd ReadReply(ScannerConnection& connection, ScannerConnection::Deadline deadline,
                   ClamdReplyReader* reader, std::string* error) {
  char buffer[512];
  while (reader->state() == ClamdReplyReader::State::kMore) {
    const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, error);
    if (n < 0) {
      return ReplyEnd::kFailed;
    }
    if (n == 0) {
      return ReplyEnd::kClosed;
    }
    reader->Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return ReplyEnd::kWhole;
}

enum class AfterReply {
  kClosed,    // a plain end: clamd read everything, answered and closed
  kTrailing,  // more bytes came
  kFailed,    // a reset (it closed with our bytes unread), or the deadline
};

// clamd closes the connection after its one reply. Waiting for that end
// shows a peer that answered with part of the stream still unread: its
// close is then a reset, even when the whole request went into the socket
// buffers before the answer came.
AfterReply ReadToEnd(ScannerConnection& connection, ScannerConnection::Deadline deadline,
                     ClamdReplyReader* reader, std::string* error) {
  if (reader->trailing()) {
    return AfterReply::kTrailing;
  }
  char buffer[64];
  const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, error);
  if (n < 0) {
    return AfterReply::kFailed;
  }
  return n == 0 ? AfterReply::kClosed : AfterReply::kTrailing;
}

ScanOutcome ErrorOutcome(std::string detail, bool timedOut = false) {
  ScanOutcome outcome;
  outcome.verdict = CheckVerdict::kError;
  outcome.detail = std::move(detail);
  outcome.timedOut = timedOut;
  return outcome;
}

bool IsTimeOut(const std::string& error) { return error.find("timed out") != std::string::npos; }

constexpr std::string_view kEarly = " answered before the end of the message: ";

// clamd spoke (or went away) before the terminating chunk was written: its
// answer, whatever it says, is about a part of the message at most, so it
// is a scanner error, never a verdict. Its words go into the detail: real
// clamd answers "INSTREAM size limit exceeded. ERROR" this way.
ScanOutcome EarlyAnswer(const std::string& who, ScannerConnection& connection,
                        ScannerConnection::Deadline deadline, const std::string& sendError) {
  ClamdReplyReader reader;
  std::string error;
  const ReplyEnd end = ReadReply(connection, deadline, &reader, &error);
  if (end == ReplyEnd::kWhole || !reader.line().empty()) {
    return ErrorOutcome(who + std::string(kEarly) + reader.Reply().text);
  }
  if (end == ReplyEnd::kFailed && IsTimeOut(error)) {
    return ErrorOutcome(who + ": " + error, true);
  }
  const std::string& why = end == ReplyEnd::kFailed ? error : sendError;
  return ErrorOutcome(who +
                      " closed the connection without a reply, before the end of the message" +
                      (why.empty() ? std::string() : " (" + why + ")"));
}

// The whole stream, terminator included, is written: the reply counts
// once clamd has provably read all of it and closed.
ScanOutcome InOrderAnswer(const std::string& who, ScannerConnection& connection,
                          ScannerConnection::Deadline deadline) {
  ClamdReplyReader reader;
  std::string error;
  const ReplyEnd end = ReadReply(connection, deadline, &reader, &error);
  if (end == ReplyEnd::kFailed) {
    if (reader.line().empty() && !IsTimeOut(error)) {
      return ErrorOutcome(who + " closed the connection without a reply (" + error + ")");
    }
    return ErrorOutcome(who + ": " + error, IsTimeOut(error));
  }
  const ClamdReply reply = reader.Reply();
  if (end == ReplyEnd::kClosed) {
    return ErrorOutcome("clamd: " + reply.text);  // cut short: not a verdict
  }
  if (connection.Unconsumed() > 0) {
    return ErrorOutcome(who + std::string(kEarly) + reply.text + " (it had not read all of it)");
  }
  switch (ReadToEnd(connection, deadline, &reader, &error)) {
    case AfterReply::kClosed:
      break;
    case AfterReply::kTrailing:
      return ErrorOutcome(who + " sent more after its reply: " + reply.text);
    case AfterReply::kFailed:
      if (IsTimeOut(error)) {
        return ErrorOutcome(who + " did not close the connection after its reply (" + error + ")",
                            true);
      }
      return ErrorOutcome(who + std::string(kEarly) + reply.text + " (then " + error + ")");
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

}  // namespace

ClamdScanner::ClamdScanner(ScannerAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

ScanOutcome ClamdScanner::Scan(const BlockReader& read) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string who = "clamd " + address_.Describe();
  ScannerConnection connection;
  std::string error;
  if (!connection.Connect(address_, deadline, &error)) {
    return ErrorOutcome("clamd " + error, IsTimeOut(error));
  }
  // One chunk at a time, owned here: its length prefix, then its bytes.
  std::unique_ptr<char[]> chunk(new char[kPrefixBytes + kChunkSize]);
  std::string_view pending = kInstream;
  bool terminated = false;  // `pending` is the zero-length chunk
  for (;;) {
    switch (connection.SendUnlessAnswered(pending, deadline, &error)) {
      case ScannerConnection::SendResult::kSent:
        break;
      case ScannerConnection::SendResult::kPeerFirst:
        return EarlyAnswer(who, connection, deadline, error);
      case ScannerConnection::SendResult::kFailed:
        return ErrorOutcome(who + ": " + error, IsTimeOut(error));
    }
    if (terminated) {
      break;
    }
    const int64_t n = read(chunk.get() + kPrefixBytes, kChunkSize);
    if (n < 0) {
      return ErrorOutcome("the message could not be read");
    }
    const auto length = static_cast<uint32_t>(n);
    PutLength(chunk.get(), length);
    terminated = n == 0;
    pending = terminated ? kEndOfStream : std::string_view(chunk.get(), kPrefixBytes + length);
  }
  return InOrderAnswer(who, connection, deadline);
}

bool ClamdScanner::Ping(std::string* error) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  ScannerConnection connection;
  if (!connection.Connect(address_, deadline, error) ||
      !connection.SendAll(kPing, deadline, error)) {
    return false;
  }
  ClamdReplyReader reader;
  if (ReadReply(connection, deadline, &reader, error) == ReplyEnd::kFailed) {
    return false;
  }
  if (reader.state() != ClamdReplyReader::State::kComplete || reader.line() != "PONG") {
    *error = "no PONG from clamd " + address_.Describe();
    return false;
  }
  return true;
}

}  // namespace checker
