#include "checker/clamd_scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "checker/clamd_reply.h"
#include "checker/notice.h"
#include "checker/scanner_connection.h"

namespace checker {

namespace {

// Every command is sent with its terminating NUL (the z form): clamd then
// ends its reply with a NUL too. A fresh session's first request goes in
// one write with the command that opens the session.
constexpr std::string_view kInstream{"zINSTREAM\0", 10};
constexpr std::string_view kSessionInstream{"zIDSESSION\0zINSTREAM\0", 21};
constexpr std::string_view kPing{"zPING\0", 6};
// A chunk length of zero, which tells clamd that the stream is complete.
constexpr std::string_view kEndOfStream{"\0\0\0\0", 4};
constexpr size_t kPrefixBytes = 4;

// clamd's replies are one short line each.
constexpr size_t kClamdReadSize = 512;

// Writes the length in network byte order, high byte first: 65536 becomes 00 01 00 00.
void PutLength(char* out, uint32_t length) {
  out[0] = static_cast<char>((length >> 24) & 0xffu);
  out[1] = static_cast<char>((length >> 16) & 0xffu);
  out[2] = static_cast<char>((length >> 8) & 0xffu);
  out[3] = static_cast<char>(length & 0xffu);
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

constexpr std::string_view kEarly = " answered before the end of the message: ";

// What one connection carries.
struct Mode {
  bool session = false;  // zIDSESSION: numbered replies, the connection kept
  uint64_t request = 0;  // session: the number this request's reply must carry
  bool reused = false;   // session: kept open from an earlier scan
};

// How one request on one connection went.
struct Attempt {
  ScanOutcome outcome;
  // The connection ended before clamd said anything of a reply (or only
  // its idle session's time-out line): on a session kept from an earlier
  // scan that is clamd having closed it meanwhile, not an answer.
  bool silentEnd = false;
  // A whole verdict numbered for this request, nothing behind it: the
  // session may take the next request.
  bool reusable = false;
};

Attempt Failed(std::string detail, bool timedOut = false) {
  return Attempt{ErrorOutcome(std::move(detail), timedOut)};
}

// The reply gathered so far, without a session's request number, for the
// log.
std::string ReplyText(const ClamdReplyReader& reader, const Mode& mode) {
  if (mode.session && reader.state() == ClamdReplyReader::State::kComplete) {
    std::string_view rest;
    SplitRequestNumber(reader.line(), &rest);
    return ParseClamdReply(rest).text;
  }
  return reader.Reply().text;
}

// Nothing of a reply but, perhaps, clamd's line for a session it closes as
// idle.
bool SaidNothing(const ClamdReplyReader& reader, const Mode& mode) {
  return reader.line().empty() || (mode.reused && IsIdleTimeoutNotice(reader.line()));
}

// clamd spoke (or went away) before the terminating chunk was written: its
// answer, whatever it says, is about a part of the message at most, so it
// is a scanner error, never a verdict. Its words go into the detail: real
// clamd answers "INSTREAM size limit exceeded. ERROR" this way.
Attempt EarlyAnswer(const std::string& who, ScannerConnection& connection,
                    ScannerConnection::Deadline deadline, const std::string& sendError,
                    const Mode& mode) {
  ClamdReplyReader reader;
  std::string error;
  const ReplyEnd end = ReadReply<kClamdReadSize>(connection, deadline, &reader, &error);
  if (end != ReplyEnd::kWhole && SaidNothing(reader, mode) &&
      !(end == ReplyEnd::kFailed && IsTimeOut(error))) {
    const std::string& why = end == ReplyEnd::kFailed ? error : sendError;
    Attempt attempt =
        Failed(who + " closed the connection without a reply, before the end of the message" +
               (why.empty() ? std::string() : " (" + why + ")"));
    attempt.silentEnd = true;
    return attempt;
  }
  if (end == ReplyEnd::kWhole || !reader.line().empty()) {
    return Failed(who + std::string(kEarly) + ReplyText(reader, mode));
  }
  return Failed(who + ": " + error, true);
}

// The whole stream, terminator included, is written: the reply counts
// once clamd has provably read all of it, and in a session when it
// answers this request; else once clamd has closed after it.
Attempt InOrderAnswer(const std::string& who, ScannerConnection& connection,
                      ScannerConnection::Deadline deadline, const Mode& mode) {
  ClamdReplyReader reader;
  std::string error;
  const ReplyEnd end = ReadReply<kClamdReadSize>(connection, deadline, &reader, &error);
  if (end == ReplyEnd::kFailed) {
    if (SaidNothing(reader, mode) && !IsTimeOut(error)) {
      Attempt attempt = Failed(who + " closed the connection without a reply (" + error + ")");
      attempt.silentEnd = true;
      return attempt;
    }
    return Failed(who + ": " + error, IsTimeOut(error));
  }
  if (end == ReplyEnd::kClosed) {
    Attempt attempt = Failed("clamd: " + reader.Reply().text);  // cut short: not a verdict
    attempt.silentEnd = SaidNothing(reader, mode);
    return attempt;
  }
  if (connection.Unconsumed() > 0) {
    return Failed(who + std::string(kEarly) + ReplyText(reader, mode) +
                  " (it had not read all of it)");
  }
  ClamdReply reply;
  if (mode.session) {
    // Asked after Unconsumed: a clamd that closed with the stream unread
    // had that reset noted before its queue went.
    if (const int reset = connection.TakeError(); reset != 0) {
      return Failed(who + std::string(kEarly) + ReplyText(reader, mode) + " (then " +
                    std::strerror(reset) + ")");
    }
    if (reader.trailing()) {
      return Failed(who + " sent more after its reply: " + ReplyText(reader, mode));
    }
    std::string_view rest;
    const uint64_t number = SplitRequestNumber(reader.line(), &rest);
    if (number != mode.request) {
      return Failed(who + " answered " +
                    (number == 0 ? std::string("without a request number")
                                 : "request " + std::to_string(number)) +
                    " where the answer to request " + std::to_string(mode.request) +
                    " was due: " + CleanDetail(reader.line()));
    }
    reply = ParseClamdReply(rest);
  } else {
    reply = reader.Reply();
    switch (ReadToEnd(connection, deadline, &reader, &error)) {
      case AfterReply::kClosed:
        break;
      case AfterReply::kTrailing:
        return Failed(who + " sent more after its reply: " + reply.text);
      case AfterReply::kFailed:
        if (IsTimeOut(error)) {
          return Failed(who + " did not close the connection after its reply (" + error + ")",
                        true);
        }
        return Failed(who + std::string(kEarly) + reply.text + " (then " + error + ")");
    }
  }
  Attempt attempt;
  ScanOutcome& outcome = attempt.outcome;
  switch (reply.kind) {
    case ClamdReply::Kind::kClean:
      outcome.verdict = CheckVerdict::kClean;
      outcome.detail = "clamd: OK";
      attempt.reusable = mode.session;
      break;
    case ClamdReply::Kind::kFound:
      outcome.verdict = CheckVerdict::kInfected;
      outcome.signature = reply.signature;
      outcome.detail = reply.signature;
      attempt.reusable = mode.session;
      break;
    case ClamdReply::Kind::kError:
    case ClamdReply::Kind::kMalformed:
      outcome.verdict = CheckVerdict::kError;
      outcome.detail = "clamd: " + reply.text;
      break;
  }
  return attempt;
}

// One zINSTREAM request on a connected `connection`. The command, the
// chunks and the terminator go in as few writes as the buffer allows: a
// message of up to one chunk in one, so that clamd is woken once for it,
// not once for each part.
Attempt SendAndRead(const std::string& who, ScannerConnection& connection, const Mode& mode,
                    const BlockReader& read, ScannerConnection::Deadline deadline) {
  // Room for the longest command, one chunk and the terminator.
  constexpr size_t kCapacity =
      kSessionInstream.size() + kPrefixBytes + ClamdScanner::kChunkSize + kEndOfStream.size();
  // Owned here; what is not written yet is [0, used).
  std::unique_ptr<char[]> buffer(new char[kCapacity]);
  const std::string_view command = mode.session && !mode.reused ? kSessionInstream : kInstream;
  command.copy(buffer.get(), command.size());
  size_t used = command.size();
  std::string error;
  for (bool terminated = false; !terminated;) {
    // Message bytes that fit behind a length prefix, the terminator's room
    // kept.
    const size_t room =
        std::min(ClamdScanner::kChunkSize, kCapacity - used - kPrefixBytes - kEndOfStream.size());
    if (room > 0) {
      const int64_t n = read(buffer.get() + used + kPrefixBytes, room);
      if (n < 0) {
        return Failed("the message could not be read");
      }
      PutLength(buffer.get() + used, static_cast<uint32_t>(n));
      used += kPrefixBytes + static_cast<size_t>(n);
      terminated = n == 0;
      if (!terminated && used + kPrefixBytes + kEndOfStream.size() < kCapacity) {
        continue;  // room for more of it (or the terminator) in this write
      }
    }
    switch (connection.SendUnlessAnswered(std::string_view(buffer.get(), used), deadline, &error)) {
      case ScannerConnection::SendResult::kSent:
        break;
      case ScannerConnection::SendResult::kPeerFirst:
        return EarlyAnswer(who, connection, deadline, error, mode);
      case ScannerConnection::SendResult::kFailed:
        return Failed(who + ": " + error, IsTimeOut(error));
    }
    used = 0;
  }
  if (!connection.WaitReadable(deadline, &error)) {
    return Failed(who + ": " + error, IsTimeOut(error));
  }
  return InOrderAnswer(who, connection, deadline, mode);
}

}  // namespace

ClamdScanner::ClamdScanner(ScannerAddress address, std::chrono::milliseconds timeout,
                           ClamdSessionLimits sessions)
    : address_(std::move(address)),
      timeout_(timeout),
      pool_(address_.kind == ScannerAddress::Kind::kUnix && sessions.maxIdle > 0
                ? std::make_unique<ClamdSessionPool>(sessions)
                : nullptr) {}

ScanOutcome ClamdScanner::Scan(const BlockReader& read) const {
  return Run([&read] { return read; }, false);
}

ScanOutcome ClamdScanner::ScanFrom(const MessageSource& open, uint64_t /*size*/) const {
  return Run(open, true);
}

ScanOutcome ClamdScanner::Run(const MessageSource& open, bool mayResend) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string who = "clamd " + address_.Describe();
  for (bool first = true;; first = false) {
    // A resend goes on a fresh connection, never on another kept session.
    std::unique_ptr<ClamdSession> session =
        pool_ != nullptr && first ? pool_->Take() : std::unique_ptr<ClamdSession>();
    const bool reused = session != nullptr;
    if (!reused) {
      session = std::make_unique<ClamdSession>();
      std::string error;
      if (!session->connection.Connect(address_, deadline, &error)) {
        return ErrorOutcome("clamd " + error, IsTimeOut(error));
      }
    }
    const Mode mode{pool_ != nullptr, session->nextRequest, reused};
    Attempt attempt = SendAndRead(who, session->connection, mode, open(), deadline);
    if (attempt.reusable) {
      ++session->nextRequest;
      pool_->Give(std::move(session));
    }
    if (attempt.silentEnd && reused && mayResend) {
      continue;
    }
    return std::move(attempt.outcome);
  }
}

bool ClamdScanner::Ping(std::string* error) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  ScannerConnection connection;
  if (!connection.Connect(address_, deadline, error) ||
      !connection.SendAll(kPing, deadline, error)) {
    return false;
  }
  ClamdReplyReader reader;
  if (ReadReply<kClamdReadSize>(connection, deadline, &reader, error) == ReplyEnd::kFailed) {
    return false;
  }
  if (reader.state() != ClamdReplyReader::State::kComplete || reader.line() != "PONG") {
    *error = "no PONG from clamd " + address_.Describe();
    return false;
  }
  return true;
}

}  // namespace checker
