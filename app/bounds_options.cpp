#include "app/bounds_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "framework/decimal_text.h"
#include "framework/log_text.h"

namespace app {
namespace {

constexpr uint64_t kMaxDurationMs = 24ull * 3600 * 1000;
// Below this, status lines and commands no longer fit a temporary object.
constexpr uint64_t kMinSize = 64 * 1024;
constexpr uint32_t kMaxSessions = 1000000;
constexpr uint32_t kMaxMetricsConnections = 1000;
// Longer numbers are refused before their value is looked at.
constexpr size_t kMaxDigits = 18;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ParseTime(const std::string& option, const std::string& value, std::chrono::milliseconds* out,
               std::string* error) {
  if (!ParseDuration(value, out)) {
    *error = option + " wants seconds (60, 60s) or milliseconds (500ms) from 1 ms to a day, not '" +
             value + "'";
    return false;
  }
  return true;
}

bool ParseSize(const std::string& option, const std::string& value, uint64_t* out,
               std::string* error) {
  uint64_t size = 0;
  if (!ParseByteSize(value, &size) || size < kMinSize) {
    *error =
        option + " wants a size of at least 64K (bytes, or with K, M or G), not '" + value + "'";
    return false;
  }
  *out = size;
  return true;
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
  if (!framework::ParseDecimal(
          digits, {.min = 1, .max = kMaxDurationMs / scale, .maxDigits = kMaxDigits}, &value)) {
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
  if (!framework::ParseDecimal(digits, {.max = kMax >> shift, .maxDigits = kMaxDigits}, &value)) {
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
  const BoundsOptions& now = configured;
  return "bounds: server reply time-out " +
         RunningAndPending(framework::DescribeDuration(running.serverReplyTimeout),
                           framework::DescribeDuration(now.serverReplyTimeout)) +
         ", idle time-out " +
         RunningAndPending(framework::DescribeDuration(running.idleTimeout),
                           framework::DescribeDuration(now.idleTimeout)) +
         ", largest message " +
         RunningAndPending(framework::DescribeBytes(running.maxMessageSize),
                           framework::DescribeBytes(now.maxMessageSize)) +
         ", temporary space " +
         RunningAndPending(framework::DescribeBytes(running.maxTempSpace),
                           framework::DescribeBytes(now.maxTempSpace)) +
         " in " + RunningAndPending(TempFolder(running), TempFolder(now)) + ", at most " +
         std::to_string(now.maxSessions) + " sessions, stop time-out " +
         framework::DescribeDuration(now.stopTimeout) + ", connect time-out " +
         framework::DescribeDuration(now.connectTimeout) + ", handshake time-out " +
         framework::DescribeDuration(now.handshakeTimeout) + ", PROXY header time-out " +
         framework::DescribeDuration(now.proxyHeaderTimeout);
}

bool IsBoundsOption(const std::string& option) {
  return option == "--server-reply-timeout" || option == "--idle-timeout" ||
         option == "--stop-timeout" || option == "--max-message-size" ||
         option == "--max-temp-space" || option == "--temp-dir" || option == "--max-sessions" ||
         option == "--connect-timeout" || option == "--handshake-timeout" ||
         option == "--proxy-header-timeout" || option == "--metrics-max-connections" ||
         option == "--metrics-timeout";
}

bool ParseBoundsOption(const std::string& option, const std::string& value, BoundsOptions* out,
                       std::string* error) {
  if (option == "--server-reply-timeout") {
    return ParseTime(option, value, &out->serverReplyTimeout, error);
  }
  if (option == "--idle-timeout") {
    return ParseTime(option, value, &out->idleTimeout, error);
  }
  if (option == "--stop-timeout") {
    return ParseTime(option, value, &out->stopTimeout, error);
  }
  if (option == "--connect-timeout") {
    return ParseTime(option, value, &out->connectTimeout, error);
  }
  if (option == "--handshake-timeout") {
    return ParseTime(option, value, &out->handshakeTimeout, error);
  }
  if (option == "--proxy-header-timeout") {
    return ParseTime(option, value, &out->proxyHeaderTimeout, error);
  }
  if (option == "--metrics-timeout") {
    return ParseTime(option, value, &out->metricsTimeout, error);
  }
  if (option == "--metrics-max-connections") {
    if (!framework::ParseDecimal(value,
                                 {.min = 1, .max = kMaxMetricsConnections, .maxDigits = kMaxDigits},
                                 &out->metricsMaxConnections)) {
      *error = "--metrics-max-connections wants a number from 1 to 1000, not '" + value + "'";
      return false;
    }
    return true;
  }
  if (option == "--max-message-size") {
    return ParseSize(option, value, &out->maxMessageSize, error);
  }
  if (option == "--max-temp-space") {
    return ParseSize(option, value, &out->maxTempSpace, error);
  }
  if (option == "--temp-dir") {
    struct stat info {};
    if (value.empty() || stat(value.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(value.c_str(), W_OK | X_OK) != 0) {
      *error = "--temp-dir: '" + value + "' is not a folder pop3guard can write in";
      return false;
    }
    out->tempDir = value;
    return true;
  }
  if (option == "--max-sessions") {
    if (!framework::ParseDecimal(value, {.min = 1, .max = kMaxSessions, .maxDigits = kMaxDigits},
                                 &out->maxSessions)) {
      *error = "--max-sessions wants a number from 1 to 1000000, not '" + value + "'";
      return false;
    }
    return true;
  }
  *error = "unknown option '" + option + "'";
  return false;
}

std::string BoundsUsage() {
  const BoundsOptions defaults;
  return R"(Bounds (serve and intercept; each log line about a bound names its option):
  --server-reply-timeout T
                          end a session when the server has sent nothing for T
                          after a command or a keep-alive NOOP, or in the
                          middle of an answer (default )" +
         framework::DescribeDuration(defaults.serverReplyTimeout) + R"(); time spent
                          in a mail check does not count
  --idle-timeout T        end a session where neither side sent anything for T
                          (default )" +
         framework::DescribeDuration(defaults.idleTimeout) + R"(); a check in progress is not idle
  --max-message-size SIZE
                          the largest message (or any single line or answer)
                          pop3guard holds (default )" +
         framework::DescribeBytes(defaults.maxMessageSize) + R"(); a larger one ends
                          the session before the message's end, so the
                          message stays on the server
  --max-temp-space SIZE   the most all sessions together may hold in memory and
                          temporary files (default )" +
         framework::DescribeBytes(defaults.maxTempSpace) + R"(); a session that would
                          pass it ends the same way, the others go on
  --temp-dir DIR          where held messages larger than 1 MiB are spilled, as
                          files removed at once from the folder (default
                          $TMPDIR, or /tmp)
  --max-sessions N        sessions served at once (default )" +
         std::to_string(defaults.maxSessions) + R"(); a client beyond
                          gets "-ERR [SYS/TEMP]" and is closed
  --stop-timeout T        on SIGINT or SIGTERM, sessions still open after T are
                          cut off (default )" +
         framework::DescribeDuration(defaults.stopTimeout) + R"(); a scanner command still
                          running then is killed with its process group (its
                          message is deferred), and a session still inside
                          another check is not waited for more than 5 s after
                          that
  --connect-timeout T     the longest a connection to the upstream server may
                          take, with its STLS negotiation (default )" +
         framework::DescribeDuration(defaults.connectTimeout) + R"();
                          past it the client gets "-ERR [SYS/TEMP]"
  --handshake-timeout T   the longest a TLS handshake may take, with a client
                          (--listen-tls) or with the server (default )" +
         framework::DescribeDuration(defaults.handshakeTimeout) + R"()
  --proxy-header-timeout T
                          with --proxy-protocol: the longest the balancer may
                          take to send its header (default )" +
         framework::DescribeDuration(defaults.proxyHeaderTimeout) + R"(); past it the
                          connection is closed
  --metrics-max-connections N
                          with --metrics: scrapes served at once (default )" +
         std::to_string(defaults.metricsMaxConnections) + R"(,
                          at most 1000); one beyond is closed at once
  --metrics-timeout T     with --metrics: the longest one scrape may take from
                          its connection to the end of its answer (default )" +
         framework::DescribeDuration(defaults.metricsTimeout) + R"()
T is in seconds (60, 60s) or milliseconds (500ms), from 1 ms to a day; SIZE in
bytes or with K, M or G (binary multiples: 64K, 256M, 4G), at least 64K.

Signals and exit status of serve and intercept:
  SIGINT, SIGTERM         stop accepting, end the open sessions and exit; a
                          second one exits at once
  SIGHUP                  with --config: read the file again; new sessions use
                          the new settings (routes added, changed or removed,
                          the checker's settings, max-sessions, stop-timeout,
                          connect-timeout, handshake-timeout,
                          proxy-header-timeout, trace-level), open sessions
                          end with theirs. A file
                          with errors, or one whose new routes cannot be made
                          ready (a name that does not resolve, a new upstream
                          that cannot be reached, an address in use, a TLS file
                          that cannot be used), is refused: the reasons are
                          logged and the old settings stay. The other bounds,
                          plugin, metrics, control and user take effect at the next
                          start (a change is logged); after --user the file
                          and what it names are read with that user's rights. Without --config: logged, nothing
                          else.
  exit 0                  stopped, every session ended by the stop in time
  exit 1                  could not start (the log says why)
  exit 2                  a bad command line or configuration file
  exit 3                  stopped, but sessions had to be cut off at the
                          --stop-timeout
  exit 4                  a second signal ended pop3guard at once
At every exit no scanner command is left running, nor anything it started.

)";
}

}  // namespace app
