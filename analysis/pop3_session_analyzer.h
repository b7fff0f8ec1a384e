// The POP3 analyzer of one session: detection, response collection and
// content extraction.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/pop3_detection.h"
#include "analysis/protocol_analyzer.h"
#include "content/mail_content.h"
#include "content/message_end_scanner.h"
#include "content/message_transforms.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/noop_server_thread.h"

// Everything the server sends goes into the collector, a temporary IO. The
// front of the collector is always the start of a response or of a
// multi-line body; from it the analyzer cuts:
//   - a status line ("+OK", "-ERR", any letter case) or an SASL
//     continuation ("+" followed by a blank or by CR LF), once its CR LF has
//     arrived within the first 1024 bytes, into a status-line item;
//   - the lone dot line of an empty multi-line body into an item of its own,
//     delivered like a status line;
//   - a multi-line body, once its terminating dot line has arrived, into a
//     message item holding the plain form for the mail check. The plain
//     form is made while the body is collected, from the bytes searched for
//     the body's end, which are looked at once, where they arrive.
// At most one status-line item and one message item are held, never both:
// while one is held, nothing further is cut, and its release examines the
// collector again at once. Server data that arrives behind a body, or while
// a message item is held, waits in the backlog and becomes the collector's
// content when the message item is released.
//
// The client keep-alive runs from the release of the "+OK" line that
// answers a RETR or TOP command until that response's body is completed
// (or dropped).
//
// `creator`, `session` and `messageTarget` are not owned and must outlive the
// analyzer. Not thread-safe: the session processor serialises every call.
class CPOP3SessionAnalyzer final : public TrafficProtocoller::IProtocolAnalyzer,
                                   public IResponseReset {
 public:
  CPOP3SessionAnalyzer(HostObject* creator, const TrafficProtocoller::session_t* session,
                       HostObject* messageTarget,
                       uint32_t keepAliveIntervalMs = KEEPALIVE_INTERVAL_MS);
  // Stops the client keep-alive, destroys the held items, closes the
  // plain-form IO, the collector and the backlog.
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
  // line (no CR LF yet); never one over a part of a multi-line body, which
  // must not reach the client unchecked.
  HostError GetContent(TrafficProtocoller::IContentItem** out, int32_t allowPartial) override;
  HostError CompleteContent(TrafficProtocoller::IContentItem* item) override;
  HostError ReleaseContent(TrafficProtocoller::IContentItem* item) override;

  // IResponseReset
  void ResetResponse() override;

  // Stops the client keep-alive and starts it again: the result of
  // StartSending.
  HostError RestartClientKeepAlive();

  // Inspection.
  HostError ErrorState() const { return errorState_; }
  int32_t Verdict() const { return detection_.verdict(); }
  uint64_t CollectedLength() const { return collectedLength_; }
  uint64_t BacklogLength() const { return backlogLength_; }
  bool ClientKeepAliveRunning() const { return clientKeepAlive_.IsSending(); }
  bool MessageCommandPending() const { return messageCommandPending_; }

 private:
  enum class LineKind { kStatus, kContinuation, kBodyEnd };

  // Cuts what the collector's front holds, unless an item is held. `fresh`
  // (null or `freshLength` bytes) are the bytes just written at the
  // collector's end, which the search for a body's end then need not read
  // back.
  HostError Examine(const uint8_t* fresh = nullptr, uint32_t freshLength = 0);
  // 1 when a line was cut, 0 when none is there (yet), negative on failure.
  HostError CutStatusLine();
  // Looks for the terminating dot line in the bytes not scanned yet and
  // makes the message item when it is there.
  HostError FindMessageEnd(const uint8_t* fresh, uint32_t freshLength);
  // Feeds the collector's next bytes [scanOffset_, scanOffset_ + length) to
  // the end scanner and the plain-form copy; answers the scanner's result.
  uint32_t ScanCollected(const uint8_t* bytes, uint32_t length);
  // The plain form of what is scanned is made as it is scanned, so that the
  // message item need not read the collector back.
  void UnstuffCollected(const uint8_t* bytes, uint32_t length);
  HostError MakeMessageItem(uint64_t end);
  // Moves the collector's bytes from `end` on behind the backlog.
  HostError MoveTailToBacklog(uint64_t end);
  // Makes the backlog the collector's content.
  HostError RestoreBacklog();
  HostError EnsureBacklog();
  void ResetScan();
  HostError Fail(HostError code);
  // Whether the client's current run of commands began with RETR or TOP.
  bool ClientRunAsksForMessage(int32_t verdict);

  HostError errorState_ = ERR_OK;
  std::unique_ptr<CMailContent> statusItem_;
  LineKind statusKind_ = LineKind::kStatus;
  std::unique_ptr<CMailContent> messageItem_;
  HostObject* collector_ = nullptr;  // owned
  Pop3Detection detection_;
  uint64_t collectedLength_ = 0;
  CNOOPThread clientKeepAlive_;
  HostObject* const creator_;
  const TrafficProtocoller::session_t* const session_;
  HostObject* const messageTarget_;
  const uint32_t keepAliveInterval_;

  HostObject* backlog_ = nullptr;  // owned, made on first use
  uint64_t backlogLength_ = 0;
  // The collector's bytes [0, scanOffset_) have been fed to the scanner.
  uint64_t scanOffset_ = 0;
  MessageEndScanner scanner_;
  // The plain form of the bytes scanned, in `plain_` (owned; made on first
  // use, a child of the collector; handed to the message item it becomes,
  // and taken back from it when the item is released).
  // Until the scan starts afresh: off after a failed write (the item is then
  // made from the collector), no IO when `plain_` could not be made (the
  // item then has no IO of its own either).
  enum class PlainCopy : uint8_t { kIdle, kActive, kOff, kNoIo };
  PlainCopy plainCopy_ = PlainCopy::kIdle;
  MessageUnstuffer unstuffer_;
  HostObject* plain_ = nullptr;
  // Armed by a client run that begins with RETR or TOP, consumed by the
  // release of the next response status line.
  bool messageCommandPending_ = false;
  // Set by the release of that "+OK" line, cleared when the message's item
  // is made (or its lone dot line cut): until then the collector's front is
  // the message, and nothing there is cut as a status line.
  bool bodyFollows_ = false;
};
