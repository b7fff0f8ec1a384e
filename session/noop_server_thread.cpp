#include "session/noop_server_thread.h"

#include <cstring>
#include <memory>
#include <new>

#include "content/mail_content.h"
#include "session/io_blocks.h"

namespace {

// Shortest reply there is: "+OK" CR LF.
constexpr uint64_t kShortestReply = 5;

}  // namespace

// CNOOPThread

CNOOPThread::~CNOOPThread() { Stop(); }

HostError CNOOPThread::StartSending(const TrafficProtocoller::session_t* sessionRecord,
                                    const char* lineText, uint32_t length, int32_t toSide,
                                    uint32_t intervalMs, HostObject* messageTarget) {
  if (HoldsThread()) {
    // The running thread reads these fields; they are not touched.
    return ERR_UNEXPECTED;
  }
  session = sessionRecord;
  line = lineText;
  lineLength = length;
  side = toSide;
  interval = intervalMs;
  target = messageTarget;
  return Start();
}

int32_t CNOOPThread::Run() {
  if (target == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  HostObject* io = nullptr;
  HostError rc = host::CreateTempIo(target, &io);
  if (HostFailed(rc) || io == nullptr) {
    return HostFailed(rc) ? rc : ERR_NO_MEMORY;
  }
  rc = host::WriteAt(io, nullptr, 0, line, lineLength);
  if (HostFailed(rc)) {
    host::CloseObject(io);
    return rc;
  }

  {
    // Built once and sent as often as the interval elapses; the IO holds
    // exactly the line.
    TrafficProtocoller::process_msg_t message;
    TrafficProtocoller::FillProcessMessage(message, session, side, PS_PROCESSING, io);

    while (platform::WaitForObject(StopEvent(), interval) == platform::WaitResult::kTimedOut) {
      platform::InterlockedIncrement(&pendingReplies);
      const HostError sent = host::SendMessage(target, MSGCLS_TRAFFIC_PROTOCOLLER, PS_PROCESSING,
                                               nullptr, &message, MSG_BUFFER_RECORD);
      if (HostFailed(sent)) {
        platform::InterlockedDecrement(&pendingReplies);
      }
    }
  }
  host::CloseObject(io);
  return 0;
}

// CNOOPServerThread

CNOOPServerThread::~CNOOPServerThread() {
  // The thread never touches the reply buffer, but it is stopped first all
  // the same, so nothing of this object is in use while it goes.
  Stop();
  if (replyBuffer != nullptr) {
    host::CloseObject(replyBuffer);
    replyBuffer = nullptr;
  }
}

HostError CNOOPServerThread::StripReplies(int32_t fromSide, const uint8_t* data, uint32_t length) {
  if (replyBuffer == nullptr && target != nullptr) {
    HostObject* created = nullptr;
    if (HostSucceeded(host::CreateTempIo(target, &created))) {
      replyBuffer = created;
    }
  }
  if (fromSide != SIDE_SERVER || replyBuffer == nullptr) {
    return ERR_NOT_SUPPORTED;
  }

  // Behind whatever the buffer still holds: part of a reply, or data that
  // did not begin with a reply.
  uint64_t size = 0;
  HostError result = host::GetSize(replyBuffer, &size);
  if (HostFailed(result)) {
    return result;
  }
  if (data != nullptr && length != 0) {
    uint32_t written = 0;
    const HostError rc = host::WriteAt(replyBuffer, &written, size, data, length);
    if (HostFailed(rc) || written != length) {
      host::SetSize(replyBuffer, size);  // take back a partial write
      return HostFailed(rc) ? rc : ERR_INTERNAL;
    }
    size += length;
  }

  uint8_t block[iob::kBlockSize];
  while (size >= kShortestReply && PendingReplies() > 0) {
    std::memset(block, 0, sizeof block);
    uint32_t got = 0;
    if (HostFailed(host::ReadAt(replyBuffer, &got, 0, block, sizeof block)) || got < 4) {
      break;
    }
    iob::UpperCase(block, 4);
    // "+OK" and "-ERR" alike end at their CR LF; one whose CR LF has not
    // arrived yet waits for the next chunk.
    if (std::memcmp(block, "+OK", 3) != 0 && std::memcmp(block, "-ERR", 4) != 0) {
      break;
    }
    const int64_t lineEnd = iob::FindLineEnd(block, got);
    if (lineEnd < 0) {
      break;
    }
    const uint64_t replyLength = static_cast<uint64_t>(lineEnd) + 2;
    platform::InterlockedDecrement(&pendingReplies);
    result = DropFront(replyLength, size);
    if (HostFailed(result)) {
      // The buffer no longer holds what it should: nothing of it may be
      // handed on.
      host::SetSize(replyBuffer, 0);
      return result;
    }
    size -= replyLength;
  }
  return result;
}

HostError CNOOPServerThread::DropFront(uint64_t count, uint64_t size) {
  return iob::DropFront(replyBuffer, count, size);
}

HostError CNOOPServerThread::GetCollectedContent(TrafficProtocoller::IContentItem** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (PendingReplies() > 0) {
    return ERR_NOT_AVAILABLE;
  }
  if (out == nullptr) {
    return ERR_BAD_POINTER;
  }
  if (replyBuffer == nullptr) {
    return ERR_NOT_AVAILABLE;
  }
  const uint64_t size = iob::SizeOrZero(replyBuffer);
  std::unique_ptr<CMailContent> item(
      new (std::nothrow) CMailContent(SIDE_SERVER, 0, replyBuffer, CMailContent::kNoLimit));
  if (item == nullptr || item->GetIo() == nullptr || iob::SizeOrZero(item->GetIo()) != size) {
    return ERR_NOT_AVAILABLE;
  }
  // Handed over: the bytes leave the buffer, so none is handed over twice.
  if (HostFailed(host::SetSize(replyBuffer, 0))) {
    return ERR_NOT_AVAILABLE;
  }
  *out = item.release();
  return ERR_OK;
}

HostError CNOOPServerThread::ReleaseCollectedContent(TrafficProtocoller::IContentItem* item) {
  delete item;
  return ERR_OK;
}

uint64_t CNOOPServerThread::BufferedBytes() const { return iob::SizeOrZero(replyBuffer); }
