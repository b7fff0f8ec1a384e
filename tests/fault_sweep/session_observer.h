// Watches one scripted session from the host side of the harness.
//
// The fault injector counts every call through the host tables, the
// monitor's and the checker's as well as the plug-in's. The observer tells
// them apart: it hooks in front of and behind the monitor's delivery handler
// and the mail checker, and counts the reads, size calls and size changes
// made in between as the host's own. Every send it sees on the session's
// message target is the plug-in's, and its index is noted. It also keeps
// what each mail check was given and what the checker left.
//
// Only the session thread reads, sizes or resizes IO objects (the
// keep-alive threads create and write one each), so the host's own reads and
// size calls are told apart exactly.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/fault_injector.h"
#include "host/host_object.h"
#include "plugin_harness.h"

namespace fault_sweep {

// A run of call numbers [first, last] (counted since the injector's last
// Clear) that the host side made.
struct CallRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// One mail check: the plain form the plug-in sent and what the checker left.
struct CheckRecord {
  std::string given;
  std::string left;
  bool readable = true;  // false when either could not be read back
  bool spilled = false;  // the message's IO had moved its bytes to a file
};

class SessionObserver {
 public:
  // `harness` must outlive the observer. Re-attaches the harness's checker
  // behind the observer's front hook.
  explicit SessionObserver(monitor_test::PluginHarness& harness);
  // Removes the hooks and closes the objects they were registered on.
  ~SessionObserver();
  SessionObserver(const SessionObserver&) = delete;
  SessionObserver& operator=(const SessionObserver&) = delete;

  // Empty when the hooks are in place; else what went wrong.
  const std::string& Error() const { return error_; }

  // Watches the session whose message target is `target`; call right after
  // the session is opened, before its first chunk.
  void WatchTarget(HostObject* target);

  // Call numbers of `op` that the host side made.
  std::vector<CallRange> HostCalls(framework::HostOp op) const;
  // Call numbers of the plug-in's sends on the session's target.
  std::vector<uint32_t> PluginSends() const;
  std::vector<CheckRecord> Checks() const;

 private:
  // The bracketed operations: only the session thread calls them.
  static constexpr std::array<framework::HostOp, 3> kBracketed = {
      framework::HostOp::kReadAt, framework::HostOp::kGetSize, framework::HostOp::kSetSize};

  HostError OnFront(uint32_t msgClass, uint32_t msgId, HostObject* sender, HostObject* context);
  HostError OnBack(uint32_t msgClass, HostObject* context);
  void OpenBracket();
  void CloseBracket();

  monitor_test::PluginHarness& harness_;
  framework::FaultInjector& faults_;
  HostObject* front_ = nullptr;  // owned; its hooks run before the monitor and the checker
  HostObject* back_ = nullptr;   // owned; its hooks run after them
  std::string error_;

  mutable std::mutex mutex_;
  HostObject* target_ = nullptr;
  bool open_ = false;
  std::array<uint32_t, kBracketed.size()> openedAt_{};
  std::array<std::vector<CallRange>, kBracketed.size()> hostCalls_;
  std::vector<uint32_t> pluginSends_;
  std::vector<CheckRecord> checks_;
};

}  // namespace fault_sweep
