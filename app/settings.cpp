#include "app/settings.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>

#include "app/bounds_options.h"
#include "app/command_line.h"
#include "app/intercept_options.h"
#include "app/proxy_protocol_options.h"
#include "checker/scanner_address.h"
#include "net/socket_util.h"

namespace app {
namespace {

constexpr uint8_t kAll = kForServe | kForDemo | kForIntercept;
constexpr uint8_t kProxying = kForServe | kForIntercept;

// Used as keys: the table, kGroups and ResetGroup find a group by this text, so they share the
// constants.
constexpr char kUpstreamSecurity[] = "upstream security";
constexpr char kTrust[] = "upstream trust";
constexpr char kVirusScanner[] = "virus scanner";

// The members of each group, in the order its conflict message names them.
struct Group {
  const char* name;
  const char* first;
  const char* second;
};
// A new group needs an entry here, its name in the table's rows and a branch in ResetGroup;
// without that branch an earlier layer's member could stay in force beside the new one.
constexpr Group kGroups[] = {
    {kUpstreamSecurity, "upstream-tls", "upstream-starttls"},
    {kTrust, "ca-file", "insecure-upstream"},
    {kVirusScanner, "clamd", "scanner"},
};

// False with a reason when `path` names nothing that can be read (a
// missing file, a folder, one without read permission).
bool CheckReadable(const std::string& shown, const std::string& path, std::string* error) {
  // Opening proves too little: on Linux a folder can be opened, and only reading the first byte
  // fails. An empty file fails that read too and is refused with the same message.
  std::ifstream file(path, std::ios::binary);
  char first = 0;
  if (path.empty() || !file.is_open() || !file.get(first)) {
    *error = shown + ": cannot read '" + path + "'";
    return false;
  }
  return true;
}

// Takes digits only, no sign or space, and writes *out only on success. Leading zeros count toward
// the ten characters: "0000000042" is 42, with one more zero it is refused.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    // Cannot overflow: ten digits give at most 9999999999, so the range check can wait until the
    // loop ends.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) {
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// A size in bytes, or with a K or M suffix (KiB, MiB).
bool ParseSpamSize(const std::string& text, uint64_t max, uint64_t* out) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
    unit = 1024;
    digits.pop_back();
  } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
    unit = 1024 * 1024;
    digits.pop_back();
  }
  uint32_t value = 0;
  // The product stays below 2^52, so it cannot wrap before it is compared. "512K" gives 512 * 1024
  // = 524288; a lone "K" leaves no digits and is refused.
  if (!ParseNumber(digits, 0xffffffffu, &value) || uint64_t{value} * unit > max) {
    return false;
  }
  *out = uint64_t{value} * unit;
  return true;
}

// HOST:PORT with a port up to 65535 (0, any free port, only with
// `allowZero`), not resolved.
bool CheckHostPort(const std::string& shown, const std::string& text, bool allowZero,
                   std::string* error) {
  std::string host;
  std::string port;
  uint32_t number = 0;
  if (HostFailed(net::SplitHostPort(text, &host, &port, error)) || host.empty() ||
      !ParseNumber(port, 65535, &number) || (number == 0 && !allowZero)) {
    *error = shown + " wants HOST:PORT with a port from " + (allowZero ? "0" : "1") +
             " to 65535, not '" + text + "'";
    return false;
  }
  return true;
}

// Whether `value` turns its setting on (a flag set to yes, any other value).
bool TurnsOn(const SettingValue& value) {
  // For a flag only the exact text "yes" counts, so other spellings must have been turned into it
  // before they get here.
  return value.setting->values != 0 || (!value.values.empty() && value.values[0] == "yes");
}

// Clears the whole group, whichever member was set. clamd and scanner are stored in separate
// fields, as are ca-file and insecure-upstream, so storing one would not remove the other.
void ResetGroup(const std::string& group, Options* out) {
  if (group == kUpstreamSecurity) {
    out->upstreamTls = Options::UpstreamTls::kNone;
  } else if (group == kTrust) {
    out->caFile.clear();
    out->insecureUpstream = false;
  } else if (group == kVirusScanner) {
    out->checker.clamdAddress.clear();
    out->checker.scannerArgv.clear();
  }
}

std::string WithOrigin(const std::string& origin, const std::string& message) {
  return origin.empty() ? message : origin + ": " + message;
}

}  // namespace

const std::vector<SettingInfo>& AllSettings() {
  static const std::vector<SettingInfo> settings = {
      // The route: where clients connect and the server behind.
      {"listen", SettingScope::kRoute, 1, kProxying, false, ""},
      {"upstream", SettingScope::kRoute, 1, kForServe, false, ""},
      {"upstream-tls", SettingScope::kRoute, 0, kForServe, false, kUpstreamSecurity},
      {"upstream-starttls", SettingScope::kRoute, 0, kProxying, false, kUpstreamSecurity},
      {"ca-file", SettingScope::kRoute, 1, kProxying, true, kTrust},
      {"insecure-upstream", SettingScope::kRoute, 0, kProxying, false, kTrust},
      {"listen-tls", SettingScope::kRoute, 2, kForServe, true, ""},
      {"client-tls-cert", SettingScope::kRoute, 1, kForServe, true, ""},
      {"client-tls-key", SettingScope::kRoute, 1, kForServe, true, ""},
      // Behind a load balancer.
      {"proxy-protocol", SettingScope::kRoute, 0, kForServe, false, ""},
      {"proxy-protocol-from", SettingScope::kRoute, 1, kForServe, false, ""},
      // Interception (the command line of intercept only).
      {"ports", SettingScope::kCommandLine, 1, kForIntercept, false, ""},
      {"unrecognised", SettingScope::kCommandLine, 1, kForIntercept, false, ""},
      {"tls-ports", SettingScope::kCommandLine, 1, kForIntercept, false, ""},
      // Bounds.
      {"server-reply-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"idle-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"max-message-size", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"max-temp-space", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"temp-dir", SettingScope::kGlobal, 1, kProxying, true, ""},
      {"max-sessions", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"event-loops", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"stop-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"connect-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"handshake-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"proxy-header-timeout", SettingScope::kGlobal, 1, kForServe, false, ""},
      {"metrics-max-connections", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"metrics-timeout", SettingScope::kGlobal, 1, kProxying, false, ""},
      // The mail checker.
      {"scanner", SettingScope::kGlobal, 1, kAll, false, kVirusScanner},
      {"clamd", SettingScope::kGlobal, 1, kAll, false, kVirusScanner},
      {"scanner-timeout", SettingScope::kGlobal, 1, kAll, false, ""},
      {"on-scanner-error", SettingScope::kGlobal, 1, kAll, false, ""},
      {"spamd", SettingScope::kGlobal, 1, kAll, false, ""},
      {"spamd-timeout", SettingScope::kGlobal, 1, kAll, false, ""},
      {"max-spam-size", SettingScope::kGlobal, 1, kAll, false, ""},
      {"quarantine", SettingScope::kGlobal, 1, kAll, true, ""},
      // The service.
      {"metrics", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"user", SettingScope::kGlobal, 1, kProxying, false, ""},
      {"trace-level", SettingScope::kGlobal, 1, kAll, false, ""},
      {"plugin", SettingScope::kGlobal, 1, kAll, true, ""},
      {"config", SettingScope::kCommandLine, 1, kForServe, false, ""},
      {"log", SettingScope::kCommandLine, 1, kProxying, false, ""},
      {"log-level", SettingScope::kCommandLine, 1, kProxying, false, ""},
      {"verbose", SettingScope::kCommandLine, 0, kForDemo, false, ""},
  };
  return settings;
}

const SettingInfo* FindSetting(const std::string& name) {
  for (const SettingInfo& setting : AllSettings()) {
    if (name == setting.name) {
      return &setting;
    }
  }
  return nullptr;
}

// An empty origin is the only mark of the command line. A value from the file must carry one, or
// it is shown with "--" and ApplySetting skips the file's check of listen and upstream.
std::string ShownName(const std::string& name, const std::string& origin) {
  return origin.empty() ? "--" + name : name;
}

std::string ShownName(const SettingValue& value) {
  return ShownName(value.setting->name, value.origin);
}

bool ParseYesNo(const std::string& text, bool* out) {
  std::string lower = text;
  // unsigned char, because tolower is undefined for the negative values a signed char gives for
  // bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "yes" || lower == "true" || lower == "on") {
    *out = true;
    return true;
  }
  if (lower == "no" || lower == "false" || lower == "off") {
    *out = false;
    return true;
  }
  return false;
}

namespace {

// One setting's value, as the group functions read it.
struct SettingInput {
  std::string name;
  std::string shown;  // as the user wrote it: "--name" or "name"
  // The references point into the caller's SettingValue, so a SettingInput must not outlive the
  // ApplySetting call that builds it.
  const std::vector<std::string>& values;
  const std::string& value;  // the first of `values`
  bool inFile;
  bool on;  // "yes"
};

// Addresses, TLS, the PROXY protocol, interception and bounds.
// Answers nullopt for a setting of another group.
std::optional<bool> ApplyConnectionSetting(const SettingInput& in, Options* out,
                                           std::string* error) {
  const std::string& name = in.name;
  const std::string& shown = in.shown;
  const std::string& value = in.value;
  const bool on = in.on;
  if (name == "listen" || name == "upstream") {
    // On the command line an address is checked when it is resolved, at
    // the start; check-config must find a bad one without starting.
    if (in.inFile && !CheckHostPort(shown, value, name == "listen", error)) {
      return false;
    }
    (name == "listen" ? out->listen : out->upstream) = value;
  } else if (name == "upstream-tls" || name == "upstream-starttls") {
    const Options::UpstreamTls mode =
        name == "upstream-tls" ? Options::UpstreamTls::kImplicit : Options::UpstreamTls::kStls;
    if (on) {
      out->upstreamTls = mode;
    } else if (out->upstreamTls == mode) {
      out->upstreamTls = Options::UpstreamTls::kNone;
    }
  } else if (name == "insecure-upstream") {
    out->insecureUpstream = on;
  } else if (name == "ca-file") {
    if (!CheckReadable(shown, value, error)) {
      return false;
    }
    out->caFile = value;
  } else if (name == "listen-tls") {
    if (!CheckReadable(shown + " certificate", in.values[0], error) ||
        !CheckReadable(shown + " key", in.values[1], error)) {
      return false;
    }
    out->listenCertFile = in.values[0];
    out->listenKeyFile = in.values[1];
  } else if (name == "client-tls-cert" || name == "client-tls-key") {
    if (!CheckReadable(shown, value, error)) {
      return false;
    }
    (name == "client-tls-cert" ? out->clientTlsCertFile : out->clientTlsKeyFile) = value;
  } else if (name == "proxy-protocol") {
    out->proxyProtocol.enabled = on;
  } else if (name == "proxy-protocol-from") {
    if (!ParseProxyProtocolFrom(shown, value, &out->proxyProtocol, error)) {
      return false;
    }
  } else if (IsInterceptOption("--" + name)) {
    if (!ParseInterceptOption("--" + name, value, &out->intercept, error)) {
      return false;
    }
  } else if (IsBoundsOption("--" + name)) {
    if (!ParseBoundsOption("--" + name, value, &out->bounds, error)) {
      // Its messages begin with the option's name.
      if (in.inFile && error->rfind("--" + name, 0) == 0) {
        error->erase(0, 2);
      }
      return false;
    }
  } else {
    return std::nullopt;
  }
  return true;
}

// The checker: scanners, spamd, scanner errors, quarantine.
// Answers nullopt for a setting of another group.
std::optional<bool> ApplyCheckerSetting(const SettingInput& in, Options* out, std::string* error) {
  const std::string& name = in.name;
  const std::string& shown = in.shown;
  const std::string& value = in.value;
  if (name == "scanner") {
    if (!SplitCommand(value, &out->checker.scannerArgv, error)) {
      return false;
    }
  } else if (name == "clamd" || name == "spamd") {
    // Parsed only to find a bad address now: the result is dropped and the text itself is stored.
    checker::ScannerAddress address;
    if (!checker::ScannerAddress::Parse(shown, value, &address, error)) {
      return false;
    }
    (name == "clamd" ? out->checker.clamdAddress : out->checker.spamdAddress) = value;
  } else if (name == "scanner-timeout" || name == "spamd-timeout") {
    uint32_t& seconds = name == "scanner-timeout" ? out->checker.scannerTimeoutSeconds
                                                  : out->checker.spamdTimeoutSeconds;
    // ParseNumber bounds only the top, so 0 has to be refused here. 86400 seconds are one day.
    if (!ParseNumber(value, 86400, &seconds) || seconds == 0) {
      *error = shown + " wants whole seconds from 1 to 86400, not '" + value + "'";
      return false;
    }
  } else if (name == "on-scanner-error") {
    if (value == "pass") {
      out->checker.onScannerError = checker::OnScannerError::kPass;
    } else if (value == "reject") {
      out->checker.onScannerError = checker::OnScannerError::kReject;
    } else if (value == "defer") {
      out->checker.onScannerError = checker::OnScannerError::kDefer;
    } else {
      *error = shown + " wants defer, reject or pass, not '" + value + "'";
      return false;
    }
  } else if (name == "max-spam-size") {
    // "256M" is 268435456 bytes, exactly the limit, and passes; "257M" is refused.
    if (!ParseSpamSize(value, uint64_t{256} * 1024 * 1024, &out->checker.maxSpamBytes)) {
      *error = shown + " wants bytes (or a number with K or M) up to 256M, not '" + value + "'";
      return false;
    }
  } else if (name == "quarantine") {
    if (value.empty()) {
      *error = shown + " wants a folder";
      return false;
    }
    out->checker.quarantineDir = value;
  } else {
    return std::nullopt;
  }
  return true;
}

// The program: metrics, user, trace, plug-in, configuration file, demo output.
// Answers nullopt for a setting of another group.
std::optional<bool> ApplyProgramSetting(const SettingInput& in, Options* out, std::string* error) {
  const std::string& name = in.name;
  const std::string& shown = in.shown;
  const std::string& value = in.value;
  const bool on = in.on;
  if (name == "metrics") {
    if (!CheckHostPort(shown, value, true, error)) {
      return false;
    }
    out->metrics = value;
  } else if (name == "user") {
    if (value.empty()) {
      *error = shown + " wants a user name";
      return false;
    }
    out->user = value;
  } else if (name == "trace-level") {
    if (!ParseNumber(value, 0xffffffffu, &out->traceLevel)) {
      *error = shown + " wants a number, not '" + value + "'";
      return false;
    }
  } else if (name == "plugin") {
    if (value.empty()) {
      *error = shown + " wants a path";
      return false;
    }
    out->pluginPath = value;
  } else if (name == "config") {
    if (value.empty()) {
      *error = shown + " wants a file";
      return false;
    }
    out->configFile = value;
  } else if (name == "verbose") {
    out->verbose = on;
  } else if (name == "log") {
    if (!ParseLogOutput(value, &out->logOutput)) {
      *error = shown + " wants syslog, stderr or journal, not '" + value + "'";
      return false;
    }
  } else if (name == "log-level") {
    if (!ParseLogLevel(value, &out->logLevel)) {
      *error = shown + " wants error, warning, info or debug, not '" + value + "'";
      return false;
    }
    out->logLevelGiven = true;
  } else {
    return std::nullopt;
  }
  return true;
}

}  // namespace

bool ApplySetting(const SettingValue& given, Options* out, std::string* error) {
  const std::string shown = ShownName(given);
  // A flag has 0 values in the table but carries one, its "yes" or "no", hence the minimum of 1.
  // This check also guarantees that values[0], read below, exists.
  if (given.values.size() != std::max<size_t>(given.setting->values, 1)) {
    *error = shown + " needs a value";
    return false;
  }
  const SettingInput in{given.setting->name,   shown,
                        given.values,          given.values[0],
                        !given.origin.empty(), given.values[0] == "yes"};
  for (const auto apply : {ApplyConnectionSetting, ApplyCheckerSetting, ApplyProgramSetting}) {
    // Tests whether the function claimed the setting, not whether it succeeded: nullopt moves on
    // to the next function, false stops here with the reason already in *error.
    if (const std::optional<bool> applied = apply(in, out, error)) {
      return *applied;
    }
  }
  *error = "unknown option '" + shown + "'";
  return false;
}

bool ApplyLayer(const SettingLayer& layer, Options* out, std::vector<std::string>* errors,
                std::map<std::string, std::string>* origins) {
  const size_t before = errors->size();
  // The groups this layer turns a member of on: their earlier values go.
  std::map<std::string, std::set<std::string>> turnedOn;
  for (const SettingValue& value : layer) {
    const std::string group = value.setting->group;
    if (!group.empty() && TurnsOn(value)) {
      // Only the first member turned on resets the group, and before ApplySetting, or the new
      // value would be wiped. With upstream-tls from the file, --upstream-starttls first clears
      // kImplicit, then stores kStls. A second member in the same layer is only recorded, for the
      // conflict check below.
      if (turnedOn[group].empty()) {
        ResetGroup(group, out);
      }
      // Recorded even when the value is then refused, so a conflict is reported along with the bad
      // value.
      turnedOn[group].insert(value.setting->name);
    }
    std::string error;
    if (!ApplySetting(value, out, &error)) {
      errors->push_back(WithOrigin(value.origin, error));
      // Goes on to the next value, so one pass reports each bad value of the layer; the refused
      // one leaves `origins` as it was.
      continue;
    }
    if (origins != nullptr) {
      (*origins)[value.setting->name] = value.origin;
    }
  }
  for (const Group& group : kGroups) {
    const std::set<std::string>& on = turnedOn[group.name];
    if (on.count(group.first) != 0 && on.count(group.second) != 0) {
      // Named where the later of the two was given.
      std::string origin;
      for (const SettingValue& value : layer) {
        if (value.setting->name == std::string(group.first) ||
            value.setting->name == std::string(group.second)) {
          origin = value.origin;
        }
      }
      errors->push_back(WithOrigin(origin, ShownName(group.first, origin) + " and " +
                                               ShownName(group.second, origin) +
                                               " exclude each other"));
    }
  }
  // *errors may already hold errors of earlier layers, so only growth since the start counts.
  return errors->size() == before;
}

bool CheckRouteSettings(const Options& options, const std::map<std::string, std::string>& origins,
                        const std::string& where, std::string* error) {
  auto originOf = [&origins](const std::string& name) {
    const auto found = origins.find(name);
    return found != origins.end() ? found->second : std::string();
  };
  if (options.upstreamTls == Options::UpstreamTls::kNone &&
      (!options.caFile.empty() || options.insecureUpstream)) {
    const std::string name = options.insecureUpstream ? "insecure-upstream" : "ca-file";
    const std::string origin = originOf(name);
    // intercept speaks STLS only toward the original destination.
    const std::string needed =
        options.command == Command::kIntercept
            ? ShownName("upstream-starttls", origin)
            : ShownName("upstream-tls", origin) + " or " + ShownName("upstream-starttls", origin);
    *error = WithOrigin(origin, (origin.empty() ? where : std::string()) + ShownName(name, origin) +
                                    " needs " + needed);
    return false;
  }
  if (options.proxyProtocol.fromGiven && !options.proxyProtocol.enabled) {
    const std::string origin = originOf("proxy-protocol-from");
    *error = WithOrigin(origin, (origin.empty() ? where : std::string()) +
                                    ShownName("proxy-protocol-from", origin) + " needs " +
                                    ShownName("proxy-protocol", origin));
    return false;
  }
  if (options.clientTlsCertFile.empty() != options.clientTlsKeyFile.empty()) {
    const std::string given =
        options.clientTlsCertFile.empty() ? "client-tls-key" : "client-tls-cert";
    const std::string missing =
        options.clientTlsCertFile.empty() ? "client-tls-cert" : "client-tls-key";
    const std::string origin = originOf(given);
    *error =
        WithOrigin(origin, (origin.empty() ? where : std::string()) + ShownName(given, origin) +
                               " needs " + ShownName(missing, origin));
    return false;
  }
  if (!options.clientTlsCertFile.empty() && !options.listenCertFile.empty()) {
    const std::string origin = originOf("client-tls-cert");
    *error = WithOrigin(
        origin, (origin.empty() ? where : std::string()) + ShownName("client-tls-cert", origin) +
                    " offers STLS to plain clients, which " + ShownName("listen-tls", origin) +
                    " leaves none of (clients speak implicit TLS)");
    return false;
  }
  // ca-file and insecure-upstream together are refused by ApplyLayer.
  return true;
}

}  // namespace app
