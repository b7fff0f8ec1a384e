#include "analysis/pop3_session_analyzer.h"

#include <cstring>
#include <new>
#include <utility>

#include "content/dot_codec.h"
#include "host/io_blocks.h"
#include "host/trace.h"
#include "protocol/pop3_wire.h"

namespace pop3 {

namespace {

constexpr uint32_t kStatusLineLimit = wire::kStatusLineLimit;
constexpr uint32_t kLoneDotLineLength = static_cast<uint32_t>(wire::kLoneDotLine.size());

// Why the analyzer ends a session, as its trace line says.
constexpr char kUnplacedData[] = "Server data that answers no command";
constexpr char kNotAStatusLine[] = "Server data that does not begin like the status line due";
constexpr char kUnexpectedContinuation[] = "An SASL continuation outside an SASL exchange";
constexpr char kOverlongStatusLine[] = "A status line longer than 1024 bytes";
constexpr char kCrInStatusLine[] = "A status line with a CR inside it";
constexpr char kAmbiguousStatusLine[] =
    "A status line where the body of an unknown command's answer may be";
constexpr char kAmbiguousDotLine[] =
    "A body with a dot line that clients may read as its end and the CR LF rule does not";
constexpr char kClientNotFollowed[] = "Client commands the dialogue cannot follow";
constexpr char kRelayedNotFollowed[] =
    "A dialogue passed on before the hand-over that cannot be followed";

// What POP3_ANSWER says of a body that answers `command`.
host::AnsweredCommand AnsweredBy(Pop3Dialogue::Command command) {
  switch (command) {
    case Pop3Dialogue::Command::kRetr:
      return host::AnsweredCommand::kRetr;
    case Pop3Dialogue::Command::kTop:
      return host::AnsweredCommand::kTop;
    case Pop3Dialogue::Command::kList:
      return host::AnsweredCommand::kList;
    case Pop3Dialogue::Command::kUidl:
      return host::AnsweredCommand::kUidl;
    case Pop3Dialogue::Command::kCapa:
      return host::AnsweredCommand::kCapa;
    default:
      return host::AnsweredCommand::kOther;  // AUTH, LANG, an unknown command
  }
}

// The first LF in bytes[0, count), or -1.
int64_t FindLf(const uint8_t* bytes, uint32_t count) {
  const void* const lf = std::memchr(bytes, '\n', count);
  return lf == nullptr ? -1 : static_cast<const uint8_t*>(lf) - bytes;
}

}  // namespace

CPOP3SessionAnalyzer::CPOP3SessionAnalyzer(HostObject* creator,
                                           const TrafficProtocoller::session_t* session,
                                           HostObject* messageTarget, uint32_t keepAliveIntervalMs,
                                           IKeepAliveReplies* keepAliveReplies,
                                           std::unique_ptr<IKeepAliveSender> clientKeepAlive)
    : detection_(this),
      clientKeepAlive_(std::move(clientKeepAlive)),
      creator_(creator),
      session_(session),
      messageTarget_(messageTarget),
      keepAliveInterval_(keepAliveIntervalMs),
      keepAliveReplies_(keepAliveReplies) {
  if (creator_ == nullptr) {
    errorState_ = ERR_BAD_PARAMETER;
    return;
  }
  errorState_ = host::CreateTempIo(creator_, collector_.out());
  if (HostFailed(errorState_)) {
    return;
  }
  if (collector_ == nullptr) {
    errorState_ = ERR_NOT_AVAILABLE;
    return;
  }
  if (!detection_.CreateBuffers() || dialogue_.Failed()) {
    errorState_ = ERR_NOT_AVAILABLE;
  }
}

CPOP3SessionAnalyzer::~CPOP3SessionAnalyzer() {
  StopClientKeepAlive();
  // The items' IOs and the stuffed wire form's IO are children of the
  // collector: they go first.
  statusItem_.reset();
  messageItem_.reset();
  stuffedWire_.Reset();
  collector_.Reset();
  backlog_.Reset();
}

// IProtocolAnalyzer

int32_t CPOP3SessionAnalyzer::Detect(int32_t side, const uint8_t* data, uint32_t length) {
  const int32_t verdict = detection_.Detect(errorState_, side, data, length);
  if (!handedOver_ && HostSucceeded(errorState_) && data != nullptr && length != 0 &&
      (side == SIDE_CLIENT || side == SIDE_SERVER)) {
    // The chunk detected before this one was passed on by the host.
    if (relayedPending_) {
      dialogue_.CopyFrom(relayed_);
    }
    relayedPending_ = true;
    if (relayed_.CopyFrom(dialogue_)) {
      relayed_.Relayed(side, data, length);
    }
  }
  return verdict;
}

HostError CPOP3SessionAnalyzer::BeginHandOver() {
  if (handedOver_) {
    return ERR_OK;
  }
  handedOver_ = true;
  relayedPending_ = false;
  if (dialogue_.Failed()) {
    return Fail(ERR_NOT_SUPPORTED, kRelayedNotFollowed);
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::Process(int32_t /*side*/, const uint8_t* data, uint32_t length) {
  if (HostFailed(errorState_) || HostFailed(BeginHandOver())) {
    return errorState_;
  }
  if (data == nullptr || length == 0) {
    return ERR_OK;
  }
  // While a message item is held the collector belongs to it; later data
  // waits behind it in the backlog, in arrival order.
  const bool toBacklog = messageItem_ != nullptr || backlogLength_ != 0;
  if (toBacklog) {
    const HostError rc = EnsureBacklog();
    if (HostFailed(rc)) {
      return Fail(rc);
    }
  }
  HostObject* const io = toBacklog ? backlog_ : collector_;
  uint64_t& ioLength = toBacklog ? backlogLength_ : collectedLength_;
  uint32_t written = 0;
  const HostError rc = host::WriteAt(io, &written, ioLength, data, length);
  if (HostFailed(rc) || written != length) {
    return Fail(HostFailed(rc) ? rc : ERR_INTERNAL);
  }
  ioLength += written;
  if (toBacklog) {
    const HostError stripped = StripBackloggedReplies();
    return HostFailed(stripped) ? stripped : Examine();
  }
  return Examine(data, length);
}

int32_t CPOP3SessionAnalyzer::HasContent() {
  return HostSucceeded(errorState_) && (statusItem_ != nullptr || messageItem_ != nullptr) ? 1 : 0;
}

HostError CPOP3SessionAnalyzer::GetContent(TrafficProtocoller::IContentItem** out,
                                           int32_t allowPartial) {
  if (out == nullptr) {
    return ERR_BAD_POINTER;
  }
  *out = nullptr;
  if (HostFailed(errorState_)) {
    return ERR_NOT_FOUND;
  }
  if (statusItem_ != nullptr) {
    *out = statusItem_.get();
    return ERR_OK;
  }
  if (messageItem_ != nullptr) {
    *out = messageItem_.get();
    return ERR_OK;
  }
  if (allowPartial == 0 || collectedLength_ == 0 ||
      dialogue_.Next() != Pop3Dialogue::Expect::kStatus || dialogue_.KeepAliveDue()) {
    return ERR_NOT_FOUND;
  }
  // Only the start of the status line that is due is passed on: anything
  // else may be the front of a body, or cannot be placed.
  uint8_t block[kStatusLineLimit] = {};
  uint32_t got = 0;
  if (HostFailed(host::ReadAt(collector_, &got, 0, block, sizeof block)) || got == 0 ||
      got != collectedLength_ || std::memchr(block, '\r', got) != nullptr ||
      std::memchr(block, '\n', got) != nullptr) {
    return ERR_NOT_FOUND;
  }
  const Front front = Pop3Dialogue::Classify(block, got);
  if (front == Front::kOther || (front == Front::kContinuation && !dialogue_.ContinuationDue())) {
    return ERR_NOT_FOUND;
  }
  *out = new (std::nothrow) CMailContent(SIDE_SERVER, 0, collector_, CMailContent::kNoLimit);
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::CompleteContent(TrafficProtocoller::IContentItem* item) {
  if (HostFailed(errorState_) || item == nullptr) {
    return errorState_;
  }
  if (item != messageItem_.get()) {
    return ERR_OK;  // status lines and partial items stay as they are
  }
  // Nothing more is injected: the client gets the message next.
  StopClientKeepAlive();
  CMailContent* const message = messageItem_.get();
  if (message->completed != 0) {
    return ERR_OK;
  }
  if (message->ownIo == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  message->completed = 1;
  // A failure leaves no whole wire form to deliver.
  return message->ownsIo ? StuffMessage(message->ownIo, message->sourceIo)
                         : CompleteInPlace(message);
}

HostError CPOP3SessionAnalyzer::ReleaseContent(TrafficProtocoller::IContentItem* item) {
  if (item == nullptr) {
    return ERR_OK;
  }
  if (item == statusItem_.get()) {
    if (statusKind_ == LineKind::kStatus && statusOpensMessage_ && statusItem_->IsOkStatus() == 1) {
      RestartClientKeepAlive();  // a message follows
    } else {
      StopClientKeepAlive();
    }
    statusItem_.reset();
    statusOpensMessage_ = false;
    // A response that arrived behind the line is delivered in the same
    // content loop. No later chunk need come to look at it again, so a
    // failure to look at it now fails the analyzer.
    const HostError examined = Examine();
    if (HostFailed(examined)) {
      Fail(examined);
    }
    return ERR_OK;
  }
  if (item == messageItem_.get()) {
    StopClientKeepAlive();
    if (messageItem_->sourceIo == stuffedWire_ && stuffedWire_ != nullptr) {
      // The wire form went out from its own IO: that keeps nothing.
      const HostError emptied = host::SetSize(stuffedWire_, 0);
      if (HostFailed(emptied)) {
        Fail(emptied);
      }
    }
    messageItem_.reset();
    collectedLength_ = 0;
    ResetScan();
    if (collector_ != nullptr) {
      // A collector that keeps the delivered message would pass its bytes
      // on behind the next response.
      const HostError emptied = host::SetSize(collector_, 0);
      if (HostFailed(emptied)) {
        Fail(emptied);
        return ERR_OK;
      }
    }
    if (HostSucceeded(RestoreBacklog())) {
      const HostError examined = Examine();
      if (HostFailed(examined)) {
        Fail(examined);
      }
    }
    return ERR_OK;
  }
  // A partial item of GetContent.
  delete item;
  return ERR_OK;
}

void CPOP3SessionAnalyzer::ResetResponse() {
  // Nothing is dropped: an answer still arriving, a held item and the data
  // behind them all come before the coming answer, and the dialogue model
  // finds where that one begins.
}

HostError CPOP3SessionAnalyzer::ClientSent(const uint8_t* data, uint32_t length) {
  if (HostFailed(errorState_) || HostFailed(BeginHandOver())) {
    return errorState_;
  }
  if (data != nullptr && !dialogue_.ClientSent(data, length)) {
    return Fail(ERR_NOT_SUPPORTED, kClientNotFollowed);
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::KeepAlivesSent(uint32_t count) {
  if (HostFailed(errorState_)) {
    return errorState_;
  }
  if (!dialogue_.KeepAliveSent(count)) {
    return Fail(ERR_NOT_SUPPORTED, kClientNotFollowed);
  }
  // Their replies may have come in already, behind a held message.
  return StripBackloggedReplies();
}

void CPOP3SessionAnalyzer::StopClientKeepAlive() {
  if (clientKeepAlive_ != nullptr) {
    clientKeepAlive_->Stop();
  }
}

HostError CPOP3SessionAnalyzer::RestartClientKeepAlive() {
  if (clientKeepAlive_ == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  clientKeepAlive_->Stop();
  return clientKeepAlive_->StartSending(session_, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                        SIDE_CLIENT, keepAliveInterval_, messageTarget_);
}

// Cutting

HostError CPOP3SessionAnalyzer::Examine(const uint8_t* fresh, uint32_t freshLength) {
  for (;;) {
    if (HostFailed(errorState_)) {
      return errorState_;
    }
    if (statusItem_ != nullptr || messageItem_ != nullptr || collectedLength_ == 0) {
      return ERR_OK;
    }
    switch (dialogue_.Next()) {
      case Pop3Dialogue::Expect::kNothing:
        return Fail(ERR_NOT_SUPPORTED, kUnplacedData);
      case Pop3Dialogue::Expect::kBodyOrNothing:
        dialogue_.BodyBegan();
        continue;
      case Pop3Dialogue::Expect::kBodyOrAmbiguous: {
        uint8_t head[4] = {};
        uint32_t got = 0;
        const HostError read = host::ReadAt(collector_, &got, 0, head, sizeof head);
        if (HostFailed(read)) {
          return read;
        }
        const Front front = Pop3Dialogue::Classify(head, got);
        if (front == Front::kUndecided) {
          return ERR_OK;
        }
        if (front != Front::kOther) {
          return Fail(ERR_NOT_SUPPORTED, kAmbiguousStatusLine);
        }
        dialogue_.BodyBegan();
        continue;
      }
      case Pop3Dialogue::Expect::kStatus: {
        Cut cut = Cut::kNeedMore;
        const HostError rc = CutStatusLine(&cut);
        if (HostSucceeded(rc) && cut == Cut::kStripped) {
          fresh = nullptr;  // a keep-alive reply went: look at what follows
          continue;
        }
        return HostFailed(rc) ? rc : ERR_OK;
      }
      case Pop3Dialogue::Expect::kBody:
        break;
    }
    // A body is due. A lone dot line at its front ends an empty one.
    if (collectedLength_ >= kLoneDotLineLength) {
      uint8_t head[wire::kLoneDotLine.size()] = {};
      uint32_t got = 0;
      const HostError read = host::ReadAt(collector_, &got, 0, head, sizeof head);
      if (HostFailed(read)) {
        return read;
      }
      if (got == sizeof head && std::memcmp(head, wire::kLoneDotLine.data(), sizeof head) == 0) {
        std::unique_ptr<CMailContent> item(
            new (std::nothrow) CMailContent(SIDE_SERVER, 0, collector_, kLoneDotLineLength));
        if (item == nullptr || item->ownIo == nullptr ||
            host::SizeOrZero(item->ownIo) != kLoneDotLineLength) {
          return ERR_INTERNAL;  // nothing is cut; the next call tries again
        }
        const HostError moved = host::DropFront(collector_, kLoneDotLineLength, collectedLength_);
        if (HostFailed(moved)) {
          return Fail(moved);
        }
        collectedLength_ -= kLoneDotLineLength;
        ResetScan();
        statusItem_ = std::move(item);
        statusKind_ = LineKind::kBodyEnd;
        statusOpensMessage_ = false;
        dialogue_.BodyEnded();
        StopClientKeepAlive();  // the (empty) body goes to the client next
        return ERR_OK;
      }
    }
    return FindMessageEnd(fresh, freshLength);
  }
}

HostError CPOP3SessionAnalyzer::MeasureStatusLine(const uint8_t* block, uint32_t got, uint64_t size,
                                                  StatusLine* line) {
  *line = StatusLine{};
  switch (Pop3Dialogue::Classify(block, got)) {
    case Front::kUndecided:
      return ERR_OK;
    case Front::kOther:
      return Fail(ERR_NOT_SUPPORTED, kNotAStatusLine);
    case Front::kContinuation:
      if (!dialogue_.ContinuationDue()) {
        return Fail(ERR_NOT_SUPPORTED, kUnexpectedContinuation);
      }
      line->status = Pop3Dialogue::Status::kContinuation;
      break;
    case Front::kPositive:
      line->status = Pop3Dialogue::Status::kPositive;
      break;
    case Front::kNegative:
      line->status = Pop3Dialogue::Status::kNegative;
      break;
  }
  // The line ends at its first LF: no client reads a status line past it.
  const int64_t lf = FindLf(block, got);
  if (lf < 0) {
    if (size >= kStatusLineLimit) {
      return Fail(ERR_OUT_OF_RANGE, kOverlongStatusLine);
    }
    return ERR_OK;  // its line end has not arrived yet
  }
  // A CR may stand only right before the LF; a client that ends lines at a
  // CR would read what follows one as the next line.
  const void* const cr = std::memchr(block, '\r', static_cast<size_t>(lf));
  if (cr != nullptr && static_cast<const uint8_t*>(cr) != block + lf - 1) {
    return Fail(ERR_NOT_SUPPORTED, kCrInStatusLine);
  }
  line->whole = true;
  line->length = static_cast<uint32_t>(lf + 1);
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::CutStatusLine(Cut* cut) {
  *cut = Cut::kNeedMore;
  // A size that cannot be had is no reason to leave a line uncut: the
  // line would go out with the body behind it, as part of the message.
  uint64_t size = 0;
  const HostError sized = host::GetSize(collector_, &size);
  if (HostFailed(sized)) {
    return sized;
  }
  if (size == 0) {
    return ERR_OK;
  }
  uint8_t block[kStatusLineLimit] = {};
  uint32_t got = 0;
  const HostError read = host::ReadAt(collector_, &got, 0, block, sizeof block);
  if (HostFailed(read)) {
    return read;
  }
  StatusLine line;
  const HostError measured = MeasureStatusLine(block, got, size, &line);
  if (HostFailed(measured) || !line.whole) {
    return measured;
  }
  const Pop3Dialogue::Status status = line.status;
  const uint64_t lineLength = line.length;

  if (dialogue_.KeepAliveDue()) {
    // The reply to our own NOOP: it belongs to nobody on the client's side.
    const HostError moved = host::DropFront(collector_, lineLength, size);
    if (HostFailed(moved)) {
      return Fail(moved);
    }
    collectedLength_ = size - lineLength;
    ResetScan();
    dialogue_.StatusCut(status);
    if (keepAliveReplies_ != nullptr) {
      keepAliveReplies_->ReplyStripped();
    }
    *cut = Cut::kStripped;
    return ERR_OK;
  }

  std::unique_ptr<CMailContent> item(new (std::nothrow) CMailContent(
      SIDE_SERVER, 0, collector_, static_cast<uint32_t>(lineLength)));
  if (item == nullptr || item->ownIo == nullptr || host::SizeOrZero(item->ownIo) != lineLength) {
    return ERR_INTERNAL;  // nothing is cut; the next call tries again
  }
  const HostError moved = host::DropFront(collector_, lineLength, size);
  if (HostFailed(moved)) {
    return Fail(moved);
  }
  collectedLength_ = size - lineLength;
  ResetScan();
  statusItem_ = std::move(item);
  statusKind_ =
      status == Pop3Dialogue::Status::kContinuation ? LineKind::kContinuation : LineKind::kStatus;
  dialogue_.StatusCut(status);
  statusOpensMessage_ = status == Pop3Dialogue::Status::kPositive && dialogue_.BodyIsMessage();
  *cut = Cut::kCut;
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::StripBackloggedReplies() {
  while (dialogue_.KeepAliveDue() && backlogLength_ != 0) {
    uint8_t block[kStatusLineLimit] = {};
    uint32_t got = 0;
    const HostError read = host::ReadAt(backlog_, &got, 0, block, sizeof block);
    if (HostFailed(read)) {
      return Fail(read);
    }
    StatusLine line;
    const HostError measured = MeasureStatusLine(block, got, backlogLength_, &line);
    if (HostFailed(measured) || !line.whole) {
      return measured;
    }
    const HostError moved = host::DropFront(backlog_, line.length, backlogLength_);
    if (HostFailed(moved)) {
      return Fail(moved);
    }
    backlogLength_ -= line.length;
    dialogue_.StatusCut(line.status);
    if (keepAliveReplies_ != nullptr) {
      keepAliveReplies_->ReplyStripped();
    }
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::FindMessageEnd(const uint8_t* fresh, uint32_t freshLength) {
  if (fresh != nullptr && scanOffset_ + freshLength == collectedLength_) {
    // Everything before the bytes just written has been scanned: scan them
    // where they are.
    const uint32_t end = ScanCollected(fresh, freshLength);
    if (end != 0) {
      return MakeMessageItem(scanOffset_ + end);
    }
    if (scanner_.Ambiguous()) {
      return Fail(ERR_NOT_SUPPORTED, kAmbiguousDotLine);
    }
    scanOffset_ = collectedLength_;
    return ERR_OK;
  }
  uint8_t block[host::kMoveBlockSize];
  while (scanOffset_ < collectedLength_) {
    const uint64_t left = collectedLength_ - scanOffset_;
    const uint32_t want = left < sizeof block ? static_cast<uint32_t>(left) : sizeof block;
    uint32_t got = 0;
    const HostError rc = host::ReadAt(collector_, &got, scanOffset_, block, want);
    if (HostFailed(rc)) {
      return rc;  // the data stays collected; the next call scans again
    }
    if (got == 0) {
      return ERR_OK;
    }
    const uint32_t end = ScanCollected(block, got);
    if (end != 0) {
      return MakeMessageItem(scanOffset_ + end);
    }
    if (scanner_.Ambiguous()) {
      return Fail(ERR_NOT_SUPPORTED, kAmbiguousDotLine);
    }
    scanOffset_ += got;
  }
  return ERR_OK;
}

uint32_t CPOP3SessionAnalyzer::ScanCollected(const uint8_t* bytes, uint32_t length) {
  return scanner_.Feed(bytes, length);
}

bool CPOP3SessionAnalyzer::FixUpWouldApply(uint64_t end) {
  // The fix-up looks at the first block of the body as the transforms read
  // it.
  uint8_t block[wire::kUnstuffBufferSize];
  const uint32_t want =
      end < wire::kTransformBlockSize ? static_cast<uint32_t>(end) : wire::kTransformBlockSize;
  uint32_t got = 0;
  if (HostFailed(host::ReadAt(collector_, &got, 0, block, want)) || got != want) {
    return true;  // not known: the body takes the way that never assumes
  }
  return AddMimeVersion(block, got, sizeof block) != got;
}

HostError CPOP3SessionAnalyzer::MakeMessageItem(uint64_t end) {
  // The collector must hold the body alone: completion rewrites it with the
  // wire form, and the release empties it.
  if (end < collectedLength_) {
    const HostError rc = MoveTailToBacklog(end);
    if (HostFailed(rc)) {
      return Fail(rc);
    }
  }
  std::unique_ptr<CMailContent> item;
  const bool inPlace = !scanner_.SawStuffedLine() && !FixUpWouldApply(end);
  if (inPlace) {
    // No dot-stuffed line and no fix-up: the plain form is the body less
    // its terminator, checked where it was collected.
    item.reset(new (std::nothrow) CMailContent(SIDE_SERVER, collector_, CMailContent::InPlace{}));
  } else {
    item.reset(new (std::nothrow) CMailContent(SIDE_SERVER, 1, collector_, CMailContent::kNoLimit));
  }
  if (item == nullptr) {
    ResetScan();  // found again by the next call
    return ERR_INTERNAL;
  }
  if (inPlace) {
    const HostError cut = host::SetSize(collector_, end - wire::kTerminator.size());
    if (HostFailed(cut)) {
      return Fail(cut);
    }
  }
  item->answered = AnsweredBy(dialogue_.FrontCommand());
  messageItem_ = std::move(item);
  dialogue_.BodyEnded();
  // Keep-alive replies due next may be behind the body already.
  return StripBackloggedReplies();
}

HostError CPOP3SessionAnalyzer::CompleteInPlace(CMailContent* message) {
  // The collector holds the plain form as the checker left it. Without a
  // line that begins with a dot it is its own wire form once the
  // terminator is back; otherwise it is stuffed into an IO of its own.
  uint64_t size = 0;
  HostError rc = host::GetSize(collector_, &size);
  if (HostFailed(rc)) {
    return rc;
  }
  bool needsStuffing = false;
  rc = HasLineStartingWithDot(collector_, size, &needsStuffing);
  if (HostFailed(rc)) {
    return rc;
  }
  if (!needsStuffing) {
    uint32_t written = 0;
    rc = host::WriteAt(collector_, &written, size, wire::kTerminator.data(),
                       static_cast<uint32_t>(wire::kTerminator.size()));
    if (HostSucceeded(rc) && written != wire::kTerminator.size()) {
      rc = ERR_INTERNAL;
    }
    return rc;
  }
  if (stuffedWire_ == nullptr) {
    HostObject* made = nullptr;
    rc = host::CreateTempIo(collector_, &made);
    if (HostFailed(rc) || made == nullptr) {
      return HostFailed(rc) ? rc : ERR_NOT_AVAILABLE;
    }
    stuffedWire_.Reset(made);
  }
  message->sourceIo = stuffedWire_;
  return StuffMessage(collector_, stuffedWire_);
}

HostError CPOP3SessionAnalyzer::HasLineStartingWithDot(HostObject* io, uint64_t size, bool* found) {
  // What the wire form would change: a dot right behind a CR LF.
  *found = false;
  uint8_t block[host::kMoveBlockSize + 2];
  uint32_t carried = 0;  // the last two bytes of the previous block
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t left = size - offset;
    const uint32_t want =
        left < host::kMoveBlockSize ? static_cast<uint32_t>(left) : host::kMoveBlockSize;
    uint32_t got = 0;
    const HostError rc = host::ReadAt(io, &got, offset, block + carried, want);
    if (HostFailed(rc)) {
      return rc;
    }
    if (got == 0) {
      return ERR_INTERNAL;  // shorter than its size
    }
    const uint32_t length = carried + got;
    for (uint32_t at = 0; at + 2 < length;) {
      const void* lf = std::memchr(block + at + 1, '\n', length - at - 2);
      if (lf == nullptr) {
        break;
      }
      const uint32_t i = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - block);
      if (block[i - 1] == '\r' && block[i + 1] == '.') {
        *found = true;
        return ERR_OK;
      }
      at = i;
    }
    carried = length < 2 ? length : 2;
    std::memmove(block, block + length - carried, carried);
    offset += got;
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::MoveTailToBacklog(uint64_t end) {
  HostError rc = EnsureBacklog();
  if (HostFailed(rc)) {
    return rc;
  }
  // The backlog is empty here: data goes to it only while a message item is
  // held or it holds bytes already, and it is emptied into the collector
  // when the item goes. A tail moved for an item that could then not be
  // made leaves the body ending at the collector's end.
  if (backlogLength_ != 0) {
    return ERR_INTERNAL;
  }
  const uint64_t tail = collectedLength_ - end;
  rc = host::CopyRange(backlog_, 0, collector_, end, tail);
  if (HostFailed(rc)) {
    return rc;
  }
  backlogLength_ = tail;
  rc = host::SetSize(collector_, end);
  if (HostFailed(rc)) {
    return rc;
  }
  collectedLength_ = end;
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::RestoreBacklog() {
  if (backlogLength_ == 0) {
    return ERR_OK;
  }
  HostError rc = host::CopyRange(collector_, 0, backlog_, 0, backlogLength_);
  if (HostFailed(rc)) {
    return Fail(rc);
  }
  collectedLength_ = backlogLength_;
  backlogLength_ = 0;
  rc = host::SetSize(backlog_, 0);
  if (HostFailed(rc)) {
    return Fail(rc);
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::EnsureBacklog() {
  if (backlog_ != nullptr) {
    return ERR_OK;
  }
  HostObject* backlog = nullptr;
  const HostError rc = host::CreateTempIo(creator_, &backlog);
  if (HostFailed(rc)) {
    return rc;
  }
  if (backlog == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  backlog_.Reset(backlog);
  return ERR_OK;
}

void CPOP3SessionAnalyzer::ResetScan() {
  scanOffset_ = 0;
  scanner_.Reset();
}

HostError CPOP3SessionAnalyzer::Fail(HostError code, const char* why) {
  errorState_ = code;
  StopClientKeepAlive();
  if (why != nullptr) {
    host::Trace(nullptr, host::kTraceError, "pop3\t%s; the session ends", why);
  }
  return code;
}

}  // namespace pop3
