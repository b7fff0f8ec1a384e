// The fuzz oracle's own model of a POP3 dialogue, written for clarity from
// the protocol's rules: fed the client's bytes, the keep-alive NOOPs the
// session sends during its mail checks and the server's bytes, in the order
// they reach the session, it says what the session must deliver.
//
// Client bytes are lines ending at LF (a CR right before the LF belongs to
// the line end; a CR anywhere else refuses the chunk and ends the session).
// Only whole lines go to the server: the tail of a line that has not ended
// waits for the rest of it, unless it is longer than 1024 bytes, when it
// goes as it is; what is judged (a CR inside a line) is what goes.
// Each line is a command whose answer is due in order behind the greeting;
// from an AUTH with an argument on, every line is an answer of the SASL
// exchange until a final status line answers one of them (a continuation
// does not open it again). Server bytes are
// placed where the front of that order says:
//   - a status line ("+OK" or "-ERR" in any case; a continuation "+ ",
//     "+" CR LF or "+" LF only where an SASL answer is due) through its
//     first LF, which must come within its first 1024 bytes, with no CR in
//     it except right before that LF (judged once the LF has come). Bytes
//     that cannot begin one end the session as soon as they differ from
//     every beginning ("+" CR waits for its LF, as it may begin a
//     continuation, which is refused once it is one where none may come);
//   - after the "+OK" of a multi-line command its body, up to its first
//     dot line: a lone "." between two line breaks (CR LF, a bare LF or a
//     bare CR) or between the body's start and a line break. When both are
//     CR LF (or the start) the body ends there ("\r\n.\r\n", or ".\r\n"
//     at its very start: an empty body); any other dot line could be read
//     as the end by a client and not by the CR LF rule, and ends the
//     session;
//   - after the "+OK" of an unknown command, a body when the server sends
//     more before the client's next line and nothing else is due, or when
//     other answers are due and the bytes cannot begin a status line;
//   - the reply to a keep-alive NOOP, which never reaches the client.
// Anything else ends the session, and so does a failed check: its notice
// is the last thing the session delivers.
//
// A check sends a NOOP for each interval that passes during it, unless one
// could be misplaced: while a client line is open at the server, an
// answer of unknown shape is due, an SASL exchange is open or an STLS is
// unanswered, no NOOP goes during that check.
//
// The model is a value: copy it to try bytes without committing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// One thing the session must do, in the order it must happen.
struct Expectation {
  enum class Kind : uint8_t {
    kToServer,     // a client chunk passed on: `bytes`
    kStatusLine,   // one status line (or the lone dot line of an empty
                   // body, or an unfinished status line at the end) to the
                   // client: `bytes`, `status`
    kCheck,        // a mail check of `bytes`, the body's plain form, during
                   // which `intervals` keep-alive intervals pass and `noops`
                   // NOOPs go out; the client keep-alive runs during it
                   // when `clientKeepAlive`
    kMessage,      // the message checked last, in wire form, to the client
    kCheckNotice,  // the failure notice in place of a message whose check
                   // failed; the session ends with it
    kFailure,      // the failure notice that ends the session
  };
  Kind kind = Kind::kToServer;
  std::string bytes;
  uint32_t status = 0;
  uint32_t intervals = 0;
  uint32_t noops = 0;
  bool clientKeepAlive = false;
  size_t checkIndex = 0;  // kCheck: which check (0 first)
  // kCheck: the keep-alive replies due right behind the body, in the same
  // chunk, fail the session. The session may find that out before it makes
  // the check (the message would never be delivered anyway): the check and
  // its notice may then not happen.
  bool skippable = false;
};

class DialogueModel {
 public:
  // The plan of the mail checks, by their index (0 first): how many
  // keep-alive intervals pass during each, and whether it fails.
  struct CheckPlan {
    std::function<uint32_t(size_t index)> intervals;
    std::function<bool(size_t index)> fails;
  };

  explicit DialogueModel(CheckPlan plan);

  // Client chunks go on whole, as the analyzer takes them, instead of as the
  // session processor passes them on (whole lines, the open line's tail
  // held): for a target that drives the analyzer without a processor.
  void PassClientChunksWhole() { holdLines_ = false; }

  // A client chunk on its way to the server.
  void ClientChunk(std::string_view chunk);
  // A server chunk.
  void ServerChunk(std::string_view chunk);
  // The session is destroyed: what it still delivers.
  void End();

  // What the session must do, in order, since the last call.
  std::vector<Expectation> TakeExpected();

  bool Failed() const { return failed_; }
  // Keep-alive NOOPs whose reply has not come.
  size_t KeepAlivesPending() const;
  // The mail checks the model has placed so far.
  size_t Checks() const { return checks_; }

 private:
  bool holdLines_ = true;
  // What an entry of the order expects.
  enum class Answer : uint8_t {
    kStatus,     // one status line (the greeting too)
    kMultiLine,  // a status line; after "+OK" a body
    kMessage,    // the same for RETR and TOP
    kSasl,       // a continuation or the final status line
    kUnknown,    // a status line; after "+OK" perhaps a body
    kKeepAlive,  // one status line that never reaches the client
    kStls,       // one status line; no NOOP may go behind it
  };
  // How some server bytes begin where a status line may stand.
  enum class Begin : uint8_t { kUndecided, kPositive, kNegative, kContinuation, kOther };
  static Begin Classify(std::string_view bytes, bool continuationAllowed);

  void Fail();
  void Expect(Expectation expectation) {
    if (!noticeOwed_) {
      expected_.push_back(std::move(expectation));
    }
  }
  // Whether a NOOP sent now could be misplaced.
  bool KeepAliveMaySend() const;
  void Expect(Expectation::Kind kind, std::string_view bytes = {}, uint32_t status = 0);
  void LineEnded();
  Answer LineAnswer() const;
  // Places server bytes from the cursor on as far as they go.
  void Advance();
  // Each answers whether it consumed something (false: wait for more).
  bool TakeStatusLine();
  bool TakeBody();
  void BodyEnded(std::string_view body);
  void ReleaseWaitingMessage();

  CheckPlan plan_;
  std::vector<Expectation> expected_;
  bool failed_ = false;

  // Client side.
  std::string line_;     // the current line so far, without its CR
  bool lineCr_ = false;  // the line's last byte was a CR
  bool saslOpen_ = false;
  // The open line's tail that has not gone to the server yet.
  std::string held_;
  // What went to the server last did not end a line.
  bool serverLineOpen_ = false;
  // A failed check's notice is owed: nothing is owed after it, and the
  // model ends once the server chunk has been placed.
  bool noticeOwed_ = false;

  // The order of answers due; the front is answered next.
  std::deque<Answer> due_;
  // The front's "+OK" came and its body is being read.
  bool inBody_ = false;
  // The front is an unknown command answered "+OK" whose body (if any) has
  // not begun.
  bool unknownOk_ = false;
  // The front's "+OK" began with exactly "+OK" (the client keep-alive runs
  // for a message then).
  bool frontExactOk_ = false;

  // Server side: server_[cursor_, end) is not placed yet.
  std::string server_;
  size_t cursor_ = 0;
  // Where the search for the body's end goes on.
  size_t bodySearch_ = 0;

  // A checked message waits for keep-alive replies due at the front.
  bool waiting_ = false;
  // While the keep-alive replies due right behind a body that ended in the
  // current server chunk are read: where its check stands in expected_.
  std::optional<size_t> repliesBehindBody_;
  size_t checks_ = 0;
};

}  // namespace fuzz
