// The configuration file parser on any text. pop3guard has no printer of
// its settings, so this target has its own: a file the parser accepts is
// printed back (KEY = VALUE lines, [route NAME] sections, the two paths of
// listen-tls quoted as a shell would) and must parse, without an error, to
// the same sections with the same keys and values in the same order. And
// each accepted key must be a setting of the table that a file may hold
// where it stands (no command-line-only setting; a global one only before
// the first section), a flag must read yes or no, and a setting must have
// as many values as the table says. The same text parsed twice must give
// the same result, errors included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/settings.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr char kPath[] = "fuzz.conf";
constexpr char kFolder[] = "/etc/pop3guard";

// A word quoted so that the parser's shell-like splitting gives it back.
std::string Quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

void Print(const app::SettingLayer& layer, std::string* text) {
  for (const app::SettingValue& value : layer) {
    *text += value.setting->name;
    *text += " = ";
    if (value.setting->values == 2) {
      *text += Quoted(value.values[0]) + " " + Quoted(value.values[1]);
    } else {
      *text += value.values[0];
    }
    // CR LF: a value may end in a CR, which a line end of LF alone would
    // lose to the parser's CR LF handling.
    *text += "\r\n";
  }
}

std::string Print(const app::ConfigFile& file) {
  std::string text;
  Print(file.global, &text);
  for (const app::ConfigSection& section : file.routes) {
    text += "[route " + section.name + "]\r\n";
    Print(section.settings, &text);
  }
  return text;
}

void CheckLayer(const app::SettingLayer& layer, bool inRoute) {
  for (const app::SettingValue& value : layer) {
    FUZZ_CHECK(value.setting != nullptr, "a value without its setting");
    const app::SettingInfo* const known = app::FindSetting(value.setting->name);
    FUZZ_CHECK(known == value.setting, "'%s' is not the table's", value.setting->name);
    FUZZ_CHECK(known->scope != app::SettingScope::kCommandLine, "'%s' is for the command line only",
               known->name);
    FUZZ_CHECK(!inRoute || known->scope == app::SettingScope::kRoute, "'%s' in a route section",
               known->name);
    const size_t count = known->values == 0 ? 1 : known->values;
    FUZZ_CHECK(value.values.size() == count, "'%s' has %zu values", known->name,
               value.values.size());
    if (known->values == 0) {
      FUZZ_CHECK(value.values[0] == "yes" || value.values[0] == "no", "flag '%s' reads '%s'",
                 known->name, value.values[0].c_str());
    }
  }
}

bool SameLayer(const app::SettingLayer& a, const app::SettingLayer& b, bool origins) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].setting != b[i].setting || a[i].values != b[i].values ||
        (origins && a[i].origin != b[i].origin)) {
      return false;
    }
  }
  return true;
}

bool Same(const app::ConfigFile& a, const app::ConfigFile& b, bool origins) {
  if (!SameLayer(a.global, b.global, origins) || a.routes.size() != b.routes.size()) return false;
  for (size_t i = 0; i < a.routes.size(); ++i) {
    const app::ConfigSection& x = a.routes[i];
    const app::ConfigSection& y = b.routes[i];
    if (x.name != y.name || x.valid != y.valid || (origins && x.line != y.line) ||
        !SameLayer(x.settings, y.settings, origins)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // An include line reads files of the machine: their lines are not the
  // input's, and their errors name them (tests/app/config_include_test.cpp).
  if (text.find(app::kIncludeKey) != std::string::npos) {
    return 0;
  }
  app::ConfigFile file;
  std::vector<std::string> errors;
  const bool accepted = app::ParseConfigText(text, kPath, kFolder, &file, &errors);
  FUZZ_CHECK(accepted == errors.empty(), "accepted %d with %zu errors", accepted, errors.size());

  app::ConfigFile again;
  std::vector<std::string> againErrors;
  app::ParseConfigText(text, kPath, kFolder, &again, &againErrors);
  FUZZ_CHECK(Same(file, again, true) && errors == againErrors, "the same text parsed otherwise");
  for (const std::string& error : errors) {
    FUZZ_CHECK(error.rfind(std::string(kPath) + ":", 0) == 0, "error '%s' names no place",
               error.c_str());
  }
  if (!accepted) {
    return 0;
  }
  CheckLayer(file.global, false);
  for (const app::ConfigSection& section : file.routes) {
    FUZZ_CHECK(section.valid && !section.name.empty(), "an accepted file with a refused section");
    CheckLayer(section.settings, true);
  }

  const std::string printed = Print(file);
  app::ConfigFile reread;
  std::vector<std::string> rereadErrors;
  const bool rereadAccepted = app::ParseConfigText(printed, kPath, kFolder, &reread, &rereadErrors);
  FUZZ_CHECK(rereadAccepted, "the printed file is refused: %s\n%s",
             rereadErrors.empty() ? "" : rereadErrors[0].c_str(), printed.c_str());
  FUZZ_CHECK(Same(file, reread, false), "the printed file reads otherwise:\n%s", printed.c_str());
  return 0;
}
