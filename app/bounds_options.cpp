#include "app/bounds_options.h"

#include <cctype>

#include "framework/decimal_text.h"
#include "framework/log_text.h"
#include "framework/temp_space.h"

namespace app {
namespace {

constexpr uint64_t kMaxDurationMs = 24ull * 3600 * 1000;

// Longer numbers are refused before their value is looked at.
bool ParseDigits(const std::string& text, uint64_t* out) {
  return framework::ParseDecimal(text, {.maxDigits = 18}, out);
}

// The size test comes first because the subtraction after it would wrap round for a text shorter
// than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  uint64_t value = 0;
  uint64_t scale = 1000;
  std::string digits = text;
  // "ms" has to be tried before "s", as "500ms" ends with both. In the other order "500m" would be
  // left over and ParseDigits would refuse it.
  if (EndsWith(digits, "ms")) {
    digits.resize(digits.size() - 2);
    scale = 1;
  } else if (EndsWith(digits, "s")) {
    digits.resize(digits.size() - 1);
  }
  // Dividing the limit instead of multiplying the value keeps a huge number from overflowing. For
  // seconds the limit is 86,400,000 / 1000 = 86,400, so "86400" passes and "86401" does not. A
  // bare "s" or "ms" leaves no digits and fails in ParseDigits.
  if (!ParseDigits(digits, &value) || value == 0 || value > kMaxDurationMs / scale) {
    return false;
  }
  *out = std::chrono::milliseconds(value * scale);
  return true;
}

// Zero is accepted here; a caller that needs a minimum has to test for it, as ParseSize does.
bool ParseByteSize(const std::string& text, uint64_t* out) {
  if (text.empty()) {
    return false;
  }
  std::string digits = text;
  unsigned shift = 0;
  // The cast matters because toupper is undefined for a negative char, which a byte above 127 can
  // be. The empty text was refused above, so back() has a character to read.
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
  // A shift of 0 means that no unit was found, and the last character then stays for ParseDigits
  // to judge: "64X" fails there.
  if (shift != 0) {
    digits.pop_back();
  }
  uint64_t value = 0;
  // At most 1 TiB keeps every sum of these far from overflowing.
  constexpr uint64_t kMax = uint64_t{1} << 40;
  // The limit is scaled down to the unit before the shift is made: with G it is 2^40 >> 30 = 1024,
  // so "1024G" passes and "1025G" is refused.
  if (!ParseDigits(digits, &value) || value > (kMax >> shift)) {
    return false;
  }
  *out = value << shift;
  return true;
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
  using framework::DescribeBytes;
  using framework::DescribeDuration;
  const BoundsOptions& now = configured;
  return "bounds: server reply time-out " +
         RunningAndPending(DescribeDuration(running.serverReplyTimeout),
                           DescribeDuration(now.serverReplyTimeout)) +
         ", idle time-out " +
         RunningAndPending(DescribeDuration(running.idleTimeout),
                           DescribeDuration(now.idleTimeout)) +
         ", largest message " +
         RunningAndPending(DescribeBytes(running.maxMessageSize),
                           DescribeBytes(now.maxMessageSize)) +
         ", temporary space " +
         RunningAndPending(DescribeBytes(running.maxTempSpace), DescribeBytes(now.maxTempSpace)) +
         " in " + RunningAndPending(TempFolder(running), TempFolder(now)) + ", at most " +
         std::to_string(now.maxSessions) + " sessions, stop time-out " +
         DescribeDuration(now.stopTimeout) + ", connect time-out " +
         DescribeDuration(now.connectTimeout) + ", handshake time-out " +
         DescribeDuration(now.handshakeTimeout) + ", PROXY header time-out " +
         DescribeDuration(now.proxyHeaderTimeout);
}

}  // namespace app
