// The settings table: every setting of pop3guard in one row (app/settings.h
// says what each column means). The handlers are built from the small
// adaptors below, each of which checks one kind of value and stores it into
// a field of Options.
#include <sys/stat.h>
#include <unistd.h>

#include <concepts>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bounds_options.h"
#include "app/command_line.h"
#include "app/intercept_options.h"
#include "app/proxy_protocol_options.h"
#include "app/settings.h"
#include "checker/icap_scanner.h"
#include "checker/rspamd_client.h"
#include "checker/scanner_address.h"
#include "checker/virus_tag.h"
#include "framework/decimal_text.h"
#include "net/socket_util.h"

namespace app {
namespace {

constexpr uint8_t kAll = kForServe | kForDemo | kForIntercept;
constexpr uint8_t kProxying = kForServe | kForIntercept;

constexpr char kUpstreamSecurity[] = "upstream security";
constexpr char kTrust[] = "upstream trust";
constexpr char kVirusScanner[] = "virus scanner";
constexpr char kSpamChecker[] = "spam checker";

// Below this, status lines and commands no longer fit a temporary object.
constexpr uint64_t kMinSize = 64 * 1024;

using Setter = std::function<bool(const SettingInput&, Options*, std::string*)>;

// A field of Options, or of one of its parts (bounds, checker, ...).
template <class T>
struct Field {
  std::function<T&(Options&)> get;
  std::function<const T&(const Options&)> read;
};

template <class T>
Field<T> Of(T Options::*member) {
  return {[member](Options& options) -> T& { return options.*member; },
          [member](const Options& options) -> const T& { return options.*member; }};
}

template <class Part, class T>
Field<T> Of(Part Options::*part, T Part::*member) {
  return {[part, member](Options& options) -> T& { return (options.*part).*member; },
          [part, member](const Options& options) -> const T& { return (options.*part).*member; }};
}

// The handler of a setting stored in `field`: `set` checks and stores, the
// field gives the copy and the comparison.
template <class T>
SettingHandler Handle(const Field<T>& field, Setter set) {
  SettingHandler handler;
  handler.set = std::move(set);
  handler.copy = [field](const Options& from, Options* to) { field.get(*to) = field.read(from); };
  if constexpr (std::equality_comparable<T>) {
    handler.same = [field](const Options& a, const Options& b) {
      return field.read(a) == field.read(b);
    };
  }
  return handler;
}

// A count up to `max`, written in at most ten digits (leading zeros taken).
bool ParseNumber(std::string_view text, uint32_t max, uint32_t* out) {
  return framework::ParseDecimal(text, {.max = max, .maxDigits = 10}, out);
}

// Bytes, or a number with a K or M suffix (KiB, MiB, either case); each
// setting checks its own range on what this reads.
bool ParseSize(std::string_view text, uint64_t* bytes) {
  uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
    unit = 1024;
    text.remove_suffix(1);
  } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
    unit = 1024 * 1024;
    text.remove_suffix(1);
  }
  uint32_t value = 0;
  if (!ParseNumber(text, 0xffffffffu, &value)) {
    return false;
  }
  *bytes = uint64_t{value} * unit;
  return true;
}

// False with a reason when `path` names nothing that can be read (a
// missing file, a folder, one without read permission).
bool CheckReadable(const std::string& shown, const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  char first = 0;
  if (path.empty() || !file.is_open() || !file.get(first)) {
    *error = shown + ": cannot read '" + path + "'";
    return false;
  }
  return true;
}

// HOST:PORT with a port up to 65535 (0, any free port, only with
// `allowZero`), not resolved.
bool CheckHostPort(const std::string& shown, const std::string& text, bool allowZero,
                   std::string* error) {
  std::string host;
  std::string port;
  uint16_t number = 0;
  if (HostFailed(net::SplitHostPort(text, &host, &port, error)) || host.empty() ||
      !framework::ParsePort(
          port, allowZero ? framework::PortZero::kAllowed : framework::PortZero::kRefused,
          &number)) {
    *error = shown + " wants HOST:PORT with a port from " + (allowZero ? "0" : "1") +
             " to 65535, not '" + text + "'";
    return false;
  }
  return true;
}

// A flag: yes or no.
SettingHandler Flag(const Field<bool>& field) {
  return Handle(field, [field](const SettingInput& in, Options* out, std::string*) {
    field.get(*out) = in.on;
    return true;
  });
}

// Any text, the empty one too.
SettingHandler Text(const Field<std::string>& field) {
  return Handle(field, [field](const SettingInput& in, Options* out, std::string*) {
    field.get(*out) = in.value;
    return true;
  });
}

// Any text but the empty one, which is refused as not being `wants`.
SettingHandler NonEmpty(const Field<std::string>& field, const char* wants) {
  return Handle(field, [field, wants](const SettingInput& in, Options* out, std::string* error) {
    if (in.value.empty()) {
      *error = in.shown + " wants " + wants;
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

// HOST:PORT. `inFileOnly`: on the command line an address is checked when
// it is resolved, at the start; check-config must find a bad one without
// starting.
SettingHandler HostPort(const Field<std::string>& field, bool allowZero, bool inFileOnly) {
  return Handle(field, [=](const SettingInput& in, Options* out, std::string* error) {
    if ((in.inFile || !inFileOnly) && !CheckHostPort(in.shown, in.value, allowZero, error)) {
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

// A file pop3guard can read.
SettingHandler ReadableFile(const Field<std::string>& field) {
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!CheckReadable(in.shown, in.value, error)) {
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

// One word of `choices`, told as "a, b or c" when another is given.
template <class T>
SettingHandler Choice(const Field<T>& field,
                      std::initializer_list<std::pair<const char*, T>> choices) {
  std::vector<std::pair<std::string, T>> words(choices.begin(), choices.end());
  std::string told;
  for (size_t i = 0; i < words.size(); ++i) {
    told += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
  }
  return Handle(field,
                [field, words, told](const SettingInput& in, Options* out, std::string* error) {
                  for (const auto& [word, choice] : words) {
                    if (in.value == word) {
                      field.get(*out) = choice;
                      return true;
                    }
                  }
                  *error = in.shown + " wants " + told + ", not '" + in.value + "'";
                  return false;
                });
}

// A time-out: seconds (60, 60s) or milliseconds (500ms) up to a day.
SettingHandler Time(std::chrono::milliseconds BoundsOptions::*member) {
  const Field<std::chrono::milliseconds> field = Of(&Options::bounds, member);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParseDuration(in.value, &field.get(*out))) {
      *error = in.shown +
               " wants seconds (60, 60s) or milliseconds (500ms) from 1 ms to a day, not '" +
               in.value + "'";
      return false;
    }
    return true;
  });
}

// A size of at least 64K: bytes, or with K, M or G.
SettingHandler Size(uint64_t BoundsOptions::*member) {
  const Field<uint64_t> field = Of(&Options::bounds, member);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    uint64_t size = 0;
    if (!ParseByteSize(in.value, &size) || size < kMinSize) {
      *error = in.shown + " wants a size of at least 64K (bytes, or with K, M or G), not '" +
               in.value + "'";
      return false;
    }
    field.get(*out) = size;
    return true;
  });
}

// A count from 1 to `max`.
SettingHandler Count(uint32_t BoundsOptions::*member, uint32_t max) {
  const Field<uint32_t> field = Of(&Options::bounds, member);
  return Handle(field, [field, max](const SettingInput& in, Options* out, std::string* error) {
    uint32_t count = 0;
    if (!ParseNumber(in.value, max, &count) || count == 0) {
      *error = in.shown + " wants a number from 1 to " + std::to_string(max) + ", not '" +
               in.value + "'";
      return false;
    }
    field.get(*out) = count;
    return true;
  });
}

// The event loops of each route: 0 (one per core) to 256.
SettingHandler EventLoops() {
  const Field<uint32_t> field = Of(&Options::bounds, &BoundsOptions::eventLoops);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    uint32_t count = 0;
    if (!ParseNumber(in.value, 256, &count)) {
      *error = in.shown + " wants a number from 0 (one per core) to 256, not '" + in.value + "'";
      return false;
    }
    field.get(*out) = count;
    return true;
  });
}

// Whole seconds from 1 to a day, for the checker's time-outs.
SettingHandler Seconds(uint32_t checker::CheckerOptions::*member) {
  const Field<uint32_t> field = Of(&Options::checker, member);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    uint32_t seconds = 0;
    if (!ParseNumber(in.value, 86400, &seconds) || seconds == 0) {
      *error = in.shown + " wants whole seconds from 1 to 86400, not '" + in.value + "'";
      return false;
    }
    field.get(*out) = seconds;
    return true;
  });
}

// unix:PATH or tcp:HOST:PORT, for clamd and spamd.
SettingHandler ScannerAddress(std::string checker::CheckerOptions::*member) {
  const Field<std::string> field = Of(&Options::checker, member);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    checker::ScannerAddress address;
    if (!checker::ScannerAddress::Parse(in.shown, in.value, &address, error)) {
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

// upstream-tls and upstream-starttls: one mode each of the same field;
// turning one off leaves the other's.
SettingHandler UpstreamMode(net::UpstreamSecurity mode) {
  const Field<net::UpstreamSecurity> field = Of(&Options::upstreamSecurity);
  return Handle(field, [field, mode](const SettingInput& in, Options* out, std::string*) {
    if (in.on) {
      field.get(*out) = mode;
    } else if (field.read(*out) == mode) {
      field.get(*out) = net::UpstreamSecurity::kPlain;
    }
    return true;
  });
}

SettingHandler ListenTls() {
  SettingHandler handler;
  handler.set = [](const SettingInput& in, Options* out, std::string* error) {
    if (!CheckReadable(in.shown + " certificate", in.values[0], error) ||
        !CheckReadable(in.shown + " key", in.values[1], error)) {
      return false;
    }
    out->listenCertFile = in.values[0];
    out->listenKeyFile = in.values[1];
    return true;
  };
  return handler;
}

SettingHandler ProxyProtocolFrom() {
  SettingHandler handler;
  handler.set = [](const SettingInput& in, Options* out, std::string* error) {
    return ParseProxyProtocolFrom(in.shown, in.value, &out->proxyProtocol, error);
  };
  return handler;
}

SettingHandler Ports() {
  const Field<std::vector<uint16_t>> field = Of(&Options::intercept, &InterceptSettings::ports);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParsePortList(in.value, &field.get(*out))) {
      *error = in.shown + " wants ports from 1 to 65535 separated by commas (110,2110), not '" +
               in.value + "'";
      return false;
    }
    return true;
  });
}

SettingHandler TempDir() {
  const Field<std::string> field = Of(&Options::bounds, &BoundsOptions::tempDir);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    struct stat info {};
    if (in.value.empty() || stat(in.value.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(in.value.c_str(), W_OK | X_OK) != 0) {
      *error = in.shown + ": '" + in.value + "' is not a folder pop3guard can write in";
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

SettingHandler ScannerCommand() {
  const Field<std::vector<std::string>> field =
      Of(&Options::checker, &checker::CheckerOptions::scannerArgv);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    return SplitCommand(in.value, &field.get(*out), error);
  });
}

SettingHandler SpamSize() {
  const Field<uint64_t> field = Of(&Options::checker, &checker::CheckerOptions::maxSpamBytes);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    constexpr uint64_t kMax = uint64_t{256} * 1024 * 1024;
    uint64_t bytes = 0;
    if (!ParseSize(in.value, &bytes) || bytes > kMax) {
      *error =
          in.shown + " wants bytes (or a number with K or M) up to 256M, not '" + in.value + "'";
      return false;
    }
    field.get(*out) = bytes;
    return true;
  });
}

SettingHandler IcapService() {
  const Field<std::string> field = Of(&Options::checker, &checker::CheckerOptions::icapUrl);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    checker::IcapUrl url;
    if (!checker::IcapUrl::Parse(in.shown, in.value, &url, error)) {
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

SettingHandler RspamdUrl() {
  const Field<std::string> field = Of(&Options::checker, &checker::CheckerOptions::rspamdUrl);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    checker::ScannerAddress address;
    if (!checker::RspamdClient::ParseUrl(in.shown, in.value, &address, error)) {
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

SettingHandler RspamdMaxReply() {
  const Field<uint64_t> field =
      Of(&Options::checker, &checker::CheckerOptions::maxRspamdReplyBytes);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    constexpr uint64_t kMax = uint64_t{16} * 1024 * 1024;
    uint64_t bytes = 0;
    if (!ParseSize(in.value, &bytes) || bytes > kMax || bytes < 1024) {
      *error = in.shown + " wants bytes (or a number with K or M) from 1K to 16M, not '" +
               in.value + "'";
      return false;
    }
    field.get(*out) = bytes;
    return true;
  });
}

SettingHandler MaxConcurrentChecks() {
  const Field<uint32_t> field =
      Of(&Options::checker, &checker::CheckerOptions::maxConcurrentChecks);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParseNumber(in.value, 100000, &field.get(*out))) {
      *error = in.shown + " wants a count from 0 (no limit) to 100000, not '" + in.value + "'";
      return false;
    }
    return true;
  });
}

SettingHandler SubjectPrefix() {
  const Field<std::string> field =
      Of(&Options::checker, &checker::CheckerOptions::tagSubjectPrefix);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!checker::IsValidSubjectPrefix(in.value)) {
      *error = in.shown + " wants printable ASCII of at most " +
               std::to_string(checker::kMaxSubjectPrefix) + " characters";
      return false;
    }
    field.get(*out) = in.value;
    return true;
  });
}

SettingHandler TraceLevel() {
  const Field<uint32_t> field = Of(&Options::traceLevel);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParseNumber(in.value, 0xffffffffu, &field.get(*out))) {
      *error = in.shown + " wants a number, not '" + in.value + "'";
      return false;
    }
    return true;
  });
}

SettingHandler LogOutputSetting() {
  const Field<LogOutput> field = Of(&Options::logOutput);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParseLogOutput(in.value, &field.get(*out))) {
      *error = in.shown + " wants syslog, stderr or journal, not '" + in.value + "'";
      return false;
    }
    return true;
  });
}

SettingHandler LogLevelSetting() {
  const Field<LogLevel> field = Of(&Options::logLevel);
  return Handle(field, [field](const SettingInput& in, Options* out, std::string* error) {
    if (!ParseLogLevel(in.value, &field.get(*out))) {
      *error = in.shown + " wants error, warning, info or debug, not '" + in.value + "'";
      return false;
    }
    out->logLevelGiven = true;
    return true;
  });
}

}  // namespace

const std::vector<SettingInfo>& AllSettings() {
  using checker::CheckAction;
  using checker::CheckerOptions;
  using checker::OnScannerError;
  using enum SettingScope;
  using enum SettingSection;
  static const std::vector<SettingInfo> settings = {
      // The route: where clients connect and the server behind.
      {.name = "listen",
       .scope = kRoute,
       .values = 1,
       .commands = kProxying,
       .handler = HostPort(Of(&Options::listen), true, true),
       .argument = "HOST:PORT",
       .defaultValue = "127.0.0.1:1110",
       .summary = "where clients connect",
       .section = kMain,
       .help = "where clients connect (serve; intercept: below)"},
      {.name = "upstream",
       .scope = kRoute,
       .values = 1,
       .commands = kForServe,
       .handler = HostPort(Of(&Options::upstream), false, true),
       .argument = "HOST:PORT",
       .summary = "the POP3 server behind (required)",
       .section = kMain,
       .help = "the POP3 server to connect to (serve only, required\n"
               "without --config)"},
      {.name = "upstream-tls",
       .scope = kRoute,
       .values = 0,
       .commands = kForServe,
       .group = kUpstreamSecurity,
       .handler = UpstreamMode(net::UpstreamSecurity::kImplicitTls),
       .defaultValue = "no",
       .summary = "connect to the upstream with implicit TLS (port 995)",
       .section = kTls,
       .help = "connect to the upstream server with implicit TLS\n"
               "(usually port 995)"},
      {.name = "upstream-starttls",
       .scope = kRoute,
       .values = 0,
       .commands = kProxying,
       .group = kUpstreamSecurity,
       .handler = UpstreamMode(net::UpstreamSecurity::kStls),
       .defaultValue = "no",
       .summary = "connect in plain, then STLS (port 110)",
       .section = kTls,
       .help = "connect in plain, read the greeting, send STLS and\n"
               "require +OK, then TLS (usually port 110); the client\n"
               "gets the server's greeting. Excludes --upstream-tls.\n"
               "Either way the server's certificate must be valid for\n"
               "the HOST of --upstream (a name, or an IP address)\n"
               "and chain to the system's trust store; TLS 1.2 or\n"
               "later. A connection that fails this is ended (the\n"
               "client gets -ERR, the log names the error), never\n"
               "continued in plain."},
      {.name = "ca-file",
       .scope = kRoute,
       .values = 1,
       .commands = kProxying,
       .path = true,
       .group = kTrust,
       .handler = ReadableFile(Of(&Options::caFile)),
       .argument = "FILE",
       .summary = "also trust the CA certificates in FILE (PEM)",
       .section = kTls,
       .help = "also trust the CA certificates in FILE (PEM), besides\n"
               "the system's store"},
      {.name = "insecure-upstream",
       .scope = kRoute,
       .values = 0,
       .commands = kProxying,
       .group = kTrust,
       .handler = Flag(Of(&Options::insecureUpstream)),
       .defaultValue = "no",
       .summary = "do not check the upstream's certificate at all",
       .section = kTls,
       .help = "do not check the server's certificate at all (each\n"
               "connection logs a warning); excludes --ca-file"},
      {.name = "listen-tls",
       .scope = kRoute,
       .values = 2,
       .commands = kForServe,
       .path = true,
       .handler = ListenTls(),
       .argument = "CERT KEY",
       .summary = "clients connect with implicit TLS (PEM files)",
       .section = kTls,
       .help = "clients connect with implicit TLS; CERT is the\n"
               "certificate chain and KEY its private key (PEM)"},
      {.name = "client-tls-cert",
       .scope = kRoute,
       .values = 1,
       .commands = kForServe,
       .path = true,
       .handler = ReadableFile(Of(&Options::clientTlsCertFile)),
       .argument = "FILE",
       .summary = "with client-tls-key: plain clients are offered STLS",
       .section = kTls,
       .help = "with --client-tls-key FILE: plain clients are\n"
               "offered STLS (listed in CAPA); a client's STLS\n"
               "before any command but CAPA and NOOP is answered +OK\n"
               "and TLS begins on the same connection with this\n"
               "certificate chain and key (PEM), within\n"
               "--handshake-timeout. A client that sends anything\n"
               "behind STLS before TLS began is ended. Without them\n"
               "STLS is answered \"-ERR\": fetchmail, which sends STLS\n"
               "by default, then needs \"sslproto ''\" in its\n"
               "configuration. Excludes --listen-tls."},
      {.name = "client-tls-key",
       .scope = kRoute,
       .values = 1,
       .commands = kForServe,
       .path = true,
       .handler = ReadableFile(Of(&Options::clientTlsKeyFile)),
       .argument = "FILE",
       .summary = "the private key of client-tls-cert",
       .section = kTls,
       .help = "the private key of --client-tls-cert (PEM)"},
      // Behind a load balancer.
      {.name = "proxy-protocol",
       .scope = kRoute,
       .values = 0,
       .commands = kForServe,
       .handler = Flag(Of(&Options::proxyProtocol, &ProxyProtocolOptions::enabled)),
       .defaultValue = "no",
       .summary = "every connection begins with a PROXY protocol header",
       .section = kProxyProtocol,
       .help = "every connection must begin with a PROXY protocol\n"
               "header, version 1 (text) or 2 (binary), as a balancer\n"
               "sends it (HAProxy: send-proxy or send-proxy-v2). It\n"
               "is read before anything else, TLS included, within\n"
               "--proxy-header-timeout (a peer that sends nothing is\n"
               "closed after that); a connection without a valid\n"
               "header is closed\n"
               "and logged. The client's address and port from the\n"
               "header stand for the balancer's in every log line;\n"
               "a header that names nobody (v2 LOCAL, as in a\n"
               "balancer's health check, or v1 UNKNOWN) leaves the\n"
               "connection's own. The client's process is looked up\n"
               "only for a client on this machine behind a balancer\n"
               "on this machine. Without this option no header is\n"
               "looked for: one a client sends is a POP3 command\n"
               "like any other. A route setting: in the\n"
               "configuration file each route's listener takes\n"
               "headers (proxy-protocol = yes) or not on its own."},
      {.name = "proxy-protocol-from",
       .scope = kRoute,
       .values = 1,
       .commands = kForServe,
       .handler = ProxyProtocolFrom(),
       .argument = "CIDR[,CIDR...]",
       .defaultValue = "127.0.0.0/8,::1/128",
       .summary = "the balancers whose PROXY headers are taken",
       .section = kProxyProtocol,
       .help = "the peers whose headers are taken (default: loopback\n"
               "only, 127.0.0.0/8,::1/128); a connection from any\n"
               "other peer is closed at once, so nobody can claim an\n"
               "address through pop3guard. Needs --proxy-protocol\n"
               "(in the file: a route's own proxy-protocol-from\n"
               "needs its proxy-protocol; one in the global part is\n"
               "the default of the routes that take headers)."},
      // Interception (the command line of intercept only).
      {.name = "ports",
       .scope = kCommandLine,
       .values = 1,
       .commands = kForIntercept,
       .handler = Ports(),
       .argument = "P,P,...",
       .summary = "intercept: the destination ports served (unset: all)",
       .section = kIntercept,
       .help = "original destination ports served (default: every\n"
               "port the firewall redirects); a connection to\n"
               "another port is closed, with a log line"},
      {.name = "unrecognised",
       .scope = kCommandLine,
       .values = 1,
       .commands = kForIntercept,
       .handler = Choice(Of(&Options::intercept, &InterceptSettings::unrecognised),
                         {{"close", Unrecognised::kClose}, {"relay", Unrecognised::kRelay}}),
       .argument = "close|relay",
       .defaultValue = "close",
       .summary = "intercept: what becomes of one that is not POP3",
       .section = kIntercept,
       .help = "what becomes of a connection that is not POP3.\n"
               "close (the default): POP3 servers speak first, so a\n"
               "client that sends anything before the server has is\n"
               "closed, and so is one whose server's first bytes are\n"
               "not \"+OK\" or \"-ERR\" (the client, waiting for a\n"
               "greeting, gets \"-ERR\"); nothing of either passes.\n"
               "Otherwise the plug-in holds the session from its\n"
               "first byte, as with serve, and ends it when the\n"
               "server sends what the POP3 dialogue cannot place.\n"
               "relay: pop3guard relays every connection byte for\n"
               "byte until the plug-in's detection recognises POP3\n"
               "(the greeting and USER with PASS, APOP, AUTH or\n"
               "UIDL), and the plug-in holds it from that command\n"
               "on; what passes before is the greeting and the\n"
               "login. HTTP and other protocols, and whatever the\n"
               "detection does not recognise, pass unchecked, byte\n"
               "for byte (but for a client line that is STLS alone:\n"
               "in both modes pop3guard answers it \"-ERR\" itself,\n"
               "and CAPA listings lose STLS and PIPELINING). A\n"
               "chunk the plug-in does not look at (its task not\n"
               "running) ends the session with \"-ERR\"."},
      {.name = "tls-ports",
       .scope = kCommandLine,
       .values = 1,
       .commands = kForIntercept,
       .handler = Choice(
           Of(&Options::intercept, &InterceptSettings::tlsPorts),
           {{"relay", net::TlsPortsPolicy::kRelay}, {"refuse", net::TlsPortsPolicy::kRefuse}}),
       .argument = "relay|refuse",
       .defaultValue = "refuse",
       .summary = "intercept: what becomes of connections to port 995",
       .section = kIntercept,
       .help = "connections to port 995, POP3 over implicit TLS,\n"
               "which pop3guard cannot read unless the client\n"
               "trusted a certificate of pop3guard's: refuse (the\n"
               "default) closes them; relay passes them through\n"
               "untouched, unread and unchecked"},
      // Bounds.
      {.name = "server-reply-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Time(&BoundsOptions::serverReplyTimeout),
       .argument = "T",
       .defaultValue = "60",
       .summary = "how long the server may keep a session waiting",
       .section = kBounds,
       .help = "end a session when the server has sent nothing for T\n"
               "after a command or a keep-alive NOOP, or in the\n"
               "middle of an answer (default 60 s); time spent\n"
               "in a mail check does not count"},
      {.name = "idle-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Time(&BoundsOptions::idleTimeout),
       .argument = "T",
       .defaultValue = "600",
       .summary = "how long a session may go without traffic",
       .section = kBounds,
       .help = "end a session where neither side sent anything for T\n"
               "(default 600 s); a check in progress is not idle"},
      {.name = "max-message-size",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Size(&BoundsOptions::maxMessageSize),
       .argument = "SIZE",
       .defaultValue = "256M",
       .summary = "the largest message held for a check",
       .section = kBounds,
       .help = "the largest message (or any single line or answer)\n"
               "pop3guard holds (default 256 MiB); a larger one ends\n"
               "the session before the message's end, so the\n"
               "message stays on the server"},
      {.name = "max-temp-space",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Size(&BoundsOptions::maxTempSpace),
       .argument = "SIZE",
       .defaultValue = "4G",
       .summary = "what all sessions together may hold",
       .section = kBounds,
       .help = "the most all sessions together may hold in memory and\n"
               "temporary files (default 4 GiB); a session that would\n"
               "pass it ends the same way, the others go on"},
      {.name = "temp-dir",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .path = true,
       .restartOnly = true,
       .handler = TempDir(),
       .argument = "DIR",
       .summary = "where large messages spill (unset: $TMPDIR or /tmp)",
       .section = kBounds,
       .help = "where held messages larger than 1 MiB are spilled, as\n"
               "files removed at once from the folder (default\n"
               "$TMPDIR, or /tmp)"},
      {.name = "max-sessions",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .handler = Count(&BoundsOptions::maxSessions, 1000000),
       .argument = "N",
       .defaultValue = "1000",
       .summary = "sessions served at once",
       .section = kBounds,
       .help = "sessions served at once (default 1000); a client\n"
               "beyond gets \"-ERR [SYS/TEMP]\" and is closed"},
      {.name = "event-loops",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = EventLoops(),
       .argument = "N",
       .defaultValue = "0",
       .summary = "event loops of each route (0: one per core)",
       .section = kBounds,
       .help = "event loops (threads) that carry the established\n"
               "sessions of each route (default 0: one per\n"
               "processor core); no thread is kept per session"},
      {.name = "stop-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .handler = Time(&BoundsOptions::stopTimeout),
       .argument = "T",
       .defaultValue = "30",
       .summary = "how long a stop waits for open sessions",
       .section = kBounds,
       .help = "on SIGINT or SIGTERM, sessions still open after T are\n"
               "cut off (default 30 s); a scanner command still\n"
               "running then is killed with its process group (its\n"
               "message is deferred), and a session still inside\n"
               "another check is not waited for more than 5 s after\n"
               "that"},
      {.name = "connect-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .handler = Time(&BoundsOptions::connectTimeout),
       .argument = "T",
       .defaultValue = "10",
       .summary = "the longest connecting to the upstream may take",
       .section = kBounds,
       .help = "the longest a connection to the upstream server may\n"
               "take, with its STLS negotiation (default 10 s);\n"
               "past it the client gets \"-ERR [SYS/TEMP]\""},
      {.name = "handshake-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .handler = Time(&BoundsOptions::handshakeTimeout),
       .argument = "T",
       .defaultValue = "10",
       .summary = "the longest a TLS handshake may take",
       .section = kBounds,
       .help = "the longest a TLS handshake may take, with a client\n"
               "(--listen-tls) or with the server (default 10 s)"},
      {.name = "proxy-header-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kForServe,
       .handler = Time(&BoundsOptions::proxyHeaderTimeout),
       .argument = "T",
       .defaultValue = "10",
       .summary = "the longest a balancer's PROXY header may take",
       .section = kBounds,
       .help = "with --proxy-protocol: the longest the balancer may\n"
               "take to send its header (default 10 s); past it the\n"
               "connection is closed"},
      {.name = "metrics-max-connections",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Count(&BoundsOptions::metricsMaxConnections, 1000),
       .argument = "N",
       .defaultValue = "16",
       .summary = "metrics scrapes served at once",
       .section = kBounds,
       .help = "with --metrics: scrapes served at once (default 16,\n"
               "at most 1000); one beyond is closed at once"},
      {.name = "metrics-timeout",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = Time(&BoundsOptions::metricsTimeout),
       .argument = "T",
       .defaultValue = "10",
       .summary = "the longest one metrics scrape may take",
       .section = kBounds,
       .help = "with --metrics: the longest one scrape may take from\n"
               "its connection to the end of its answer (default 10 s)"},
      // The mail checker: route settings, each route checked by the checker
      // its values make (routes with the same values share one).
      {.name = "clamd",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .group = kVirusScanner,
       .handler = ScannerAddress(&CheckerOptions::clamdAddress),
       .argument = "unix:PATH|tcp:HOST:PORT",
       .summary = "check each message with clamd",
       .help = "check each message with clamd, speaking its own\n"
               "protocol (zINSTREAM; on a unix socket in sessions,\n"
               "zIDSESSION, kept open between messages). A\n"
               "signature found replaces the message with a notice\n"
               "naming it; an unreachable clamd, a time-out or an\n"
               "ERROR reply (e.g. a message above clamd's\n"
               "StreamMaxLength) is a scanner error. Excludes\n"
               "--scanner and --icap."},
      {.name = "icap",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .group = kVirusScanner,
       .handler = IcapService(),
       .argument = "icap://HOST[:PORT]/SERVICE",
       .summary = "check each message with an ICAP service",
       .help = "check each message with an ICAP service (port 1344\n"
               "by default): RESPMOD with the preview and the\n"
               "connections its OPTIONS answer gives, Allow: 204.\n"
               "A 204, or the message sent back unchanged, passes;\n"
               "X-Infection-Found, X-Violations-Found or a 200\n"
               "replacing the message is infected (notice,\n"
               "quarantine; the replacement is never delivered); an\n"
               "ICAP error, a malformed or oversized reply or a\n"
               "time-out is a scanner error. Excludes --clamd and\n"
               "--scanner."},
      {.name = "scanner",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .group = kVirusScanner,
       .handler = ScannerCommand(),
       .argument = "'CMD ARGS'",
       .summary = "check each message with a scanner command",
       .help = "check each message with an external scanner instead of\n"
               "the built-in check for the standard antivirus test\n"
               "string. The command is split into words with\n"
               "shell-like quoting ('...', \"...\", backslash) but is\n"
               "never run through a shell. The scanner reads the\n"
               "message on standard input; exit code 0 means clean, 1\n"
               "infected, anything else a scanner error. One process\n"
               "per message; excludes --clamd and --icap."},
      {.name = "scanner-timeout",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = Seconds(&CheckerOptions::scannerTimeoutSeconds),
       .argument = "S",
       .defaultValue = "60",
       .summary = "seconds one scan may take",
       .help = "seconds one scan (--scanner, --clamd, --icap) may\n"
               "take (default 60); past it the scan is a scanner\n"
               "error"},
      {.name = "max-concurrent-checks",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .handler = MaxConcurrentChecks(),
       .argument = "N",
       .defaultValue = "0",
       .summary = "checks that run at once (0: no limit)",
       .help = "checks (scan, spam tagging, quarantine) that run at\n"
               "once, over every route (default 0: no limit); one\n"
               "beyond waits, in the order they came, while its\n"
               "session's keep-alives go on, and its log line says\n"
               "how long it waited. Stopping defers the messages\n"
               "still waiting (they stay on the server)"},
      {.name = "on-scanner-error",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = Choice(Of(&Options::checker, &CheckerOptions::onScannerError),
                         {{"defer", OnScannerError::kDefer},
                          {"reject", OnScannerError::kReject},
                          {"pass", OnScannerError::kPass}}),
       .argument = "defer|reject|pass",
       .defaultValue = "defer",
       .summary = "what a message the scanner failed on becomes",
       .help = "what happens to a message the scanner failed on:\n"
               "defer (the default) ends the session before the\n"
               "message's end, so the client never completes it and\n"
               "it stays on the server for the next poll (costs: the\n"
               "client sees a broken connection, gets no mail after\n"
               "that message until the scanner works again, and may\n"
               "get the messages before it again, as their deletion\n"
               "needed the QUIT that never came); reject replaces it\n"
               "with a notice that it could not be checked (costs: a\n"
               "client that deletes what it retrieved deletes the\n"
               "original on the server, so without --quarantine the\n"
               "message is lost; an answer that is no message, such\n"
               "as a UIDL listing, is deferred instead); pass\n"
               "delivers it unchecked (costs: malware may reach the\n"
               "client)"},
      {.name = "spamd",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .group = kSpamChecker,
       .handler = ScannerAddress(&CheckerOptions::spamdAddress),
       .argument = "unix:PATH|tcp:HOST:PORT",
       .summary = "tag each message with spamd",
       .help = "tag each message with spamd (the spamc protocol,\n"
               "HEADERS SPAMC/1.5) before the virus check, which then\n"
               "checks the tagged message: the client gets it with\n"
               "the X-Spam-* header fields spamd writes (X-Spam-Flag,\n"
               "X-Spam-Status, ...) at the end of its header; nothing\n"
               "else changes. Only X-Spam-* fields of printable ASCII\n"
               "with CR LF line ends are taken, at most 4 KiB each,\n"
               "16 fields and 8 KiB in all; the rest is left out\n"
               "(counted in the log line). The X-Spam-* fields the\n"
               "message had itself are always removed, tagged or not\n"
               "(too large, spamd down). Nothing is dropped for spam.\n"
               "When spamd is down, slow or answers nonsense, the\n"
               "message passes untagged (one log line): a failed\n"
               "tagging never holds mail back."},
      {.name = "spamd-timeout",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = Seconds(&CheckerOptions::spamdTimeoutSeconds),
       .argument = "S",
       .defaultValue = "30",
       .summary = "seconds spamd may take for one message",
       .help = "seconds spamd may take for one message (default 30)"},
      {.name = "max-spam-size",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = SpamSize(),
       .argument = "N",
       .defaultValue = "512K",
       .summary = "larger messages pass untagged",
       .help = "larger messages pass untagged (default 512K, as\n"
               "spamc); bytes, or with K or M. Their header must end\n"
               "within N bytes for the message's own X-Spam-* fields\n"
               "to be removed, else the message is deferred"},
      {.name = "rspamd",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .group = kSpamChecker,
       .handler = RspamdUrl(),
       .argument = "http://HOST:PORT|unix:PATH",
       .summary = "check each message with rspamd",
       .help = "check each message with rspamd (POST /checkv2)\n"
               "before the virus check, which then checks what rspamd\n"
               "changed (excludes --spamd). rspamd's action: no\n"
               "action passes; add header adds X-Spam-Flag: YES,\n"
               "X-Spam-Score, X-Spam-Action and X-Spam-Symbols;\n"
               "rewrite subject does so too and puts rspamd's Subject\n"
               "in; soft reject is a scanner error (as\n"
               "--on-scanner-error says); reject follows\n"
               "--rspamd-reject. A symbol\n"
               "ending in _VIRUS (CLAM_VIRUS, ...) is a virus found:\n"
               "notice and quarantine as for clamd. rspamd's\n"
               "milter.add_headers are added, and its remove_headers\n"
               "removed, only for X-* and Authentication-Results\n"
               "fields of printable ASCII (16 fields, 8 KiB in all);\n"
               "the message's own X-Spam-* fields always go. rspamd\n"
               "down, slow or answering nonsense is a scanner error.\n"
               "Messages above --max-spam-size are not sent"},
      {.name = "rspamd-password-file",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .path = true,
       .handler = ReadableFile(Of(&Options::checker, &CheckerOptions::rspamdPasswordFile)),
       .argument = "FILE",
       .summary = "rspamd's controller password, read from FILE",
       .help = "the first line of FILE is sent as the Password\n"
               "header (for rspamd's controller); never give the\n"
               "password itself as an option value"},
      {.name = "rspamd-reject",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = Choice(
           Of(&Options::checker, &CheckerOptions::rspamdReject),
           {{"tag", checker::RspamdReject::kTag}, {"replace", checker::RspamdReject::kReplace}}),
       .argument = "tag|replace",
       .defaultValue = "tag",
       .summary = "what rspamd's reject becomes",
       .help = "rspamd's reject: tag (the default: delivered as for\n"
               "add header, X-Spam-Action: reject; a POP3 server\n"
               "holds the message already) or replace (a notice\n"
               "stands in; with --quarantine the original is kept)"},
      {.name = "rspamd-timeout",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = Seconds(&CheckerOptions::rspamdTimeoutSeconds),
       .argument = "S",
       .defaultValue = "30",
       .summary = "seconds rspamd may take for one message",
       .help = "seconds rspamd may take for one message (default 30)"},
      {.name = "rspamd-max-reply",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .handler = RspamdMaxReply(),
       .argument = "N",
       .defaultValue = "256K",
       .summary = "the largest reply taken from rspamd",
       .help = "the largest reply taken from rspamd (default 256K)"},
      {.name = "quarantine",
       .scope = kRoute,
       .values = 1,
       .commands = kAll,
       .path = true,
       .handler = NonEmpty(Of(&Options::checker, &CheckerOptions::quarantineDir), "a folder"),
       .argument = "DIR",
       .summary = "a Maildir for every message replaced by a notice",
       .help = "a Maildir of pop3guard's own (DIR/new, DIR/tmp and\n"
               "DIR/cur are made when missing; a folder that is a\n"
               "symlink, owned by another user or writable by group\n"
               "or others stops the start): every message replaced\n"
               "by a notice is first written there once, whole and\n"
               "as received (with --spamd, as checked: tagged),\n"
               "below a line naming route, user, verdict and time\n"
               "(mode 0600, written to tmp/ and linked into new/\n"
               "under a digest of the message), and the notice names\n"
               "the file. When that write fails the\n"
               "message is not replaced but deferred (it stays on the\n"
               "server)."},
      {.name = "action",
       .scope = kRoute,
       .values = 1,
       .commands = kProxying,
       .handler = Choice(Of(&Options::checker, &CheckerOptions::action),
                         {{"replace", CheckAction::kReplace},
                          {"tag", CheckAction::kTag},
                          {"log", CheckAction::kLog}}),
       .argument = "replace|tag|log",
       .defaultValue = "replace",
       .summary = "what becomes of an infected message",
       .help = "serve and intercept: what becomes of an infected\n"
               "message: replace (the default) replaces it with a\n"
               "notice (below); tag delivers it with one header field\n"
               "of pop3guard's own naming the finding at the end of\n"
               "its header, X-Pop3guard-Virus: infected (NAME), with\n"
               "NAME cut to 64 characters of printable ASCII; log\n"
               "delivers it unchanged. Either way nothing is\n"
               "quarantined, the finding is logged as a warning and\n"
               "counted (pop3guard_messages_infected_total{action}):\n"
               "for rolling a checker out before it replaces mail.\n"
               "With tag the message's own X-Pop3guard-Virus fields\n"
               "are removed from every message before the scan; a\n"
               "header block longer than 256 KiB then defers the\n"
               "message. A scanner error still follows\n"
               "--on-scanner-error."},
      {.name = "tag-subject-prefix",
       .scope = kRoute,
       .values = 1,
       .commands = kProxying,
       .handler = SubjectPrefix(),
       .argument = "TEXT",
       .summary = "with action tag: put TEXT before the Subject",
       .help = "with --action tag: TEXT (printable ASCII, at most 64\n"
               "characters) is put before the Subject of an infected\n"
               "message (a Subject of TEXT alone is added when it has\n"
               "none); default none"},
      // The service.
      {.name = "config",
       .scope = kCommandLine,
       .values = 1,
       .commands = kForServe,
       .handler = NonEmpty(Of(&Options::configFile), "a file"),
       .argument = "FILE",
       .summary = "read the settings and routes from FILE",
       .section = kMain,
       .help = "serve only: read the settings and routes from FILE\n"
               "(below); options given on the command line as well\n"
               "replace the file's: a global one its value, a route\n"
               "one the value of every route (--listen and --upstream\n"
               "only when the file has a single route)"},
      {.name = "metrics",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = HostPort(Of(&Options::metrics), true, false),
       .argument = "HOST:PORT",
       .summary = "serve Prometheus metrics on http://HOST:PORT/",
       .section = kMain,
       .help = "serve and intercept: serve the metrics in the\n"
               "Prometheus text format at http://HOST:PORT/metrics\n"
               "(below); use a loopback address unless the port is\n"
               "firewalled"},
      {.name = "control",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .path = true,
       // Empty: no control socket.
       .restartOnly = true,
       .handler = Text(Of(&Options::control)),
       .argument = "PATH",
       .summary = "answer pop3guard status and reload on socket PATH",
       .section = kMain,
       .help = "serve and intercept: serve the control socket at PATH\n"
               "(a unix socket, mode 0600, for pop3guard status and\n"
               "reload; the packaged unit uses\n"
               "/run/pop3guard/control.sock); only pop3guard's own\n"
               "user and root may use it. Refused when PATH exists\n"
               "and is not a socket, or another process answers on\n"
               "it; a stale socket is replaced. Empty: none\n"
               "(default)."},
      {.name = "user",
       .scope = kGlobal,
       .values = 1,
       .commands = kProxying,
       .restartOnly = true,
       .handler = NonEmpty(Of(&Options::user), "a user name"),
       .argument = "NAME",
       .summary = "started as root: serve as NAME once bound",
       .section = kMain,
       .help = "serve and intercept, started as root: bind every\n"
               "listening socket (the metrics and control ones too) as\n"
               "root (the control socket is then given to NAME), then\n"
               "take on NAME's user, group and groups for good and\n"
               "serve as NAME; TLS files, the quarantine, the plug-in\n"
               "and temporary files are read and made with NAME's\n"
               "rights, at the start and at each reload (a file only\n"
               "root can read fails both). An unknown NAME is refused\n"
               "(exit 2); started as NAME already (systemd's User=) it\n"
               "is a no-op, as another user it is refused (exit 1).\n"
               "Without it, serving as root logs a warning."},
      {.name = "trace-level",
       .scope = kGlobal,
       .values = 1,
       .commands = kAll,
       .handler = TraceLevel(),
       .argument = "N",
       .defaultValue = "300",
       .summary = "log the plug-in's trace lines up to level N",
       .help = "log the plug-in's trace lines up to level N: 0 none,\n"
               "300 errors (default), 400 task and session lifecycle,\n"
               "500 every chunk; lines above 300 are debug lines\n"
               "(see --log-level), errors are info lines"},
      {.name = "log",
       .scope = kCommandLine,
       .values = 1,
       .commands = kProxying,
       .handler = LogOutputSetting(),
       .argument = "syslog|stderr|journal",
       .summary = "where log lines go (unset: journal or stderr)",
       .help = "serve, intercept: where log lines go: syslog(3)\n"
               "with facility mail; standard error with local\n"
               "timestamps and their zone; or standard error with\n"
               "each line's priority (\"<4>\") for the systemd\n"
               "journal (default: journal when standard error is\n"
               "the journal's stream, else stderr)"},
      {.name = "log-level",
       .scope = kCommandLine,
       .values = 1,
       .commands = kProxying,
       .handler = LogLevelSetting(),
       .argument = "error|warning|info|debug",
       .defaultValue = "info",
       .summary = "the least level logged",
       .help = "serve, intercept: the least level written (default\n"
               "info; debug when --trace-level is above 300).\n"
               "error: start-up failures; warning: what to act on\n"
               "(a scanner down or failing, an upstream\n"
               "certificate or TLS handshake refused, a limit or\n"
               "time-out reached, a message deferred); info:\n"
               "sessions, checks and the plug-in's errors; debug:\n"
               "its other trace lines"},
      {.name = "plugin",
       .scope = kGlobal,
       .values = 1,
       .commands = kAll,
       .path = true,
       .restartOnly = true,
       .handler = NonEmpty(Of(&Options::pluginPath), "a path"),
       .argument = "PATH",
       .summary = "the plug-in library (unset: the one installed)",
       .help = "the plug-in library (default: the one next to the\n"
               "program, or else the installed one in\n"
               "../lib/pop3guard/ from the program's folder)"},
      {.name = "verbose",
       .scope = kCommandLine,
       .values = 0,
       .commands = kForDemo,
       .handler = Flag(Of(&Options::verbose)),
       .defaultValue = "no",
       .summary = "demo: also log what the proxy does",
       .help = "demo only: also log what the proxy does"},
  };
  return settings;
}

}  // namespace app
