#include "app/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app/command_line.h"

namespace app {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsSpace(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Letters, digits, blanks and printable punctuation but the brackets.
bool IsRouteNameCharacter(char c) { return c >= ' ' && c <= '~' && c != '[' && c != ']'; }

bool IsKeyCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string PathFrom(const std::string& folder, const std::string& path) {
  if (path.empty() || path.front() == '/' || folder.empty()) {
    return path;
  }
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

class Parser {
 public:
  Parser(const std::string& path, const std::string& folder, ConfigFile* out,
         std::vector<std::string>* errors)
      : path_(path), folder_(folder), out_(out), errors_(errors) {}

  void Line(int number, std::string text) {
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    const std::string line = Trim(text);
    if (line.empty() || line.front() == '#') {
      return;
    }
    if (line.front() == '[') {
      Section(number, line);
      return;
    }
    const size_t equals = line.find('=');
    const std::string key = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
    if (key.empty()) {
      Error(number, "expected KEY = VALUE, a [route NAME] header or a # comment");
      return;
    }
    Setting(number, key, Trim(line.substr(equals + 1)));
  }

 private:
  void Error(int number, const std::string& message) {
    errors_->push_back(path_ + ":" + std::to_string(number) + ": " + message);
  }

  void Section(int number, const std::string& line) {
    // Whatever follows goes into this section, even when its header is
    // refused (so that its lines are not taken for the one before).
    out_->routes.push_back({});
    ConfigSection& section = out_->routes.back();
    section.line = number;
    section.valid = false;
    keys_.clear();
    if (line.back() != ']') {
      Error(number, "a section header is [route NAME]");
      return;
    }
    const std::string inner = Trim(line.substr(1, line.size() - 2));
    const bool isRoute = inner.rfind("route", 0) == 0 && (inner.size() == 5 || IsSpace(inner[5]));
    if (!isRoute) {
      Error(number, "unknown section [" + inner + "]: sections are [route NAME]");
      return;
    }
    section.name = Trim(inner.substr(5));
    if (section.name.empty()) {
      Error(number, "a route needs a name: [route NAME]");
      return;
    }
    for (char c : section.name) {
      if (!IsRouteNameCharacter(c)) {
        Error(number, "a route name holds printable characters but [ and ] only");
        return;
      }
    }
    if (section.name.size() > kMaxRouteNameLength) {
      Error(number,
            "a route name has at most " + std::to_string(kMaxRouteNameLength) + " characters");
      return;
    }
    const auto earlier = names_.find(section.name);
    if (earlier != names_.end()) {
      Error(number, "route " + section.name + " is already defined on line " +
                        std::to_string(earlier->second));
      return;
    }
    names_[section.name] = number;
    section.valid = true;
  }

  void Setting(int number, const std::string& key, const std::string& value) {
    if (key.rfind("--", 0) == 0) {
      Error(number, "unknown key '" + key + "' (keys are written without the --)");
      return;
    }
    for (char c : key) {
      if (!IsKeyCharacter(c)) {
        Error(number, "unknown key '" + key + "'");
        return;
      }
    }
    const SettingInfo* setting = FindSetting(key);
    if (setting == nullptr || setting->scope == SettingScope::kCommandLine) {
      Error(number, "unknown key '" + key + "'");
      return;
    }
    const bool inRoute = !out_->routes.empty();
    if (inRoute && setting->scope == SettingScope::kGlobal) {
      Error(number, "'" + key + "' is a global setting: put it before the first [route] section");
      return;
    }
    const auto earlier = keys_.find(key);
    if (earlier != keys_.end()) {
      Error(number, "'" + key + "' is set twice in this section (first on line " +
                        std::to_string(earlier->second) + ")");
      return;
    }
    keys_[key] = number;

    SettingValue given;
    given.setting = setting;
    given.origin = path_ + ":" + std::to_string(number);
    if (setting->values == 0) {
      bool on = false;
      if (!ParseYesNo(value, &on)) {
        Error(number, key + " wants yes or no, not '" + value + "'");
        return;
      }
      given.values = {on ? "yes" : "no"};
    } else if (setting->values == 2) {
      std::string ignored;
      if (!SplitCommand(value, &given.values, &ignored) || given.values.size() != 2) {
        Error(number, key +
                          " wants a certificate file and a key file (quote a path that holds "
                          "blanks)");
        return;
      }
    } else {
      given.values = {value};
    }
    if (setting->path) {
      for (std::string& path : given.values) {
        path = PathFrom(folder_, path);
      }
    }
    (inRoute ? out_->routes.back().settings : out_->global).push_back(std::move(given));
  }

  const std::string path_;
  const std::string folder_;
  ConfigFile* const out_;
  std::vector<std::string>* const errors_;
  std::map<std::string, int> names_;  // route name -> line of its header
  std::map<std::string, int> keys_;   // key -> line, in the current section
};

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& path, const std::string& folder,
                     ConfigFile* out, std::vector<std::string>* errors) {
  *out = ConfigFile{};
  out->path = path;
  const size_t before = errors->size();
  Parser parser(path, folder, out, errors);
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    parser.Line(++number, line);
  }
  return errors->size() == before;
}

bool ReadConfigFile(const std::string& path, ConfigFile* out, std::vector<std::string>* errors) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    errors->push_back(path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[16 * 1024];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxConfigFileSize) {
      errors->push_back(path + ": larger than " + std::to_string(kMaxConfigFileSize >> 10) +
                        " KiB; not a configuration file of pop3guard");
      return false;
    }
  }
  if (file.bad()) {
    errors->push_back(path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return ParseConfigText(text, path, folder, out, errors);
}

}  // namespace app
