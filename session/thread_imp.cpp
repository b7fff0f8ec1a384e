#include "session/thread_imp.h"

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
  if (thread_ != nullptr) {
    return ERR_UNEXPECTED;
  }
  if (stopEvent_ == nullptr) {
    return ERR_NO_MEMORY;
  }
  platform::ResetEvent(stopEvent_);
  thread_ = platform::CreateThread(&CThreadImp::ThreadEntry, this);
  return thread_ != nullptr ? ERR_OK : ERR_NO_MEMORY;
}

HostError CThreadImp::Stop() {
  if (thread_ == nullptr || stopEvent_ == nullptr) {
    return ERR_OK;
  }
  platform::SetEvent(stopEvent_);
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
