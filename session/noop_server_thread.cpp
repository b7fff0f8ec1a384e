#include "session/noop_server_thread.h"

#include "host/scoped_object.h"

namespace pop3 {

// CNOOPThread

CNOOPThread::~CNOOPThread() { Stop(); }

HostError CNOOPThread::StartSending(const TrafficProtocoller::session_t* sessionRecord,
                                    const char* lineText, uint32_t length, int32_t toSide,
                                    uint32_t intervalMs, HostObject* messageTarget) {
  if (IsSending()) {
    // The running thread reads these fields; they are not touched.
    return ERR_UNEXPECTED;
  }
  session = sessionRecord;
  line = lineText;
  lineLength = length;
  side = toSide;
  interval = intervalMs;
  target = messageTarget;
  if (clock_ != nullptr) {
    // Before the thread exists: time that passes from here on counts.
    clock_->SenderStarted(StopEvent());
    firstLineDue_ = false;
    if (clock_->StartsWhenDue(StopEvent(), [this] {
          startOnClock_ = false;
          Start();  // a thread that cannot be made leaves the body unrun
        })) {
      startOnClock_ = true;
      return ERR_OK;
    }
    return Start();
  }
  // On real time the thread is made when the first line is due: a check
  // that ends within the interval costs no thread, no wake-up and no lock
  // shared with other sessions.
  firstLineDue_ = true;
  return StartAfter(intervalMs);
}

HostError CNOOPThread::Stop() {
  if (startOnClock_) {
    // No thread yet: the clock lets go of the start.
    startOnClock_ = false;
    clock_->SenderStopping(StopEvent());
    return ERR_OK;
  }
  if (clock_ != nullptr && HoldsThread()) {
    // The thread may wait on the clock rather than on the event.
    platform::SetEvent(StopEvent());
    clock_->SenderStopping(StopEvent());
  }
  return CThreadImp::Stop();
}

int32_t CNOOPThread::Run() {
  if (target == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  host::ScopedObject io;
  HostError rc = host::CreateTempIo(target, io.out());
  if (HostFailed(rc) || io == nullptr) {
    return HostFailed(rc) ? rc : ERR_NO_MEMORY;
  }
  rc = host::WriteAt(io, nullptr, 0, line, lineLength);
  if (HostFailed(rc)) {
    return rc;
  }

  {
    // Built once and sent as often as the interval elapses; the IO holds
    // exactly the line.
    TrafficProtocoller::process_msg_t message;
    TrafficProtocoller::FillProcessMessage(message, session, side, PS_PROCESSING, io);

    IntervalClock realTime;
    IKeepAliveClock* const clock = clock_ != nullptr ? clock_ : &realTime;
    // Started at its deadline, the first line is due now, unless the sender
    // was stopped meanwhile.
    bool due = firstLineDue_
                   ? platform::WaitForObject(StopEvent(), 0) == platform::WaitResult::kTimedOut
                   : clock->WaitForNextLine(StopEvent(), interval);
    for (; due; due = clock->WaitForNextLine(StopEvent(), interval)) {
      platform::InterlockedIncrement(&pendingReplies);
      const HostError sent = host::SendMessage(target, MSGCLS_TRAFFIC_PROTOCOLLER, PS_PROCESSING,
                                               nullptr, &message, MSG_BUFFER_RECORD);
      if (HostFailed(sent)) {
        platform::InterlockedDecrement(&pendingReplies);
      }
    }
  }
  return 0;
}

}  // namespace pop3
