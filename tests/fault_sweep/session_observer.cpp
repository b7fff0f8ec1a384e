/*
 * Sorts the host calls of a session by who made them, using handlers on two objects of its own. A
 * watched send first reaches OnFront, which notes its number and opens a bracket, then the monitor
 * or the checker, then OnBack, which closes the bracket and turns the growth of the counters into
 * ranges. This rests on the order of registration, so WatchTarget follows construction and
 * precedes the first traffic. Handlers and getters share the records under mutex_.
 */
#include "session_observer.h"

#include <optional>

namespace fault_sweep {
namespace {

// The whole content of `io`, or nothing when a read fails.
std::optional<std::string> ReadBack(HostObject* io) {
  if (io == nullptr) {
    return std::nullopt;
  }
  std::string bytes;
  char block[64 * 1024];
  // A read that succeeds with zero bytes marks the end, so even an empty object costs one ReadAt.
  // With full blocks, 70,000 bytes take reads of 65,536 and 4,464 bytes and a third that returns
  // none.
  for (uint64_t offset = 0;;) {
    uint32_t count = 0;
    if (HostFailed(host::ReadAt(io, &count, offset, block, sizeof block))) {
      return std::nullopt;
    }
    if (count == 0) {
      return bytes;
    }
    bytes.append(block, count);
    offset += count;
  }
}

}  // namespace

SessionObserver::SessionObserver(monitor_test::PluginHarness& harness)
    : harness_(harness), faults_(harness.GetHost().Faults()) {
  framework::Host& host = harness_.GetHost();
  front_ = host.NewObject(nullptr, 0);
  back_ = host.NewObject(nullptr, 0);
  if (front_ == nullptr || back_ == nullptr) {
    error_ = "the observer's objects could not be made";
    return;
  }
  // Null sources: every send of these classes passes the front hooks, and
  // they were registered before the checker and the session's target.
  for (uint32_t msgClass : {MSGCLS_TRAFFIC_PROTOCOLLER, MSGCLS_MAIL_CHECK}) {
    host.AddHandler(front_, msgClass, nullptr, 0,
                    [this](uint32_t c, uint32_t id, HostObject* sender, HostObject* context, void*,
                           int32_t) { return OnFront(c, id, sender, context); });
  }
  // Detaching and attaching moves the checker's handler behind the hook just added on front_; the
  // back_ hook added next then lands behind the checker. In another order the checker's calls
  // would fall outside the bracket.
  harness_.Checker().Detach();
  if (HostFailed(harness_.Checker().Attach(harness_.Monitor().TargetParent()))) {
    error_ = "the checker could not be attached again";
    return;
  }
  host.AddHandler(back_, MSGCLS_MAIL_CHECK, nullptr, 0,
                  [this](uint32_t c, uint32_t, HostObject*, HostObject* context, void*, int32_t) {
                    return OnBack(c, context);
                  });
}

// The handlers capture this, so they must be gone before the members are. Either object can be
// null when the constructor gave up early.
SessionObserver::~SessionObserver() {
  framework::Host& host = harness_.GetHost();
  for (HostObject* receiver : {front_, back_}) {
    if (receiver == nullptr) {
      continue;
    }
    host.RemoveHandlers(receiver, MSGCLS_TRAFFIC_PROTOCOLLER);
    host.RemoveHandlers(receiver, MSGCLS_MAIL_CHECK);
    host::CloseObject(receiver);
  }
}

void SessionObserver::WatchTarget(HostObject* target) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
  }
  // Behind the monitor's own handler on the target, which reads what the
  // plug-in delivers.
  harness_.GetHost().AddHandler(back_, MSGCLS_TRAFFIC_PROTOCOLLER, target, 0,
                                [this](uint32_t c, uint32_t, HostObject*, HostObject* context,
                                       void*, int32_t) { return OnBack(c, context); });
}

std::vector<CallRange> SessionObserver::HostCalls(framework::HostOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kBracketed.size(); ++i) {
    if (kBracketed[i] == op) {
      return hostCalls_[i];
    }
  }
  // Kinds outside kBracketed, such as kWriteAt, get an empty list, which removes nothing from the
  // calls SweptCalls picks.
  return {};
}

std::vector<uint32_t> SessionObserver::PluginSends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pluginSends_;
}

std::vector<CheckRecord> SessionObserver::Checks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

HostError SessionObserver::OnFront(uint32_t msgClass, uint32_t msgId, HostObject* sender,
                                   HostObject* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (target_ == nullptr || sender != target_) {
    return ERR_OK;  // the monitor's own messages, or another session's
  }
  if (msgClass == MSGCLS_TRAFFIC_PROTOCOLLER && msgId != PS_PROCESSING && msgId != PS_PROCESSED) {
    return ERR_OK;
  }
  // The call that brought this message was the last send counted.
  pluginSends_.push_back(faults_.Calls(framework::HostOp::kSendMessage));
  // Must precede ReadBack: the observer's own reads raise the counter too and have to fall inside
  // the bracket, or they would be swept as plug-in calls.
  OpenBracket();
  if (msgClass == MSGCLS_MAIL_CHECK) {
    CheckRecord record;
    const std::optional<std::string> given = ReadBack(context);
    record.readable = given.has_value();
    record.given = given.value_or("");
    record.spilled = harness_.GetHost().IsSpilled(context);
    checks_.push_back(std::move(record));
  }
  return ERR_OK;
}

HostError SessionObserver::OnBack(uint32_t msgClass, HostObject* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    return ERR_OK;  // a send the front hooks did not take for the plug-in's
  }
  if (msgClass == MSGCLS_MAIL_CHECK && !checks_.empty()) {
    const std::optional<std::string> left = ReadBack(context);
    // One failed read, before or after the check, keeps the record unreadable, so the empty string
    // stored for a failure is not mistaken for an empty message.
    checks_.back().readable = checks_.back().readable && left.has_value();
    checks_.back().left = left.value_or("");
  }
  CloseBracket();
  return ERR_OK;
}

void SessionObserver::OpenBracket() {
  for (size_t i = 0; i < kBracketed.size(); ++i) {
    openedAt_[i] = faults_.Calls(kBracketed[i]);
  }
  open_ = true;
}

void SessionObserver::CloseBracket() {
  for (size_t i = 0; i < kBracketed.size(); ++i) {
    const uint32_t now = faults_.Calls(kBracketed[i]);
    // The opening value is the last call made before the bracket, hence the plus one: 7 at opening
    // and 10 at closing give [8, 10]. An unchanged counter adds no range.
    if (now > openedAt_[i]) {
      hostCalls_[i].push_back({openedAt_[i] + 1, now});
    }
  }
  open_ = false;
}

}  // namespace fault_sweep
