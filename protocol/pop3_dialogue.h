// The POP3 dialogue as the client leads it: every command the client has
// sent, in order, with the kind of answer it expects from the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host/host_types.h"
#include "protocol/message_end_scanner.h"
#include "protocol/pop3_wire.h"

namespace pop3 {

// The client's bytes are taken as they go to the server, in any chunking:
// several commands in one chunk, one command split over chunks, any letter
// case. Each complete line (ending with LF) is one command, or, while an
// SASL exchange is open, one answer of the exchange. The server answers in
// the same order, so the front of the queue says what the server's next
// bytes may be:
//   - the greeting is due first;
//   - a status line ("+OK" or "-ERR", any letter case) for every command;
//   - after the "+OK" of a multi-line command (RETR, TOP, LIST and UIDL
//     without an argument, CAPA, AUTH and LANG without an argument) its body,
//     up to its dot line;
//   - for AUTH with a mechanism and for every line the client sends in that
//     exchange, a continuation ("+" followed by a blank or the line end) or
//     the final status line, which closes the exchange;
//   - after the "+OK" of a command this model does not know, a body may
//     follow: it is taken as one when nothing else is due and the server
//     sends more before the client's next command; with more commands due
//     it cannot be told from their answers;
//   - the replies to the keep-alive NOOP commands the session itself sent,
//     in the place where they were sent.
// Server bytes for which nothing is due cannot be placed.
//
// Before the session is handed over, its host may pass bytes on by itself;
// Relayed follows such bytes the way a client reads them (status lines,
// bodies up to their dot line), so that the model is in step when the
// session's own bytes begin.
//
// The queue is bounded (kMaxPending); a client that pipelines more commands
// than that is refused. Not thread-safe: the owner serialises every call.
class Pop3Dialogue {
 public:
  // What a pending entry expects.
  enum class Answer : uint8_t {
    kStatus,     // one status line
    kMultiLine,  // a status line; after "+OK", a body
    kMessage,    // as kMultiLine, for RETR and TOP: the body is a message
    kSasl,       // a continuation or the final status line of an SASL exchange
    kUnknown,    // a status line; after "+OK", perhaps a body
    kKeepAlive,  // the reply to a keep-alive NOOP: never reaches the client
  };

  // The command a pending entry answers, for those that must know more than
  // the answer's shape (which filter a listing needs, what a checked body
  // is). kSaslLine is a line the client sent inside an SASL exchange.
  enum class Command : uint8_t {
    kGreeting,
    kRetr,
    kTop,
    kList,
    kUidl,
    kCapa,
    kAuth,
    kLang,
    kStls,
    kNoop,   // told apart for the front end's STLS (allowed before it)
    kOther,  // any other command, known or not
    kSaslLine,
    kKeepAlive,
  };

  // What the server's next bytes may be.
  enum class Expect : uint8_t {
    kNothing,          // nothing is due: bytes here cannot be placed
    kStatus,           // the front entry's status line
    kBody,             // the body of the answer whose "+OK" was cut last
    kBodyOrNothing,    // after an unknown command's "+OK", nothing else due:
                       // bytes here are its body
    kBodyOrAmbiguous,  // after an unknown command's "+OK", more answers due:
                       // a status line here cannot be placed, anything else
                       // is its body
  };

  // How a cut status line began.
  enum class Status : uint8_t { kPositive, kNegative, kContinuation };
  // How some server bytes begin, where a status line may stand.
  enum class Front : uint8_t { kUndecided, kPositive, kNegative, kContinuation, kOther };
  // "+OK" and "-ERR" in any letter case; a continuation is "+" followed by
  // a blank or a line end. kUndecided while the bytes are a proper prefix of
  // one of these.
  static Front Classify(const uint8_t* bytes, uint32_t length);

  // The command a client line beginning with `bytes` asks for, as
  // ClientSent takes a line outside an SASL exchange (the command word, any
  // letter case; an argument does not change it). `complete`: the bytes are
  // the whole line (its CR LF may be among them). nullopt while the line's
  // first bytes cannot tell yet (its command word may go on).
  static std::optional<Command> CommandOf(const uint8_t* bytes, uint32_t length, bool complete);

  static constexpr uint32_t kMaxPending = 65536;

  // The server's greeting is due.
  Pop3Dialogue();
  ~Pop3Dialogue();
  Pop3Dialogue(const Pop3Dialogue&) = delete;
  Pop3Dialogue& operator=(const Pop3Dialogue&) = delete;

  // Client bytes on their way to the server. False when the dialogue cannot
  // follow them: more than kMaxPending entries, no memory, or a line with a
  // CR that does not end it (client and server might not agree where that
  // line ends). After false the dialogue is failed and takes nothing more.
  bool ClientSent(const uint8_t* data, uint32_t length);
  // `count` keep-alive NOOP commands went to the server behind everything
  // the client has sent. False as for ClientSent. Senders ask
  // KeepAliveMaySend first: a NOOP sent where it is false may have gone
  // inside a client line or behind an answer it can be taken for.
  bool KeepAliveSent(uint32_t count);
  // Bytes of `side` the host passed on by itself. Server bytes that cannot
  // be placed, an answer that cannot be told apart, or a body with an
  // ambiguous dot line (MessageEndScanner::Ambiguous) fail the dialogue.
  bool Relayed(int32_t side, const uint8_t* data, uint32_t length);
  // As Relayed for server bytes, but only as far as the next place where
  // the answer due changes (a status line's end, a body's end, the start of
  // an unknown command's body): answers how many of the bytes it took (0
  // when it only began a body, or failed). For a host that treats the parts
  // of the answers differently (a capability listing's lines).
  uint32_t RelayedServerPart(const uint8_t* data, uint32_t length);
  // Makes this dialogue a copy of `other`. False (and failed) when there is
  // no memory for it.
  bool CopyFrom(const Pop3Dialogue& other);

  Expect Next() const;
  // The front entry's kind. REQUIRES: Next() is kStatus.
  Answer FrontAnswer() const;
  // The command the front entry answers (its status line, or the body now
  // due or being collected). REQUIRES: Pending() is not 0.
  Command FrontCommand() const { return ring_[head_].command; }
  // Whether a continuation may answer the front entry.
  bool ContinuationDue() const {
    return Next() == Expect::kStatus && FrontAnswer() == Answer::kSasl;
  }
  // The front entry is a keep-alive NOOP: its reply is the next answer.
  bool KeepAliveDue() const {
    return Next() == Expect::kStatus && FrontAnswer() == Answer::kKeepAlive;
  }
  // The body now due (or being collected) answers RETR or TOP.
  bool BodyIsMessage() const { return inBody_ && FrontEntry() == Answer::kMessage; }
  // The body now due (or being collected) is a capability listing.
  bool BodyIsCapabilities() const { return inBody_ && FrontCommand() == Command::kCapa; }

  // The front entry's status line was cut, beginning as `status`.
  // REQUIRES: Next() is kStatus; a continuation only when ContinuationDue().
  void StatusCut(Status status);
  // A body began where Next() was kBodyOrNothing or kBodyOrAmbiguous: the
  // unknown command's answer has one.
  void BodyBegan();
  // The body due ended with its dot line. REQUIRES: Next() is kBody.
  void BodyEnded();

  // The client's current line has begun and not ended: bytes sent now
  // would land inside it.
  bool ClientLineOpen() const { return lineLength_ != 0 || lineHasCr_; }
  // An answer whose shape this model does not know (Answer::kUnknown) is
  // still due or open, anywhere in the queue: a keep-alive reply behind it
  // could be taken for its body.
  bool UnknownAnswerPending() const { return unknowns_ != 0; }
  // Whether a keep-alive NOOP may go to the server now: it would arrive
  // between two client lines (ClientLineOpen is false), behind no answer
  // of unknown shape, outside an SASL exchange (the server would read it as
  // the exchange's next line) and behind no STLS (the server may be in its
  // TLS handshake when it comes). Else the keep-alive waits.
  bool KeepAliveMaySend() const {
    return !failed_ && !ClientLineOpen() && unknowns_ == 0 && !saslOpen_ && stls_ == 0;
  }
  // What the client's last complete line was taken for: its command, or
  // kSaslLine inside an SASL exchange. kOther before the first line.
  Command LastLine() const { return lastLine_; }
  // The name of the client's last USER command (blanks around it left out),
  // for the log and the quarantine's record; empty before one, and for a
  // name longer than kMaxUserName (which is not kept).
  std::string_view UserName() const {
    return {reinterpret_cast<const char*>(userName_), userNameLength_};
  }
  static constexpr uint32_t kMaxUserName = 128;

  // Entries still waiting for their answer (keep-alive NOOPs included).
  uint32_t Pending() const { return count_; }
  uint32_t KeepAlivesPending() const { return keepAlives_; }
  bool Failed() const { return failed_; }

 private:
  struct Entry {
    Answer answer;
    Command command;
  };

  // What the client line held in `line_` asks for.
  Entry EntryOfLine() const;
  // What a client line asks for whose head (upper-cased, no CR or LF, at
  // most kLineHead bytes) is `head`; `argument`: a non-blank byte past it.
  static Entry EntryOfHead(const uint8_t* head, uint32_t length, bool argument);
  bool Push(Entry entry);
  void Pop();
  Answer FrontEntry() const { return ring_[head_].answer; }
  void LineEnded();
  // Keeps the name of the line that just ended when it is a USER command.
  void NoteUserName();

  // The pending entries, a ring of `capacity_` (a power of two) from head_.
  std::unique_ptr<Entry[]> ring_;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  uint32_t keepAlives_ = 0;
  // Entries of Answer::kUnknown, and of Command::kStls, in the queue.
  uint32_t unknowns_ = 0;
  uint32_t stls_ = 0;

  // The front entry's "+OK" was cut and its body is due (for an unknown
  // command: has begun).
  bool inBody_ = false;
  // The front entry is an unknown command whose "+OK" was cut and whose
  // body has not begun. It leaves the queue when the body ends, or when the
  // client sends its next line while nothing else is due (the client took
  // the answer as complete).
  bool unknownOk_ = false;
  // The client's lines are answers of an SASL exchange, until the server's
  // final status line.
  bool saslOpen_ = false;
  bool failed_ = false;
  Command lastLine_ = Command::kOther;

  // The current client line: its first bytes, upper-cased, as far as the
  // command and whether an argument follows need.
  static constexpr uint32_t kLineHead = 16;
  uint8_t line_[kLineHead] = {};
  uint32_t lineLength_ = 0;    // bytes of the head filled
  bool lineArgument_ = false;  // a non-blank byte past the head
  bool lineHasCr_ = false;     // a CR was seen in the line (it must end it)
  // The current line as it came (without its CR), as far as a USER
  // command's name needs; rawOverflow_ once it went past that.
  static constexpr uint32_t kRawLine = 5 + kMaxUserName;
  uint8_t rawLine_[kRawLine] = {};
  uint32_t rawLength_ = 0;
  bool rawOverflow_ = false;
  uint8_t userName_[kMaxUserName] = {};
  uint32_t userNameLength_ = 0;

  // Server bytes passed on by the host: the status line being read (its
  // first bytes, and how long it is so far), or the body's end looked for.
  static constexpr uint32_t kStatusHead = 4;
  static constexpr uint32_t kStatusLineLimit = wire::kStatusLineLimit;
  uint8_t relayHead_[kStatusHead] = {};
  uint32_t relayLineLength_ = 0;
  MessageEndScanner relayBody_;
};

}  // namespace pop3
