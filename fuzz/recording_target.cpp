/*
 * Records what processing messages and mail checks bring to one host object, as a single ordered
 * event list that TakeEvents empties. For a check, the hook runs first, then the decider chooses
 * whether the message passes, is rewritten, is emptied or fails. mutex_ guards the list and the
 * check state, and each delivery wakes WaitDuringCheck, which counts matching lines until enough
 * have come or its patience ends.
 */
#include "fuzz/recording_target.h"

#include <utility>

#include "fuzz/fuzz_check.h"
#include "fuzz/io_bytes.h"
#include "host/traffic_records.h"

namespace fuzz {

RecordingTarget::RecordingTarget(framework::Host& host, Decider decider)
    : host_(host), decider_(std::move(decider)) {
  object_ = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  FUZZ_CHECK(object_ != nullptr, "no target object");
  host_.AddHandler(object_, MSGCLS_TRAFFIC_PROTOCOLLER, object_, 0,
                   [this](uint32_t, uint32_t msgId, HostObject*, HostObject*, void* buffer,
                          int32_t) { return OnProcessing(msgId, buffer); });
  host_.AddHandler(object_, MSGCLS_MAIL_CHECK, object_, 0,
                   [this](uint32_t, uint32_t, HostObject*, HostObject* context, void*, int32_t) {
                     return OnCheck(context);
                   });
}

RecordingTarget::~RecordingTarget() {
  // Both handlers capture this, so they are removed before the object is closed and the members
  // are destroyed.
  host_.RemoveHandlers(object_, MSGCLS_TRAFFIC_PROTOCOLLER);
  host_.RemoveHandlers(object_, MSGCLS_MAIL_CHECK);
  host::CloseObject(object_);
}

std::vector<TargetEvent> RecordingTarget::TakeEvents() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(events_, {});
}

HostError RecordingTarget::OnProcessing(uint32_t msgId, void* buffer) {
  FUZZ_CHECK(IsRecordOfKind(buffer, SER_PROCESS_MSG), "a processing message without its record");
  const auto* const record = static_cast<const TrafficProtocoller::process_msg_t*>(buffer);
  TargetEvent event;
  event.kind = TargetEvent::Kind::kDelivery;
  event.msgId = msgId;
  event.direction = record->direction;
  event.status = record->status;
  event.hasData = record->data != nullptr;
  if (event.hasData) {
    event.known = TryReadAll(record->data, &event.bytes);
  }
  {
    // The data was read above without the lock. Flag and append share one hold, so duringCheck
    // agrees with the event's place in the list.
    std::lock_guard<std::mutex> hold(mutex_);
    event.duringCheck = inCheck_;
    events_.push_back(std::move(event));
  }
  delivered_.notify_all();
  return ERR_OK;
}

bool RecordingTarget::WaitDuringCheck(int32_t direction, std::string_view line, size_t lines,
                                      std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> hold(mutex_);
  return delivered_.wait_for(hold, patience, [&] {
    size_t seen = 0;
    // Starts at the first event of the latest check, so an equal line delivered earlier does not
    // count.
    for (size_t i = checkEvents_; i < events_.size(); ++i) {
      const TargetEvent& event = events_[i];
      seen += event.kind == TargetEvent::Kind::kDelivery && event.direction == direction &&
                      event.bytes == line
                  ? 1
                  : 0;
    }
    return seen >= lines;
  });
}

HostError RecordingTarget::OnCheck(HostObject* io) {
  FUZZ_CHECK(io != nullptr, "a mail check without the message");
  TargetEvent event;
  event.kind = TargetEvent::Kind::kCheck;
  event.known = TryReadAll(io, &event.plain);
  size_t index = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    index = checks_++;
    inCheck_ = true;
    checkEvents_ = events_.size();
  }
  // mutex_ is free here, so deliveries can still be recorded and waited for while the hook runs.
  if (hook_) {
    hook_(index);
  }
  const CheckDecision decision = decider_(index);
  HostError answer = ERR_OK;
  switch (decision.action) {
    case CheckAction::kPass:
      break;
    case CheckAction::kRewrite:
      // The write stands left of && so that it happens even when the first read failed.
      event.known = TryReplaceWith(io, decision.rewrite) && event.known;
      break;
    case CheckAction::kEmpty:
      event.known = TryReplaceWith(io, {}) && event.known;
      break;
    case CheckAction::kFail:
      event.failed = true;
      answer = ERR_INTERNAL;
      break;
  }
  event.known = TryReadAll(io, &event.checked) && event.known;
  std::lock_guard<std::mutex> hold(mutex_);
  inCheck_ = false;
  // Added last, so a check stands behind the deliveries recorded during it.
  events_.push_back(std::move(event));
  return answer;
}

}  // namespace fuzz
