// pop3guard's settings, one table for the command line and the
// configuration file: each setting's name ("listen" is --listen on the
// command line and `listen = ...` in the file), where it may stand, how many
// values it takes, and how a value is checked and stored into Options.
//
// Settings are given in layers: the file's global part, one [route]
// section, the command line. A later layer replaces what an earlier one
// set. Settings that exclude each other form a group (upstream-tls and
// upstream-starttls; ca-file and insecure-upstream; clamd, icap and scanner): a
// layer that turns one of them on replaces the whole group of the earlier
// layers, and one layer that turns on two of them is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace app {

struct Options;

enum class SettingScope {
  kGlobal,       // the whole process: the file's global part or the command line
  kRoute,        // one route: a [route] section, the global part (there a
                 // default for every route) or the command line
  kCommandLine,  // the command line only
};

// The commands a setting belongs to (a bit set).
enum SettingCommand : uint8_t {
  kForServe = 1,
  kForDemo = 2,
  kForIntercept = 4,
};

struct SettingInfo {
  const char* name;  // without the "--"
  SettingScope scope;
  // 0: a flag (given alone on the command line, `yes` or `no` in the
  // file); else the number of values that follow it.
  uint8_t values;
  uint8_t commands;  // SettingCommand bits
  // Its values are paths; in the file a relative one is taken from the
  // file's folder.
  bool path;
  // Settings of one group exclude each other (empty: no group).
  const char* group;
};

// Every setting, in the order --help lists them.
const std::vector<SettingInfo>& AllSettings();
// Null when there is no setting of that name (given without "--").
const SettingInfo* FindSetting(const std::string& name);

// One setting as it was given.
struct SettingValue {
  const SettingInfo* setting = nullptr;
  // A flag's value is "yes" or "no".
  std::vector<std::string> values;
  // "FILE:LINE" for a line of the configuration file; empty for the
  // command line.
  std::string origin;
};
using SettingLayer = std::vector<SettingValue>;

// How a setting is named in a message about `value`: "--listen" for the
// command line, "listen" for the file.
std::string ShownName(const SettingValue& value);
std::string ShownName(const std::string& name, const std::string& origin);

// Checks and stores one value. False with a one-line reason that names the
// setting as ShownName does.
bool ApplySetting(const SettingValue& value, Options* out, std::string* error);

// Applies `layer` over *out (see the groups above). Each error goes to
// *errors, prefixed with its origin ("FILE:LINE: "); `origins` (may be
// null) gets, for each setting name, the origin of the value now in force.
// False when there was an error.
bool ApplyLayer(const SettingLayer& layer, Options* out, std::vector<std::string>* errors,
                std::map<std::string, std::string>* origins);

// The checks of one route's settings taken together: ca-file and
// insecure-upstream need TLS to the upstream (intercept: STLS);
// proxy-protocol-from given for the route needs proxy-protocol;
// client-tls-cert and client-tls-key come together, and not with
// listen-tls. `origins`
// tells where each came from; `where` is put before
// a message whose origin is the command line ("" or "route NAME: "). False
// with the reason in *error.
bool CheckRouteSettings(const Options& options, const std::map<std::string, std::string>& origins,
                        const std::string& where, std::string* error);

// "yes"/"true"/"on" and "no"/"false"/"off" (any case); false for anything else.
bool ParseYesNo(const std::string& text, bool* out);

}  // namespace app
