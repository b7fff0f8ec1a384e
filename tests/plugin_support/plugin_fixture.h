// The host fixture of the plug-in's tests: a host with the plug-in
// registered, a task object, a message target that records what the plug-in
// sends and answers mail-check requests, a session record, and a keep-alive
// clock that moves only when a test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/keep_alive_clock.h"

namespace plugintest {

using namespace std::chrono_literals;

// Generous: only a broken implementation waits this long.
inline constexpr std::chrono::milliseconds kPatience = 20s;

inline const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}
inline uint32_t Length(std::string_view text) { return static_cast<uint32_t>(text.size()); }

// Waits (up to kPatience) for a condition no event reports, such as a count
// of host calls. Answers whether it came true.
bool SpinUntil(const std::function<bool()>& done);

// One processing message, as the target saw it during the send.
struct Delivery {
  uint32_t msgId = 0;
  int32_t direction = 0;
  uint32_t status = 0;
  bool hasData = false;
  std::string bytes;  // the IO's content during the call
  uint32_t clientProcessId = 0;
};

// One mail-check request.
struct CheckRequest {
  bool hasIo = false;
  std::string plain;  // the IO's content when the request arrived
  uint32_t hostProperty = 0;
  uint32_t mailMessageOsPid = 0;
  uint32_t messageIsIncoming = 0;
  uint32_t mailerPid = 0;
  // POP3_ANSWER, read under the id the host gave that name.
  uint32_t pop3Answer = 0;
  bool paramsBasedOnRecord = false;
};

enum class CheckMode {
  kPass,     // leaves the message as it is
  kRewrite,  // replaces the message with the rewrite text
  kSlow,     // blocks until ReleaseCheck
  kFail,     // answers the failure code without looking
};

// Receives every message sent on its object (processing messages and
// mail-check requests).
class FakeTarget {
 public:
  explicit FakeTarget(framework::Host& host);
  ~FakeTarget();
  FakeTarget(const FakeTarget&) = delete;
  FakeTarget& operator=(const FakeTarget&) = delete;

  HostObject* object() const { return object_; }

  // Processing messages.
  std::vector<Delivery> Deliveries() const;
  // What went toward the client / the server, keep-alive lines included.
  std::vector<Delivery> ToClient() const;
  std::vector<Delivery> ToServer() const;
  // The bytes that went toward the client, without keep-alive lines.
  std::string ClientStream() const;
  size_t CountLines(int32_t direction, std::string_view line) const;
  // The answer of the processing-message handler (0 by default).
  void SetDeliveryAnswer(HostError answer);
  // Waits (up to kPatience) until `done` holds for the deliveries so far.
  bool WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& done) const;
  bool WaitLines(int32_t direction, std::string_view line, size_t count) const;

  // Mail checks.
  void SetCheckMode(CheckMode mode, std::string rewrite = {}, HostError failure = ERR_INTERNAL);
  // Runs inside the check, after the mode's work (for fault planning).
  void SetCheckHook(std::function<void()> hook);
  std::vector<CheckRequest> Checks() const;
  // For kSlow: waits until a check is blocked; lets it return.
  bool WaitCheckBlocked() const;
  void ReleaseCheck();

  // Property ids the checks read (the plug-in's registered ids).
  void SetPropertyIds(uint32_t mailMessageOsPid, uint32_t messageIsIncoming, uint32_t mailerPid);

 private:
  HostError OnProcessing(uint32_t msgId, void* buffer);
  HostError OnCheck(HostObject* io, void* buffer);

  framework::Host& host_;
  HostObject* object_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  HostError deliveryAnswer_ = ERR_OK;
  std::vector<CheckRequest> checks_;
  CheckMode mode_ = CheckMode::kPass;
  std::string rewrite_;
  HostError failure_ = ERR_INTERNAL;
  std::function<void()> hook_;
  bool blocked_ = false;
  bool released_ = false;
  uint32_t mailMessageOsPidId_ = 0;
  uint32_t messageIsIncomingId_ = 0;
  uint32_t mailerPidId_ = 0;
};

// A keep-alive clock on which time passes only when a test says so: each
// Tick is one interval for every sender that runs, so each of them sends one
// line. A sender that starts later waits for the next Tick.
class ManualClock final : public pop3::IKeepAliveClock {
 public:
  void Tick(uint32_t intervals = 1);
  void SenderStarted(platform::Handle stop) override;
  bool WaitForNextLine(platform::Handle stop, uint32_t intervalMs) override;

 private:
  std::mutex mutex_;
  uint64_t now_ = 0;  // intervals passed
  // Per sender (by its stop event): the intervals it has sent lines for.
  std::map<platform::Handle, uint64_t> sent_;
};

inline constexpr uint32_t kClientProcessId = 4242;
// Long enough that no keep-alive line goes out in a test that does not wait
// for one.
inline constexpr uint32_t kQuietIntervalMs = 600000;
inline constexpr uint32_t kBusyIntervalMs = 2;

// The plug-in registered with `host` for the holder's lifetime: the entry
// point's register call at construction, its unregister call at
// destruction. `host` must outlive the holder.
class PluginRegistration {
 public:
  explicit PluginRegistration(framework::Host& host);
  ~PluginRegistration();
  PluginRegistration(const PluginRegistration&) = delete;
  PluginRegistration& operator=(const PluginRegistration&) = delete;

 private:
  framework::Host& host_;
};

// A host with the plug-in's registration, a task object, a message target
// and a session record. The plug-in root is the host's root for the
// harness's lifetime.
class HostFixture {
 public:
  HostFixture();
  ~HostFixture();
  HostFixture(const HostFixture&) = delete;
  HostFixture& operator=(const HostFixture&) = delete;

  framework::Host host;
  PluginRegistration registration{host};
  HostObject* task = nullptr;
  std::unique_ptr<FakeTarget> target;
  TrafficProtocoller::process_msg_t session;
};

}  // namespace plugintest
