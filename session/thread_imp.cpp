#include "session/thread_imp.h"

#include <utility>

namespace pop3 {

CThreadImp::CThreadImp() : stopEvent_(platform::CreateManualResetEvent(false)) {}

CThreadImp::~CThreadImp() {
  // Calls this class's Stop: a derived class's own Stop is gone by now, and
  // a derived Run that uses members of its own was stopped by that class.
  CThreadImp::Stop();
  if (stopEvent_ != nullptr) {
    platform::CloseHandle(stopEvent_);
    stopEvent_ = nullptr;
  }
}

HostError CThreadImp::Start() {
  if (HoldsThread()) {
    return ERR_UNEXPECTED;
  }
  if (stopEvent_ == nullptr) {
    return ERR_NO_MEMORY;
  }
  platform::ResetEvent(stopEvent_);
  thread_ = platform::CreateThread(&CThreadImp::ThreadEntry, this);
  return thread_ != nullptr ? ERR_OK : ERR_NO_MEMORY;
}

HostError CThreadImp::StartAfter(uint32_t delayMs) {
  if (HoldsThread()) {
    return ERR_UNEXPECTED;
  }
  if (stopEvent_ == nullptr) {
    return ERR_NO_MEMORY;
  }
  platform::ResetEvent(stopEvent_);
  pending_ = platform::CreateTimedStart(&CThreadImp::ThreadEntry, this, delayMs);
  return pending_ != nullptr ? ERR_OK : ERR_NO_MEMORY;
}

HostError CThreadImp::Stop() {
  if (!HoldsThread() || stopEvent_ == nullptr) {
    return ERR_OK;
  }
  platform::SetEvent(stopEvent_);
  if (pending_ != nullptr) {
    // Cancelled before its deadline (no thread was ever made), or started:
    // then it is waited for as one started at once.
    platform::EndTimedStart(std::exchange(pending_, nullptr), &thread_);
    if (thread_ == nullptr) {
      return ERR_OK;
    }
  }
  uint32_t exitCode = 0;
  if (platform::GetExitCodeThread(thread_, &exitCode) && exitCode == platform::kStillActive) {
    platform::WaitForObject(thread_, platform::kInfinite);
  }
  platform::CloseHandle(thread_);
  thread_ = nullptr;
  return ERR_OK;
}

uint32_t CThreadImp::ThreadEntry(void* self) {
  // The body's answer is not the thread's: the exit code is always 0, so it
  // can never be mistaken for the still-active value.
  static_cast<CThreadImp*>(self)->Run();
  return 0;
}

}  // namespace pop3
