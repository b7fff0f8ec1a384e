#include "app/effective_config.h"

#include <map>
#include <set>
#include <vector>

#include "app/logger.h"
#include "app/service_config.h"
#include "app/settings.h"

namespace app {
namespace {

// Origins are comments: a control byte in a file's name (a line feed) is
// shown, so that it cannot end the comment. Values are printed as they are,
// since the text must read back to them.

// Setting name -> the value in force and where it was given.
using Effective = std::map<std::string, SettingValue>;

bool TurnsOn(const SettingValue& value) {
  return value.setting->values != 0 || value.values[0] == "yes";
}

// Puts `layer` over *in as ApplyLayer puts it over Options: a layer that
// turns on a member of a group takes the whole group's earlier values away.
void Over(const SettingLayer& layer, Effective* in) {
  std::set<std::string> groups;
  for (const SettingValue& value : layer) {
    if (*value.setting->group != '\0' && TurnsOn(value)) {
      groups.insert(value.setting->group);
    }
  }
  for (auto it = in->begin(); it != in->end();) {
    it = groups.count(it->second.setting->group) != 0 ? in->erase(it) : std::next(it);
  }
  for (const SettingValue& value : layer) {
    (*in)[value.setting->name] = value;
  }
}

// A word the file's shell-like splitting gives back as it is.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t'\"\\") == std::string::npos) {
    return word;
  }
  std::string text = "'";
  for (const char c : word) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

std::string ValueText(const SettingValue& value) {
  if (value.setting->values == 2) {
    return Quoted(value.values[0]) + " " + Quoted(value.values[1]);
  }
  return value.values[0];
}

// How one setting reads in a part. `own`: the values given in this part;
// `inherited`: those of the global part (for a route), shown as comments.
void PrintSetting(const SettingInfo& setting, const Effective& own, const Effective* inherited,
                  std::string* text) {
  const std::string name = setting.name;
  if (const auto given = own.find(name); given != own.end()) {
    *text += "# " + ShowControlBytes(given->second.origin) + "\n" + name + " = " +
             ValueText(given->second) + "\n";
    return;
  }
  if (inherited != nullptr) {
    if (const auto given = inherited->find(name); given != inherited->end()) {
      *text += "# " + ShowControlBytes(given->second.origin) + " (the global part)\n#" + name +
               " = " + ValueText(given->second) + "\n";
      return;
    }
  }
  const std::string value = setting.defaultValue;
  *text += value.empty() ? "# default: not set\n#" + name + " =\n"
                         : "# default\n#" + name + " = " + value + "\n";
}

}  // namespace

std::string PrintEffectiveConfig(const ConfigFile& file) {
  std::string text = "# pop3guard config: the configuration in force, read from " +
                     ShowControlBytes(file.path) +
                     "\n"
                     "# and the files it includes. Above each setting: where its value comes\n"
                     "# from, or \"default\"; a value this part does not set is a comment.\n";
  Effective global;
  Over(file.global, &global);
  // Without sections the global part is the one route's: every route
  // setting is shown there.
  const bool oneRoute = file.routes.empty();
  text += "\n# --- the global part ---\n";
  for (const SettingInfo& setting : AllSettings()) {
    if (setting.scope == SettingScope::kGlobal ||
        (setting.scope == SettingScope::kRoute && (oneRoute || global.count(setting.name) != 0))) {
      PrintSetting(setting, global, nullptr, &text);
    }
  }
  for (const ConfigSection& section : file.routes) {
    // What the section takes away of the global part (a group member it
    // turns on) is no longer in force there.
    Effective inherited = global;
    Effective own;
    Over(section.settings, &own);
    Over(section.settings, &inherited);
    for (const auto& [name, value] : own) {
      inherited.erase(name);
    }
    text += "\n# " + ShowControlBytes(section.file) + ":" + std::to_string(section.line) +
            "\n[route " + section.name + "]\n";
    for (const SettingInfo& setting : AllSettings()) {
      if (setting.scope == SettingScope::kRoute) {
        PrintSetting(setting, own, &inherited, &text);
      }
    }
  }
  return text;
}

int RunPrintConfig(const Options& options, std::ostream& out, std::ostream& err) {
  // Read as serve reads it, every value checked; then printed from the
  // file's own layers.
  ServiceConfig config;
  std::vector<std::string> errors;
  ConfigFile file;
  if (LoadServiceConfig(options.configFile, {}, &config, &errors)) {
    ReadConfigFile(options.configFile, &file, &errors);
  }
  if (!errors.empty()) {
    for (const std::string& error : errors) {
      err << ShowControlBytes(error) << "\n";
    }
    return 1;
  }
  out << PrintEffectiveConfig(file);
  return 0;
}

}  // namespace app
