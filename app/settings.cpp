#include "app/settings.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "app/command_line.h"

namespace app {
namespace {

// Whether `value` turns its setting on (a flag set to yes, any other value).
bool TurnsOn(const SettingValue& value) {
  return value.setting->values != 0 || (!value.values.empty() && value.values[0] == "yes");
}

// The group's members back to their defaults.
void ResetGroup(const std::string& group, Options* out) {
  const Options defaults;
  for (const SettingInfo& setting : AllSettings()) {
    if (setting.group == group) {
      setting.handler.copy(defaults, out);
    }
  }
}

std::string WithOrigin(const std::string& origin, const std::string& message) {
  return origin.empty() ? message : origin + ": " + message;
}

}  // namespace

const SettingInfo* FindSetting(const std::string& name) {
  for (const SettingInfo& setting : AllSettings()) {
    if (name == setting.name) {
      return &setting;
    }
  }
  return nullptr;
}

std::string ShownName(const std::string& name, const std::string& origin) {
  return origin.empty() ? "--" + name : name;
}

std::string ShownName(const SettingValue& value) {
  return ShownName(value.setting->name, value.origin);
}

bool ParseYesNo(const std::string& text, bool* out) {
  std::string lower = text;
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

bool ApplySetting(const SettingValue& given, Options* out, std::string* error) {
  const std::string shown = ShownName(given);
  if (given.values.size() != std::max<size_t>(given.setting->values, 1)) {
    *error = shown + " needs a value";
    return false;
  }
  const SettingInput in{shown, given.values, given.values[0], !given.origin.empty(),
                        given.values[0] == "yes"};
  return given.setting->handler.set(in, out, error);
}

bool ApplyLayer(const SettingLayer& layer, Options* out, std::vector<std::string>* errors,
                std::map<std::string, std::string>* origins) {
  const size_t before = errors->size();
  // The groups this layer turns a member of on: their earlier values go.
  std::map<std::string, std::set<std::string>> turnedOn;
  for (const SettingValue& value : layer) {
    const std::string group = value.setting->group;
    if (!group.empty() && TurnsOn(value)) {
      if (turnedOn[group].empty()) {
        ResetGroup(group, out);
      }
      turnedOn[group].insert(value.setting->name);
    }
    std::string error;
    if (!ApplySetting(value, out, &error)) {
      errors->push_back(WithOrigin(value.origin, error));
      continue;
    }
    if (origins != nullptr) {
      (*origins)[value.setting->name] = value.origin;
    }
  }
  // Each group's first two members turned on, named in the table's order.
  std::set<std::string> told;
  for (const SettingInfo& first : AllSettings()) {
    const std::set<std::string>& on = turnedOn[first.group];
    if (*first.group == '\0' || on.size() < 2 || on.count(first.name) == 0 ||
        !told.insert(first.group).second) {
      continue;
    }
    const SettingInfo* second = nullptr;
    for (const SettingInfo& other : AllSettings()) {
      if (&other > &first && other.group == std::string(first.group) && on.count(other.name) != 0 &&
          second == nullptr) {
        second = &other;
      }
    }
    // Named where the later of the two was given.
    std::string origin;
    for (const SettingValue& value : layer) {
      if (value.setting == &first || value.setting == second) {
        origin = value.origin;
      }
    }
    errors->push_back(WithOrigin(origin, ShownName(first.name, origin) + " and " +
                                             ShownName(second->name, origin) +
                                             " exclude each other"));
  }
  return errors->size() == before;
}

std::vector<const SettingInfo*> KeepRestartOnly(const Options& running, Options* next) {
  std::vector<const SettingInfo*> changed;
  for (const SettingInfo& setting : AllSettings()) {
    if (setting.restartOnly && !setting.handler.same(running, *next)) {
      setting.handler.copy(running, next);
      changed.push_back(&setting);
    }
  }
  return changed;
}

bool CheckRouteSettings(const Options& options, const std::map<std::string, std::string>& origins,
                        const std::string& where, std::string* error) {
  auto originOf = [&origins](const std::string& name) {
    const auto found = origins.find(name);
    return found != origins.end() ? found->second : std::string();
  };
  if (options.upstreamSecurity == net::UpstreamSecurity::kPlain &&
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
