/*
 * Numbers the calls of each operation and compares that number with the one failure that may be
 * planned for it. FailNth turns a distance from now into an absolute call number, Check counts the
 * call and answers the planned code, and Clear starts the numbering again. While planned_ is 0,
 * Check skips the mutex.
 */
#include "framework/fault_injector.h"

namespace framework {

namespace {
size_t IndexOf(HostOp op) { return static_cast<size_t>(op); }
bool Valid(HostOp op) { return IndexOf(op) < static_cast<size_t>(HostOp::kCount); }
}  // namespace

void FaultInjector::FailNth(HostOp op, uint32_t nth, HostError code, bool sticky) {
  if (!Valid(op) || nth == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Plan& plan = plans_[IndexOf(op)];
  // Replacing a plan in force leaves planned_ alone, as it counts operations that have a plan.
  if (plan.failAt == 0) {
    planned_.fetch_add(1);
  }
  // With 5 calls counted and nth 2, failAt is 7.
  plan.failAt = calls_[IndexOf(op)].load() + nth;
  plan.code = code;
  plan.sticky = sticky;
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& count : calls_) {
    count.store(0);
  }
  plans_.fill(Plan{});
  planned_.store(0);
}

uint32_t FaultInjector::Calls(HostOp op) const {
  if (!Valid(op)) {
    return 0;
  }
  return calls_[IndexOf(op)].load();
}

HostError FaultInjector::Check(HostOp op) {
  if (!Valid(op)) {
    return ERR_OK;
  }
  if (planned_.load(std::memory_order_acquire) == 0) {
    calls_[IndexOf(op)].fetch_add(1, std::memory_order_relaxed);
    return ERR_OK;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t call = calls_[IndexOf(op)].fetch_add(1) + 1;
  Plan& plan = plans_[IndexOf(op)];
  if (plan.failAt == 0 || call < plan.failAt) {
    return ERR_OK;
  }
  if (plan.sticky) {
    return plan.code;
  }
  // A one-shot plan fires once; a call that raced past it retires it.
  const HostError code = call == plan.failAt ? plan.code : ERR_OK;
  plan = Plan{};
  planned_.fetch_sub(1);
  return code;
}

}  // namespace framework
