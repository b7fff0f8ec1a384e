// The message target of a fuzzed session: records, in the order they
// happen, every processing message the plug-in sends and every mail check it
// asks for, and answers each check as the fuzz input decides. A hook of the
// fuzz target runs inside each check (in the session's thread, which the
// check holds), where it may let keep-alive intervals pass and wait for the
// lines they bring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"

namespace fuzz {

enum class CheckAction : uint8_t {
  kPass,     // leaves the message as it is
  kRewrite,  // replaces it with a text of the decision
  kEmpty,    // leaves it empty
  kFail,     // answers a failure without touching it
};

struct CheckDecision {
  CheckAction action = CheckAction::kPass;
  std::string rewrite;  // for kRewrite
};

// One thing the target saw.
struct TargetEvent {
  enum class Kind : uint8_t { kDelivery, kCheck };
  Kind kind = Kind::kDelivery;
  // kDelivery: the processing message.
  uint32_t msgId = 0;
  int32_t direction = 0;
  uint32_t status = 0;
  bool hasData = false;
  std::string bytes;  // the data IO's content during the send
  // Sent while a mail check ran (so by a keep-alive sender: the check holds
  // the session's thread).
  bool duringCheck = false;
  // False when a planned host failure kept the target from reading the
  // data (or the checker from doing its work): `bytes`, `plain` and
  // `checked` are then not to be judged.
  bool known = true;
  // kCheck: what the checker was given and what it left.
  std::string plain;
  std::string checked;
  bool failed = false;
};

class RecordingTarget {
 public:
  // Decides the k-th check (0 first).
  using Decider = std::function<CheckDecision(size_t index)>;
  // Runs inside the k-th check, before the decision is carried out.
  using CheckHook = std::function<void(size_t index)>;

  // `host` must outlive the target. The target's object is a child of the
  // host's task manager, closed by the destructor.
  RecordingTarget(framework::Host& host, Decider decider);
  ~RecordingTarget();
  RecordingTarget(const RecordingTarget&) = delete;
  RecordingTarget& operator=(const RecordingTarget&) = delete;

  HostObject* object() const { return object_; }
  // The events since the last call, in order.
  std::vector<TargetEvent> TakeEvents();

  // Set before the session runs.
  void SetCheckHook(CheckHook hook) { hook_ = std::move(hook); }
  // Inside a check: waits (up to `patience`) until `lines` deliveries of
  // exactly `line` toward `direction` have been made during it. False when
  // the time ran out.
  bool WaitDuringCheck(int32_t direction, std::string_view line, size_t lines,
                       std::chrono::milliseconds patience);

 private:
  HostError OnProcessing(uint32_t msgId, void* buffer);
  HostError OnCheck(HostObject* io);

  framework::Host& host_;
  HostObject* object_ = nullptr;  // owned
  const Decider decider_;
  CheckHook hook_;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::vector<TargetEvent> events_;
  size_t checks_ = 0;
  bool inCheck_ = false;
  // events_[checkEvents_, end) were recorded during the current check.
  size_t checkEvents_ = 0;
};

}  // namespace fuzz
