#include "app/bounds_options.h"

#include <cctype>

#include "framework/temp_space.h"

namespace app {
namespace {

constexpr uint64_t kMaxDurationMs = 24ull * 3600 * 1000;

bool ParseDigits(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 18) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  uint64_t value = 0;
  uint64_t scale = 1000;
  std::string digits = text;
  if (EndsWith(digits, "ms")) {
    digits.resize(digits.size() - 2);
    scale = 1;
  } else if (EndsWith(digits, "s")) {
    digits.resize(digits.size() - 1);
  }
  if (!ParseDigits(digits, &value) || value == 0 || value > kMaxDurationMs / scale) {
    return false;
  }
  *out = std::chrono::milliseconds(value * scale);
  return true;
}

bool ParseByteSize(const std::string& text, uint64_t* out) {
  if (text.empty()) {
    return false;
  }
  std::string digits = text;
  unsigned shift = 0;
  switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) {
    digits.pop_back();
  }
  uint64_t value = 0;
  // At most 1 TiB keeps every sum of these far from overflowing.
  constexpr uint64_t kMax = uint64_t{1} << 40;
  if (!ParseDigits(digits, &value) || value > (kMax >> shift)) {
    return false;
  }
  *out = value << shift;
  return true;
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

namespace {

// `now`, followed by what comes after a restart when that differs.
std::string RunningAndPending(const std::string& now, const std::string& pending) {
  return pending == now ? now : now + " (" + pending + " after a restart)";
}

std::string TempFolder(const BoundsOptions& bounds) {
  return bounds.tempDir.empty() ? std::string("$TMPDIR or /tmp") : bounds.tempDir;
}

}  // namespace

std::string DescribeBounds(const BoundsOptions& running, const BoundsOptions& configured) {
  using framework::TempSpace;
  const BoundsOptions& now = configured;
  return "bounds: server reply time-out " +
         RunningAndPending(DescribeDuration(running.serverReplyTimeout),
                           DescribeDuration(now.serverReplyTimeout)) +
         ", idle time-out " +
         RunningAndPending(DescribeDuration(running.idleTimeout),
                           DescribeDuration(now.idleTimeout)) +
         ", largest message " +
         RunningAndPending(TempSpace::DescribeBytes(running.maxMessageSize),
                           TempSpace::DescribeBytes(now.maxMessageSize)) +
         ", temporary space " +
         RunningAndPending(TempSpace::DescribeBytes(running.maxTempSpace),
                           TempSpace::DescribeBytes(now.maxTempSpace)) +
         " in " + RunningAndPending(TempFolder(running), TempFolder(now)) + ", at most " +
         std::to_string(now.maxSessions) + " sessions, stop time-out " +
         DescribeDuration(now.stopTimeout) + ", connect time-out " +
         DescribeDuration(now.connectTimeout) + ", handshake time-out " +
         DescribeDuration(now.handshakeTimeout) + ", PROXY header time-out " +
         DescribeDuration(now.proxyHeaderTimeout);
}

}  // namespace app
