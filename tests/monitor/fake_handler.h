// A protocol handler written on the host side, for testing the traffic
// monitor without the plug-in: it registers for the traffic messages like
// the task does, claims sessions on request and answers process requests by
// sending processing messages to the session's target.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.h"
#include "host/traffic_records.h"

namespace monitor_test {

// The layout of a processing message, built here without plug-in code.
struct FakeProcessMsg : TrafficProtocoller::session_t {
  int32_t direction;
  uint32_t status;
  HostObject* data;
};

// Sends one processing message with `bytes` (none when empty) on `target`.
HostError SendProcessingMessage(framework::Host& host, HostObject* target, int32_t direction,
                                uint32_t status, std::string_view bytes,
                                uint32_t msgId = PS_PROCESSED);

class FakeHandler {
 public:
  struct Config {
    bool claim = true;       // answer detect requests with 1
    bool takeChunks = true;  // take process requests (status PS_PROCESSING)
    HostError createdAnswer = ERR_OK;
    // Taken chunks are delivered to the other side between these marks.
    std::string open = "<";
    std::string close = ">";
    // A server chunk holding this text brings a PS_FAILED notice instead.
    std::string failOn = "FAIL";
    // After that notice the chunk is delivered to both sides all the same
    // (a handler that goes on after its own failure).
    bool deliverAfterFailure = false;
  };

  // Registers with the task manager as source, like the task.
  FakeHandler(framework::Host& host, Config config);
  ~FakeHandler();
  FakeHandler(const FakeHandler&) = delete;
  FakeHandler& operator=(const FakeHandler&) = delete;

  HostObject* Object() const { return object_; }
  size_t Count(uint32_t msgId) const;
  // Claimers seen in pseudo-stop requests.
  std::vector<HostObject*> PseudoStopClaimers() const;

 private:
  HostError OnMessage(uint32_t msgId, HostObject* context, void* buffer);

  framework::Host& host_;
  const Config config_;
  HostObject* object_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<uint32_t> events_;
  std::vector<HostObject*> pseudoStopClaimers_;
};

}  // namespace monitor_test
