// The POP3 analyzer of one session: detection, response collection and
// content extraction.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/keep_alive_replies.h"
#include "analysis/keep_alive_sender.h"
#include "analysis/pop3_detection.h"
#include "analysis/protocol_analyzer.h"
#include "content/dot_codec.h"
#include "content/mail_content.h"
#include "host/host_object.h"
#include "host/scoped_object.h"
#include "host/traffic_records.h"
#include "protocol/message_end_scanner.h"
#include "protocol/pop3_dialogue.h"

namespace pop3 {

// Everything the server sends goes into the collector, a temporary IO. The
// dialogue model (Pop3Dialogue), fed with the client's commands as they go
// to the server, says what the collector's front is, and from it the
// analyzer cuts:
//   - where a status line is due: the status line ("+OK", "-ERR", any
//     letter case, or an SASL continuation where one may come), through its
//     first LF, once that has arrived within the first 1024 bytes, into a
//     status-line item; the reply to a keep-alive NOOP is stripped instead;
//   - where a body is due: the lone dot line of an empty body into an item
//     of its own, delivered like a status line; a body, once its
//     terminating dot line has arrived, into a message item holding the
//     plain form for the mail check. The bytes searched for the body's end
//     are looked at once, where they arrive. A body without dot-stuffed
//     lines that needs no MIME-Version fix-up (most of them) is its own
//     plain form less the terminator: it is checked in the collector, and
//     after the check it is its own wire form again once the terminator is
//     back, unless the checker left a line that begins with a dot. Any other
//     body is unstuffed into an IO of the item's own.
// Server bytes that cannot be placed fail the analyzer, so none of them
// reaches the client: bytes for which no answer is due, bytes that do not
// begin like the status line that is due, a status line without its LF in
// its first 1024 bytes or with a CR inside it, a status line where it
// cannot be told from an unknown command's body.
//
// Until the host hands the session over (the first Process or ClientSent),
// it passes the chunks it detects on by itself; the dialogue follows them
// from what Detect sees, so that it is in step from the first chunk handed
// over on. A dialogue it cannot follow there fails the analyzer at the
// hand-over.
//
// At most one status-line item and one message item are held, never both:
// while one is held, nothing further is cut, and its release examines the
// collector again at once. Server data that arrives behind a body, or while
// a message item is held, waits in the backlog and becomes the collector's
// content when the message item is released; keep-alive replies due at the
// backlog's front are stripped from it at once, so a message held for them
// can go.
//
// The client keep-alive runs from the release of the "+OK" line that
// answers a RETR or TOP command until that answer's body is completed.
//
// `creator`, `session` and `messageTarget` are not owned and must outlive the
// analyzer; so must `keepAliveReplies` (may be null: no one is told of
// stripped replies). `clientKeepAlive` is owned (null: the client gets no
// keep-alive lines). Not thread-safe: the
// session processor serialises every call.
class CPOP3SessionAnalyzer final : public TrafficProtocoller::IProtocolAnalyzer,
                                   public IResponseReset {
 public:
  CPOP3SessionAnalyzer(HostObject* creator, const TrafficProtocoller::session_t* session,
                       HostObject* messageTarget,
                       uint32_t keepAliveIntervalMs = KEEPALIVE_INTERVAL_MS,
                       IKeepAliveReplies* keepAliveReplies = nullptr,
                       std::unique_ptr<IKeepAliveSender> clientKeepAlive = nullptr);
  // Stops the client keep-alive, destroys the held items, closes the
  // stuffed wire form's IO, the collector and the backlog.
  ~CPOP3SessionAnalyzer() override;
  CPOP3SessionAnalyzer(const CPOP3SessionAnalyzer&) = delete;
  CPOP3SessionAnalyzer& operator=(const CPOP3SessionAnalyzer&) = delete;

  // 1 when construction succeeded (the error state is not negative).
  int32_t IsReady() const { return HostSucceeded(errorState_) ? 1 : 0; }

  // IProtocolAnalyzer
  int32_t Detect(int32_t side, const uint8_t* data, uint32_t length) override;
  HostError Process(int32_t side, const uint8_t* data, uint32_t length) override;
  int32_t HasContent() override;
  // With `allowPartial` and nothing held: an item over an unfinished status
  // line where one is due (never a keep-alive reply's); never one over a
  // part of a body or over bytes that cannot be placed.
  HostError GetContent(TrafficProtocoller::IContentItem** out, int32_t allowPartial) override;
  HostError CompleteContent(TrafficProtocoller::IContentItem* item) override;
  HostError ReleaseContent(TrafficProtocoller::IContentItem* item) override;

  // IResponseReset: a confirmed client's RETR. Nothing collected is dropped:
  // the dialogue model keeps the answers in order, so the coming answer is
  // found where it begins.
  void ResetResponse() override;

  // Client bytes passed on to the server: the dialogue model takes them.
  // Fails the analyzer (and answers the failure) when the model cannot
  // follow them.
  HostError ClientSent(const uint8_t* data, uint32_t length);
  // `count` keep-alive NOOP commands went to the server behind everything
  // the client has sent.
  HostError KeepAlivesSent(uint32_t count);
  // The next answer due is a keep-alive reply: a checked message waits for
  // it.
  bool KeepAliveReplyDue() const { return dialogue_.KeepAliveDue(); }

  // Stops the client keep-alive and starts it again: the result of
  // StartSending (ERR_NOT_AVAILABLE without a sender).
  HostError RestartClientKeepAlive();

  // Inspection.
  HostError ErrorState() const { return errorState_; }
  uint64_t CollectedLength() const { return collectedLength_; }
  uint64_t BacklogLength() const { return backlogLength_; }
  bool ClientKeepAliveRunning() const {
    return clientKeepAlive_ != nullptr && clientKeepAlive_->IsSending();
  }
  const Pop3Dialogue& Dialogue() const { return dialogue_; }

 private:
  enum class LineKind { kStatus, kContinuation, kBodyEnd };
  using Front = Pop3Dialogue::Front;

  // The first Process or ClientSent: from here on the host hands over every
  // chunk, and the dialogue follows them there. The chunk detected last is
  // the one being handed over.
  HostError BeginHandOver();

  // Cuts what the collector's front holds, unless an item is held. `fresh`
  // (null or `freshLength` bytes) are the bytes just written at the
  // collector's end, which the search for a body's end then need not read
  // back.
  HostError Examine(const uint8_t* fresh = nullptr, uint32_t freshLength = 0);
  // What cutting at a status line that is due came to.
  enum class Cut {
    kNeedMore,  // the line has not arrived whole yet
    kCut,       // it was cut into the status-line item
    kStripped,  // it was a keep-alive reply and went
  };
  // The status line at the front of some server bytes, as far as it has
  // arrived.
  struct StatusLine {
    bool whole = false;  // through its LF; else the rest is still to come
    Pop3Dialogue::Status status = Pop3Dialogue::Status::kPositive;
    uint32_t length = 0;  // through its LF, when whole
  };

  // Where a status line is due: `*cut` says what became of it. A failure
  // (the analyzer then failed, or nothing was cut and the next call tries
  // again) leaves `*cut` kNeedMore.
  HostError CutStatusLine(Cut* cut);
  // The status line at the front of an IO whose first `got` bytes are in
  // `block`, of `size` in all. Fails the analyzer when the bytes cannot be
  // placed.
  HostError MeasureStatusLine(const uint8_t* block, uint32_t got, uint64_t size, StatusLine* line);
  // Strips the keep-alive replies due at the backlog's front.
  HostError StripBackloggedReplies();
  // Looks for the terminating dot line in the bytes not scanned yet and
  // makes the message item when it is there.
  HostError FindMessageEnd(const uint8_t* fresh, uint32_t freshLength);
  // Feeds the collector's next bytes [scanOffset_, scanOffset_ + length) to
  // the end scanner; answers its result.
  uint32_t ScanCollected(const uint8_t* bytes, uint32_t length);
  // Whether the MIME-Version fix-up would change the body that ends at
  // `end` (true when that cannot be told).
  bool FixUpWouldApply(uint64_t end);
  HostError MakeMessageItem(uint64_t end);
  // Completion of a message checked in the collector.
  HostError CompleteInPlace(CMailContent* message);
  // Whether the first `size` bytes of `io` hold a dot right behind a CR LF.
  static HostError HasLineStartingWithDot(HostObject* io, uint64_t size, bool* found);
  // Moves the collector's bytes from `end` on behind the backlog.
  HostError MoveTailToBacklog(uint64_t end);
  // Makes the backlog the collector's content.
  HostError RestoreBacklog();
  HostError EnsureBacklog();
  void ResetScan();
  HostError Fail(HostError code, const char* why = nullptr);
  void StopClientKeepAlive();

  HostError errorState_ = ERR_OK;
  std::unique_ptr<CMailContent> statusItem_;
  LineKind statusKind_ = LineKind::kStatus;
  // The held status line is the "+OK" of a RETR or TOP answer.
  bool statusOpensMessage_ = false;
  std::unique_ptr<CMailContent> messageItem_;
  host::ScopedObject collector_;
  Pop3Detection detection_;
  Pop3Dialogue dialogue_;
  // Until the hand-over the host passes chunks on by itself: each detected
  // chunk is followed in `relayed_`, a copy of the dialogue, which becomes
  // the dialogue when the next chunk is detected (this one was passed on),
  // and is dropped at the hand-over (this one is handed over).
  bool handedOver_ = false;
  bool relayedPending_ = false;
  Pop3Dialogue relayed_;
  uint64_t collectedLength_ = 0;
  std::unique_ptr<IKeepAliveSender> clientKeepAlive_;
  HostObject* const creator_;
  const TrafficProtocoller::session_t* const session_;
  HostObject* const messageTarget_;
  const uint32_t keepAliveInterval_;
  IKeepAliveReplies* const keepAliveReplies_;

  host::ScopedObject backlog_;  // made on first use
  uint64_t backlogLength_ = 0;
  // The collector's bytes [0, scanOffset_) have been fed to the scanner.
  uint64_t scanOffset_ = 0;
  MessageEndScanner scanner_;
  // The wire form of a message checked in the collector, stuffed here when
  // the checker left a line that begins with a dot (the collector then
  // holds its plain form): owned, a child of the collector, made on first
  // use and emptied when its message goes.
  host::ScopedObject stuffedWire_;
};

}  // namespace pop3
