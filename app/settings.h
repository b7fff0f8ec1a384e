// pop3guard's settings, one table for the command line, the configuration
// file, the reload, --help-all and the manual pages: each row holds a
// setting's name ("listen" is --listen on the command line and
// `listen = ...` in the file), where it may stand, how many values it
// takes, how a value is checked and stored into Options (its handler), and
// how it is told (its value's form, default, summary and help paragraph).
// A new setting is one row of AllSettings() and its member of Options.
//
// Settings are given in layers: the file's global part, one [route]
// section, the command line. A later layer replaces what an earlier one
// set. Settings that exclude each other form a group (upstream-tls and
// upstream-starttls; ca-file and insecure-upstream; clamd, icap and scanner): a
// layer that turns one of them on puts the whole group of the earlier
// layers back to its defaults, and one layer that turns on two of them is
// refused.
#pragma once

#include <cstdint>
#include <functional>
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

// Where --help-all (and so pop3guard(8)) lists a setting; the headings and
// the text around each list are UsageText's (app/command_line.cpp).
enum class SettingSection {
  kMain,           // "Options"
  kIntercept,      // "Intercept options"
  kTls,            // "TLS options"
  kBounds,         // "Bounds"
  kProxyProtocol,  // "Behind a load balancer"
  kOther,          // "Other options"
};

// One setting's value, as a handler reads it.
struct SettingInput {
  std::string shown;  // as the user named it: "--name" or "name"
  const std::vector<std::string>& values;
  const std::string& value;  // the first of `values`
  bool inFile;
  bool on;  // a flag's "yes"
};

// What a setting does with Options.
struct SettingHandler {
  // Checks a value and stores it into *out. False with a one-line reason
  // that names the setting as in.shown does.
  std::function<bool(const SettingInput& in, Options* out, std::string* error)> set;
  // Copies the setting's value from `from` into *to: from a default
  // Options it is what "unset" means (a group member turned off by
  // another), from the running ones how a restart-only setting keeps its
  // value at a reload. Empty for a setting that needs neither.
  std::function<void(const Options& from, Options* to)> copy;
  // Whether the setting's value is the same in both (empty with `copy`).
  std::function<bool(const Options& a, const Options& b)> same;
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
  bool path = false;
  // Settings of one group exclude each other (empty: no group); a message
  // names them in the table's order. Each needs handler.copy.
  const char* group = "";
  // A reload logs a change and keeps the running value until the next
  // start (what the host, the monitor and the endpoints were built with).
  // Needs handler.copy and handler.same.
  bool restartOnly = false;
  SettingHandler handler;
  // The value's form as --help shows it ("HOST:PORT", "defer|reject|pass");
  // "" for a flag.
  const char* argument = "";
  // The value in force when nothing sets it, written as the file takes it
  // ("60", "no"); "" when it is not set by default (then `summary` says
  // what that means). It is what Options starts with (a test holds them
  // together).
  const char* defaultValue = "";
  // One line for the short --help and --help-man, lower case, no full stop.
  const char* summary = "";
  SettingSection section = SettingSection::kOther;
  // Its paragraph of --help-all (and so of the manual pages): lines of at
  // most 54 characters, put after the option in the column of the others.
  const char* help = "";
};

// Every setting. --help-all lists each section's in this order, --help-man
// and `pop3guard config` all in this order.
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

// For a reload: gives each restart-only setting whose value differs between
// `running` and *next its running value back, and answers them in the
// table's order (for the log).
std::vector<const SettingInfo*> KeepRestartOnly(const Options& running, Options* next);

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
