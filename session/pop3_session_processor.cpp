#include "session/pop3_session_processor.h"

#include <cstring>
#include <new>

#include "analysis/pop3_session_analyzer.h"
#include "content/mail_content.h"
#include "host/custom_properties.h"
#include "host/io_blocks.h"
#include "host/scoped_object.h"
#include "host/trace.h"

namespace pop3 {

namespace {

// Set on every message sent for checking; its meaning is the host's.
constexpr uint32_t kCheckHostProperty = 0x21600048u;
constexpr uint32_t kCheckHostPropertyValue = 0x6001u;

constexpr uint32_t kMailCheckMessageId = 0;

}  // namespace

CPOP3SessionProcessor::CPOP3SessionProcessor(uint32_t keepAliveIntervalMs,
                                             IKeepAliveClock* keepAliveClock)
    : keepAliveInterval_(keepAliveIntervalMs),
      keepAliveClock_(keepAliveClock),
      serverKeepAlive_(keepAliveClock) {}

CPOP3SessionProcessor::~CPOP3SessionProcessor() { Close(); }

void CPOP3SessionProcessor::Close() {
  platform::CriticalSectionLock hold(&lock_);
  FlushOnClose();
  analyzer_.reset();
  serverKeepAlive_.Stop();
}

HostError CPOP3SessionProcessor::Init(const void* params) {
  if (params == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  platform::CriticalSectionLock hold(&lock_);
  const auto* const p = static_cast<const SessionProcessorParams*>(params);
  task_ = p->task;
  session_ = p->session;
  messageTarget_ = p->messageTarget;
  // The analyzer owns the client keep-alive; one that cannot be made leaves
  // the analyzer without one.
  std::unique_ptr<IKeepAliveSender> clientKeepAlive(new (std::nothrow)
                                                        CNOOPThread(keepAliveClock_));
  if (clientKeepAlive == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  analyzer_.reset(new (std::nothrow)
                      CPOP3SessionAnalyzer(task_, session_, messageTarget_, keepAliveInterval_,
                                           &serverKeepAlive_, std::move(clientKeepAlive)));
  if (analyzer_ == nullptr || analyzer_->IsReady() == 0) {
    return ERR_NOT_AVAILABLE;
  }
  return ERR_OK;
}

int32_t CPOP3SessionProcessor::Detect(int32_t side, const uint8_t* data, uint32_t length) {
  platform::CriticalSectionLock hold(&lock_);
  if (analyzer_ == nullptr) {
    return VERDICT_NOT_RECOGNISED;
  }
  return analyzer_->Detect(side, data, length);
}

HostError CPOP3SessionProcessor::Process(int32_t side, const uint8_t* data, uint32_t length) {
  platform::CriticalSectionLock hold(&lock_);
  if (analyzer_ == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  if (side == SIDE_CLIENT) {
    return ProcessClientChunk(data, length);
  }
  return ProcessServerChunk(side, data, length);
}

HostError CPOP3SessionProcessor::ProcessClientChunk(const uint8_t* data, uint32_t length) {
  host::Trace(nullptr, host::kTraceChunk, "pop3\tData is come for processing from client");
  if (deliveriesEnded_) {
    return ERR_OK;  // the session has ended: nothing more reaches the server
  }
  // Only whole lines go to the server: the tail of a line that has not
  // ended waits here (up to kHeldLineLimit bytes), so that a keep-alive NOOP
  // sent while a check runs never lands inside a client line. A longer tail
  // goes on as it is; the dialogue then knows the line is open and no NOOP
  // goes until it ends.
  const uint8_t* const lf =
      length != 0 ? static_cast<const uint8_t*>(std::memchr(data, '\n', length)) : nullptr;
  uint32_t whole = 0;  // bytes of `data` through its last LF
  if (lf != nullptr) {
    whole = length;
    while (data[whole - 1] != '\n') {
      --whole;
    }
  }
  const uint32_t tail = length - whole;
  // Whole lines flush what was held, and the tail is held alone.
  const bool holdTail = (whole != 0 ? tail : heldLength_ + tail) <= kHeldLineLimit;
  const uint32_t forwarded = holdTail ? whole : length;
  // The held bytes go first, with the chunk's whole lines, or the chunk is
  // a piece of a line still held: nothing goes yet.
  const uint32_t heldBefore = (holdTail && whole == 0) ? 0 : heldLength_;
  const uint32_t sendLength = heldBefore + forwarded;

  host::ScopedObject io;
  if (sendLength != 0) {
    // A command that cannot be passed on would leave the client waiting for
    // its reply: the session is ended instead.
    if (HostFailed(host::CreateTempIo(task_, io.out())) || io == nullptr) {
      SendFailedNotice();
      return ERR_OK;
    }
    if (heldBefore != 0 && HostFailed(host::WriteAt(io, nullptr, 0, heldLine_, heldBefore))) {
      SendFailedNotice();
      return ERR_OK;
    }
    if (forwarded != 0 && HostFailed(host::WriteAt(io, nullptr, heldBefore, data, forwarded))) {
      SendFailedNotice();
      return ERR_OK;
    }
  }
  // The dialogue model takes the commands as they go to the server, so that
  // their answers are known for what they are when they come. (A call with
  // nothing still hands the session over.)
  if (HostFailed(analyzer_->ClientSent(heldLine_, heldBefore)) ||
      HostFailed(analyzer_->ClientSent(data, forwarded))) {
    SendFailedNotice();
    return ERR_OK;
  }
  if (heldBefore != 0) {
    heldLength_ = 0;
  }
  if (holdTail && tail != 0) {
    std::memcpy(heldLine_ + heldLength_, data + whole, tail);
    heldLength_ += tail;
  }
  if (sendLength == 0) {
    return ERR_OK;
  }
  const uint32_t status = analyzer_->HasContent() != 0 ? PS_PROCESSING : PS_PROCESSED;
  const HostError sent = SendDelivery(SIDE_SERVER, status, io);
  if (HostFailed(sent)) {
    SendFailedNotice();  // the command did not reach the server
  }
  return ERR_OK;
}

HostError CPOP3SessionProcessor::ProcessServerChunk(int32_t side, const uint8_t* data,
                                                    uint32_t length) {
  // Replies to our own NOOP commands are taken out by the analyzer, where
  // the dialogue places them.
  const HostError result = analyzer_->Process(side, data, length);
  if (HostFailed(result)) {
    SendFailedNotice();
    return ERR_OK;
  }
  Run();
  return result;
}

int32_t CPOP3SessionProcessor::Run() {
  platform::CriticalSectionLock hold(&lock_);
  if (analyzer_ == nullptr) {
    return 0;
  }
  while (!deliveriesEnded_ && analyzer_->HasContent() != 0) {
    TrafficProtocoller::IContentItem* item = nullptr;
    analyzer_->GetContent(&item, 0);
    if (item == nullptr) {
      break;
    }
    if (item->IsMessage() == 0) {
      const HostError delivered = DeliverStatusLine(item);
      analyzer_->CompleteContent(item);
      analyzer_->ReleaseContent(item);
      if (HostFailed(delivered)) {
        EndDeliveries();  // what follows the line must not reach the client without it
      }
      continue;
    }
    if (item->IsChecked() == 0 && HostFailed(CheckMessage(item))) {
      // Never delivered unchecked; the client is not left waiting silently.
      // Nothing may follow the notice: an answer delivered after it would
      // stand where the client reads this message.
      analyzer_->ReleaseContent(item);
      EndDeliveries();
      continue;
    }
    if (analyzer_->KeepAliveReplyDue()) {
      // Delivered by the Run after the chunk that brings the last reply
      // that is due next.
      host::Trace(nullptr, host::kTraceChunk, "pop3\tNoop server is waiting for response");
      return 0;
    }
    const HostError delivered = DeliverMessage(item);
    analyzer_->ReleaseContent(item);
    if (HostFailed(delivered)) {
      EndDeliveries();  // the client would wait for the message for ever
    }
  }
  if (!deliveriesEnded_ && analyzer_->IsReady() == 0) {
    // The analyzer failed on data behind what was delivered: the client
    // waits for it, and no later chunk need come to bring the failure up.
    SendFailedNotice();
  }
  return 0;
}

HostError CPOP3SessionProcessor::CheckMessage(TrafficProtocoller::IContentItem* item) {
  HostObject* const plain = item->GetIo();
  if (plain == nullptr) {
    return ERR_NOT_AVAILABLE;  // nothing that could be checked
  }
  const int32_t pendingBefore = serverKeepAlive_.PendingReplies();
  // While the check runs the session is held, so no client byte reaches the
  // server and the dialogue stays as it is now: a NOOP that may not go now
  // (it would land inside a client line, or behind an answer it could be
  // taken for) may not go during the whole check, which then runs without
  // one. The held-back tail of a client line (ProcessClientChunk) makes an
  // open line rare.
  HostError rc = ERR_OK;
  if (analyzer_->Dialogue().KeepAliveMaySend()) {
    rc = serverKeepAlive_.StartSending(session_, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                       SIDE_SERVER, keepAliveInterval_, messageTarget_);
  } else {
    host::Trace(nullptr, host::kTraceChunk,
                "pop3\tNo server keep-alive during this check: a NOOP cannot be placed now");
  }
  if (HostSucceeded(rc)) {
    const auto* const content = dynamic_cast<const CMailContent*>(item);
    SetCheckProperties(plain,
                       content != nullptr ? content->answered : host::AnsweredCommand::kUnknown);
    HostError checked = ERR_OK;
    {
      // The check runs inside this call; the record's text storage, if the
      // checker left any, goes back to the host heap with the record.
      TrafficProtocoller::cMCProcessParams params;
      checked = host::SendMessage(messageTarget_, MSGCLS_MAIL_CHECK, kMailCheckMessageId, plain,
                                  &params, MSG_BUFFER_RECORD);
    }
    item->SetChecked(1);
    // A request that failed was not answered by a checker.
    rc = checked;
  }
  serverKeepAlive_.Stop();
  // Every NOOP that went out during the check went behind all the commands
  // passed on before it (none is passed on while the check runs: it holds
  // the session), so its reply comes behind their answers.
  const int32_t sent = serverKeepAlive_.PendingReplies() - pendingBefore;
  if (sent > 0) {
    const HostError placed = analyzer_->KeepAlivesSent(static_cast<uint32_t>(sent));
    if (HostFailed(placed)) {
      return placed;
    }
  }
  if (HostFailed(rc)) {
    return rc;
  }
  return analyzer_->CompleteContent(item);
}

void CPOP3SessionProcessor::SetCheckProperties(HostObject* message,
                                               host::AnsweredCommand answered) {
  host::SetDwordProperty(message, kCheckHostProperty, kCheckHostPropertyValue);
  if (const uint32_t id = host::MailMessageOsPidPropertyId(); id != 0) {
    host::SetDwordProperty(message, id, PID_MAIL_MESSAGE_OS);
  }
  if (const uint32_t id = host::MessageIsIncomingPropertyId(); id != 0) {
    host::SetBoolProperty(message, id, 1);
  }
  if (const uint32_t id = host::MailerPidPropertyId(); id != 0) {
    host::SetDwordProperty(message, id, session_ != nullptr ? session_->clientProcessId : 0);
  }
  if (const uint32_t id = host::Pop3AnswerPropertyId(); id != 0) {
    host::SetDwordProperty(message, id, static_cast<uint32_t>(answered));
  }
}

HostError CPOP3SessionProcessor::DeliverStatusLine(TrafficProtocoller::IContentItem* item) {
  HostObject* const io = item->GetIo();
  if (io == nullptr) {
    // A line the client expects cannot be passed on: nothing behind it may
    // follow the hole.
    return ERR_NOT_AVAILABLE;
  }
  const auto* const content = dynamic_cast<const CMailContent*>(item);
  const int32_t okStatus = content != nullptr ? content->IsOkStatus() : 0;
  if (okStatus < 0) {
    // Whether the line is a "+OK" could not be read: its status would be a
    // guess, which the host acts on (a "-ERR" ends the answer it awaits).
    return ERR_NOT_AVAILABLE;
  }
  const bool ok = okStatus == 1;
  const uint32_t status = !ok && item->GetSide() == SIDE_SERVER ? PS_PROCESSED : PS_PROCESSING;
  const int32_t direction = item->GetSide() == SIDE_CLIENT ? SIDE_SERVER : SIDE_CLIENT;
  return SendDelivery(direction, status, io);
}

HostError CPOP3SessionProcessor::DeliverMessage(TrafficProtocoller::IContentItem* item) {
  host::Trace(nullptr, host::kTraceChunk, "pop3\tSend object to session, status = 0x%08x",
              PS_PROCESSED);
  return SendDelivery(SIDE_CLIENT, PS_PROCESSED, item->GetIo());
}

void CPOP3SessionProcessor::SendFailedNotice() {
  // The notice is the last the client gets of this session, and the server
  // gets no further command: one passed on after it (a QUIT, a DELE) could
  // act on messages the client never got.
  deliveriesEnded_ = true;
  SendDelivery(SIDE_CLIENT, PS_FAILED, nullptr);
}

void CPOP3SessionProcessor::EndDeliveries() { SendFailedNotice(); }

HostError CPOP3SessionProcessor::SendDelivery(int32_t direction, uint32_t status,
                                              HostObject* data) {
  if (messageTarget_ == nullptr) {
    return ERR_OK;
  }
  // A delivery goes under its status as message id; the failure notice,
  // which is no processing message of its own, under PS_PROCESSED.
  const uint32_t msgId = status == PS_FAILED ? PS_PROCESSED : status;
  TrafficProtocoller::process_msg_t record;
  TrafficProtocoller::FillProcessMessage(record, session_, direction, status, data);
  return host::SendMessage(messageTarget_, MSGCLS_TRAFFIC_PROTOCOLLER, msgId, nullptr, &record,
                           MSG_BUFFER_RECORD);
}

void CPOP3SessionProcessor::FlushOnClose() {
  if (analyzer_ == nullptr || deliveriesEnded_) {
    return;
  }
  TrafficProtocoller::IContentItem* item = nullptr;
  if (HostFailed(analyzer_->GetContent(&item, 1)) || item == nullptr) {
    return;
  }
  if (item->IsMessage() != 0) {
    // Only a message that was checked (and so turned back into its wire
    // form) may still go; an unchecked one never does.
    if (item->IsChecked() != 0 && item->GetIo() != nullptr) {
      DeliverMessage(item);
    }
    analyzer_->ReleaseContent(item);
    return;
  }
  if (item->GetIo() != nullptr) {
    SendDelivery(SIDE_CLIENT, PS_PROCESSED, item->GetIo());
  }
  analyzer_->ReleaseContent(item);
}

}  // namespace pop3
