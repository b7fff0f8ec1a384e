#include "checker/check_gate.h"

#include <algorithm>

namespace checker {

bool CheckGate::MayStart(uint64_t ticket) const {
  return !waiting_.empty() && waiting_.front() == ticket && (limit_ == 0 || running_ < limit_);
}

CheckGate::Entry CheckGate::Enter(bool* waited) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (waited != nullptr) {
    *waited = false;
  }
  if (stopped_) {
    return Entry::kStopped;
  }
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  changed_.notify_all();  // for WaitForWaiting
  if (!MayStart(ticket)) {
    if (waited != nullptr) {
      *waited = true;
    }
    changed_.wait(lock, [&] { return stopped_ || MayStart(ticket); });
  }
  if (stopped_) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    return Entry::kStopped;
  }
  waiting_.pop_front();
  ++running_;
  // The next in line may start too (a raised limit, several slots free).
  changed_.notify_all();
  return Entry::kEntered;
}

void CheckGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

void CheckGate::SetLimit(uint32_t limit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
  }
  changed_.notify_all();
}

void CheckGate::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void CheckGate::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

uint32_t CheckGate::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

size_t CheckGate::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool CheckGate::WaitForWaiting(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waiting_.size() == count; });
}

size_t CheckGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace checker
