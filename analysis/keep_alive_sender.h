// What the analyzer needs of the sender that keeps the client waiting for a
// message while it is held back, and the lines both keep-alives inject.
#pragma once

#include <cstdint>

#include "host/host_object.h"
#include "host/traffic_records.h"

namespace pop3 {

inline constexpr uint32_t KEEPALIVE_INTERVAL_MS = 10000;

// The lines the two keep-alive senders inject.
inline constexpr char kServerKeepAliveLine[] = "NOOP\r\n";
inline constexpr uint32_t kServerKeepAliveLineLength = sizeof(kServerKeepAliveLine) - 1;
inline constexpr char kClientKeepAliveLine[] = "X-Quarnivex: Checking \r\n";
inline constexpr uint32_t kClientKeepAliveLineLength = sizeof(kClientKeepAliveLine) - 1;
static_assert(kServerKeepAliveLineLength == 6);
static_assert(kClientKeepAliveLineLength == 24);

// A sender of one line every interval through a session's message target.
class IKeepAliveSender {
 public:
  virtual ~IKeepAliveSender() = default;
  // Starts sending `lineText` (not copied; it must outlive the sending) to
  // `toSide` every `intervalMs` through `messageTarget`, the first one an
  // interval from now. ERR_UNEXPECTED while it sends already.
  virtual HostError StartSending(const TrafficProtocoller::session_t* sessionRecord,
                                 const char* lineText, uint32_t length, int32_t toSide,
                                 uint32_t intervalMs, HostObject* messageTarget) = 0;
  // Stops it (waiting for a line in progress). Always 0.
  virtual HostError Stop() = 0;
  // Started and not stopped since.
  virtual bool IsSending() const = 0;
};

}  // namespace pop3
