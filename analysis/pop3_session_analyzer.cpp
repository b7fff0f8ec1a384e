#include "analysis/pop3_session_analyzer.h"

#include <cstring>
#include <new>
#include <utility>

#include "content/message_transforms.h"
#include "session/io_blocks.h"

namespace {

constexpr uint8_t kLoneDotLine[] = {'.', '\r', '\n'};

bool StartsWith(const uint8_t* bytes, const char* prefix) {
  return std::memcmp(bytes, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

CPOP3SessionAnalyzer::CPOP3SessionAnalyzer(HostObject* creator,
                                           const TrafficProtocoller::session_t* session,
                                           HostObject* messageTarget, uint32_t keepAliveIntervalMs)
    : detection_(this),
      creator_(creator),
      session_(session),
      messageTarget_(messageTarget),
      keepAliveInterval_(keepAliveIntervalMs) {
  if (creator_ == nullptr) {
    errorState_ = ERR_BAD_PARAMETER;
    return;
  }
  HostObject* collector = nullptr;
  errorState_ = host::CreateTempIo(creator_, &collector);
  if (HostFailed(errorState_)) {
    return;
  }
  if (collector == nullptr) {
    errorState_ = ERR_NOT_AVAILABLE;
    return;
  }
  collector_ = collector;
  if (!detection_.CreateBuffers()) {
    errorState_ = ERR_NOT_AVAILABLE;
  }
}

CPOP3SessionAnalyzer::~CPOP3SessionAnalyzer() {
  clientKeepAlive_.Stop();
  statusItem_.reset();
  messageItem_.reset();
  // The plain form is a child of the collector: it goes first.
  if (plain_ != nullptr) {
    host::CloseObject(plain_);
    plain_ = nullptr;
  }
  if (collector_ != nullptr) {
    host::CloseObject(collector_);
    collector_ = nullptr;
  }
  if (backlog_ != nullptr) {
    host::CloseObject(backlog_);
    backlog_ = nullptr;
  }
}

// IProtocolAnalyzer

int32_t CPOP3SessionAnalyzer::Detect(int32_t side, const uint8_t* data, uint32_t length) {
  const HostError stateBefore = errorState_;
  const int32_t verdict = detection_.Detect(stateBefore, side, data, length);
  // Detection looked at this chunk only in these cases.
  const bool scanned = HostSucceeded(stateBefore) && data != nullptr && length != 0 &&
                       Pop3Detection::IsHttpData(side, data, length) == 0;
  if (scanned && side == SIDE_CLIENT && ClientRunAsksForMessage(verdict)) {
    messageCommandPending_ = true;
  }
  return verdict;
}

bool CPOP3SessionAnalyzer::ClientRunAsksForMessage(int32_t verdict) {
  // The rule: the client asked for a message when its current run of
  // commands (the client data since the server last sent anything) begins
  // with RETR or TOP, as the keyword scan of the client peek buffer sees it.
  // A confirmed RETR answers VERDICT_POP3_RETRIEVING and empties the
  // buffer; otherwise the buffer still holds the run's upper-cased start.
  // Only the first command of a run counts, so a client that pipelines
  // commands gets no client keep-alive unless its run begins with one of
  // these two.
  if (verdict == VERDICT_POP3_RETRIEVING) {
    return true;
  }
  PeekBuffer* const peek = detection_.clientPeek();
  if (peek == nullptr) {
    return false;
  }
  peek->Enter();
  const uint8_t* const held = peek->GetData();
  const bool asks = held != nullptr && (StartsWith(held, "RETR") || StartsWith(held, "TOP"));
  peek->Leave();
  return asks;
}

HostError CPOP3SessionAnalyzer::Process(int32_t /*side*/, const uint8_t* data, uint32_t length) {
  if (HostFailed(errorState_)) {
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
  return toBacklog ? Examine() : Examine(data, length);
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
  if (allowPartial == 0 || collectedLength_ == 0) {
    return ERR_NOT_FOUND;
  }
  // Only an unfinished status line is passed on: anything else may be the
  // front of a multi-line body (a finished status line is always cut).
  uint8_t block[iob::kBlockSize] = {};
  uint32_t got = 0;
  if (HostFailed(host::ReadAt(collector_, &got, 0, block, sizeof block)) || got == 0 ||
      got != collectedLength_ || (block[0] != '+' && block[0] != '-') ||
      std::memchr(block, '\r', got) != nullptr || std::memchr(block, '\n', got) != nullptr) {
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
  clientKeepAlive_.Stop();
  CMailContent* const message = messageItem_.get();
  if (message->completed == 0) {
    if (message->ownIo == nullptr) {
      return ERR_NOT_AVAILABLE;
    }
    message->completed = 1;
    const HostError rc = StuffMessage(message->ownIo, message->sourceIo);
    if (HostFailed(rc)) {
      return rc;  // the collector holds no whole wire form
    }
  }
  return ERR_OK;
}

HostError CPOP3SessionAnalyzer::ReleaseContent(TrafficProtocoller::IContentItem* item) {
  if (item == nullptr) {
    return ERR_OK;
  }
  if (item == statusItem_.get()) {
    const bool response = statusKind_ == LineKind::kStatus;
    if (response && messageCommandPending_ && statusItem_->IsOkStatus() == 1) {
      // A message follows, whatever its first lines look like.
      bodyFollows_ = true;
      RestartClientKeepAlive();
    } else {
      clientKeepAlive_.Stop();
    }
    if (response) {
      messageCommandPending_ = false;
    }
    statusItem_.reset();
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
    clientKeepAlive_.Stop();
    if (plain_ == nullptr) {
      // The item's plain form is kept to be overwritten with the next one:
      // freeing a large temporary IO costs the host more than reusing it,
      // and it would hold up the client's next reply.
      plain_ = std::exchange(messageItem_->ownIo, nullptr);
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

// IResponseReset

void CPOP3SessionAnalyzer::ResetResponse() {
  clientKeepAlive_.Stop();
  statusItem_.reset();
  messageItem_.reset();
  if (collector_ != nullptr) {
    host::SetSize(collector_, 0);
  }
  collectedLength_ = 0;
  if (backlog_ != nullptr) {
    host::SetSize(backlog_, 0);
  }
  backlogLength_ = 0;
  ResetScan();
  messageCommandPending_ = false;
  bodyFollows_ = false;
}

HostError CPOP3SessionAnalyzer::RestartClientKeepAlive() {
  clientKeepAlive_.Stop();
  return clientKeepAlive_.StartSending(session_, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                       SIDE_CLIENT, keepAliveInterval_, messageTarget_);
}

// Cutting

HostError CPOP3SessionAnalyzer::Examine(const uint8_t* fresh, uint32_t freshLength) {
  if (HostFailed(errorState_)) {
    return errorState_;
  }
  if (statusItem_ != nullptr || messageItem_ != nullptr || collectedLength_ == 0) {
    return ERR_OK;
  }
  const HostError cut = CutStatusLine();
  if (cut != 0) {
    return HostFailed(cut) ? cut : ERR_OK;
  }
  return FindMessageEnd(fresh, freshLength);
}

HostError CPOP3SessionAnalyzer::CutStatusLine() {
  // A size that cannot be had is no reason to leave a line uncut: the
  // line would go out with the body behind it, as part of the message.
  uint64_t size = 0;
  const HostError sized = host::GetSize(collector_, &size);
  if (HostFailed(sized)) {
    return sized;
  }
  if (size < sizeof kLoneDotLine) {
    return 0;
  }
  uint8_t block[iob::kBlockSize] = {};
  uint32_t got = 0;
  const HostError read = host::ReadAt(collector_, &got, 0, block, sizeof block);
  if (HostFailed(read)) {
    return read;
  }
  if (got < sizeof kLoneDotLine) {
    return 0;
  }
  uint8_t head[4] = {};
  std::memcpy(head, block, got < sizeof head ? got : sizeof head);
  iob::UpperCase(head, sizeof head);

  LineKind kind = LineKind::kStatus;
  uint64_t lineLength = 0;
  if (std::memcmp(block, kLoneDotLine, sizeof kLoneDotLine) == 0) {
    // The front is where a body begins: a lone dot line there ends an
    // empty one.
    kind = LineKind::kBodyEnd;
    lineLength = sizeof kLoneDotLine;
  } else if (bodyFollows_) {
    // A message's lines are its own, even those that begin like a status
    // line: they wait for the message's end and the check like the rest.
    return 0;
  } else {
    if (StartsWith(head, "+OK") || StartsWith(head, "-ERR")) {
      kind = LineKind::kStatus;
    } else if (head[0] == '+' && (head[1] == ' ' || (head[1] == '\r' && head[2] == '\n'))) {
      kind = LineKind::kContinuation;
    } else {
      return 0;
    }
    const int64_t lineEnd = iob::FindLineEnd(block, got);
    if (lineEnd < 0) {
      return 0;  // its CR LF has not arrived yet
    }
    lineLength = static_cast<uint64_t>(lineEnd) + 2;
  }

  std::unique_ptr<CMailContent> item(new (std::nothrow) CMailContent(
      SIDE_SERVER, 0, collector_, static_cast<uint32_t>(lineLength)));
  if (item == nullptr || item->ownIo == nullptr || iob::SizeOrZero(item->ownIo) != lineLength) {
    return ERR_INTERNAL;  // nothing is cut; the next call tries again
  }
  const HostError moved = iob::DropFront(collector_, lineLength, size);
  if (HostFailed(moved)) {
    return Fail(moved);
  }
  collectedLength_ = size - lineLength;
  ResetScan();
  statusItem_ = std::move(item);
  statusKind_ = kind;
  if (kind == LineKind::kBodyEnd) {
    bodyFollows_ = false;
    clientKeepAlive_.Stop();  // the (empty) body goes to the client next
  }
  return 1;
}

HostError CPOP3SessionAnalyzer::FindMessageEnd(const uint8_t* fresh, uint32_t freshLength) {
  if (fresh != nullptr && scanOffset_ + freshLength == collectedLength_) {
    // Everything before the bytes just written has been scanned: scan them
    // where they are.
    const uint32_t end = ScanCollected(fresh, freshLength);
    if (end != 0) {
      return MakeMessageItem(scanOffset_ + end);
    }
    scanOffset_ = collectedLength_;
    return ERR_OK;
  }
  uint8_t block[iob::kMoveBlockSize];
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
    scanOffset_ += got;
  }
  return ERR_OK;
}

uint32_t CPOP3SessionAnalyzer::ScanCollected(const uint8_t* bytes, uint32_t length) {
  const uint32_t end = scanner_.Feed(bytes, length);
  UnstuffCollected(bytes, end != 0 ? end : length);
  return end;
}

void CPOP3SessionAnalyzer::UnstuffCollected(const uint8_t* bytes, uint32_t length) {
  if (plainCopy_ == PlainCopy::kIdle) {
    // The scan starts at the collector's front: so does the copy.
    if (plain_ == nullptr && HostFailed(host::CreateTempIo(collector_, &plain_))) {
      plain_ = nullptr;
    }
    if (plain_ == nullptr) {
      plainCopy_ = PlainCopy::kNoIo;
      return;
    }
    plainCopy_ = scanOffset_ == 0 && HostSucceeded(unstuffer_.Begin(plain_, AddMimeVersion))
                     ? PlainCopy::kActive
                     : PlainCopy::kOff;
  }
  if (plainCopy_ == PlainCopy::kActive && HostFailed(unstuffer_.Feed(bytes, length))) {
    plainCopy_ = PlainCopy::kOff;
  }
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
  if (plainCopy_ == PlainCopy::kActive && unstuffer_.Consumed() == end &&
      HostSucceeded(unstuffer_.Finish())) {
    // The plain form of the body is made already.
    item.reset(new (std::nothrow) CMailContent(SIDE_SERVER, collector_, plain_));
    if (item != nullptr) {
      plain_ = nullptr;  // the item's now
    }
  } else if (plainCopy_ == PlainCopy::kNoIo) {
    // No IO could be made for the plain form: the item has none either.
    item.reset(new (std::nothrow) CMailContent(SIDE_SERVER, collector_, nullptr));
  } else {
    // A failed copy: the item copies the collector itself.
    item.reset(new (std::nothrow) CMailContent(SIDE_SERVER, 1, collector_, CMailContent::kNoLimit));
  }
  if (item == nullptr) {
    ResetScan();  // found again by the next call
    return ERR_INTERNAL;
  }
  messageItem_ = std::move(item);
  bodyFollows_ = false;
  plainCopy_ = PlainCopy::kIdle;
  unstuffer_.Reset();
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
  rc = iob::CopyRange(backlog_, 0, collector_, end, tail);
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
  HostError rc = iob::CopyRange(collector_, 0, backlog_, 0, backlogLength_);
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
  backlog_ = backlog;
  return ERR_OK;
}

void CPOP3SessionAnalyzer::ResetScan() {
  scanOffset_ = 0;
  scanner_.Reset();
  plainCopy_ = PlainCopy::kIdle;
  unstuffer_.Reset();
}

HostError CPOP3SessionAnalyzer::Fail(HostError code) {
  errorState_ = code;
  clientKeepAlive_.Stop();
  return code;
}
