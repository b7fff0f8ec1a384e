#include "app/config_file.h"

#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app/command_line.h"
#include "protocol/ascii_text.h"

namespace app {
namespace {

using pop3::ascii::IsBlank;

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && IsBlank(text[end - 1])) {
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

// The text of the file at `path`, or false with the error in *errors.
bool ReadText(const std::string& path, std::string* text, std::vector<std::string>* errors) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    errors->push_back(path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  char buffer[16 * 1024];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text->append(buffer, static_cast<size_t>(file.gcount()));
    if (text->size() > kMaxConfigFileSize) {
      errors->push_back(path + ": larger than " + std::to_string(kMaxConfigFileSize >> 10) +
                        " KiB; not a configuration file of pop3guard");
      return false;
    }
  }
  if (file.bad()) {
    errors->push_back(path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool HasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

// A folder that is not there holds nothing to include; one that cannot be
// read may hold settings, so the expansion stops (settings silently left
// out could leave a weaker check in force).
int OnGlobError(const char* /*path*/, int error) {
  return error == ENOENT || error == ENOTDIR ? 0 : 1;
}

// The files `pattern` names, sorted bytewise (glob's own order follows the
// locale). False with a reason when the pattern cannot be expanded; no
// match is an empty list.
bool ExpandPattern(const std::string& pattern, std::vector<std::string>* paths,
                   std::string* error) {
  glob_t found{};
  const int result = glob(pattern.c_str(), GLOB_NOSORT, OnGlobError, &found);
  if (result == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      paths->emplace_back(found.gl_pathv[i]);
    }
  }
  globfree(&found);
  if (result != 0 && result != GLOB_NOMATCH) {
    *error = result == GLOB_NOSPACE ? "out of memory"
                                    : "a folder it names cannot be read (its permissions?)";
    return false;
  }
  std::sort(paths->begin(), paths->end());
  return true;
}

class Parser {
 public:
  // `out` and `errors` must outlive the parser.
  Parser(ConfigFile* out, std::vector<std::string>* errors) : out_(out), errors_(errors) {}

  // Parses `text`, the file at `path` (relative paths in it are taken from
  // `folder`), at include depth `depth` (0: the file named by the caller).
  void Text(const std::string& text, const std::string& path, const std::string& folder,
            int depth) {
    const File file{path, folder, depth};
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      Line(file, ++number, line);
    }
  }

  // The identity of the file named by the caller, for include loops.
  void Enter(const std::string& path) { open_.push_back(Identity(path)); }

 private:
  struct File {
    const std::string& path;
    const std::string& folder;
    int depth;
  };

  static std::string Identity(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
  }

  static std::string Place(const File& file, int number) {
    return file.path + ":" + std::to_string(number);
  }

  // "line 3" within the same file, else "FILE:LINE".
  static std::string Earlier(const File& file, const std::string& place) {
    const std::string prefix = file.path + ":";
    return place.rfind(prefix, 0) == 0 && place.find(':', prefix.size()) == std::string::npos
               ? "line " + place.substr(prefix.size())
               : place;
  }

  void Line(const File& file, int number, std::string text) {
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    const std::string line = Trim(text);
    if (line.empty() || line.front() == '#') {
      return;
    }
    if (line.front() == '[') {
      Section(file, number, line);
      return;
    }
    const size_t equals = line.find('=');
    const std::string key = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
    if (key.empty()) {
      Error(file, number, "expected KEY = VALUE, a [route NAME] header or a # comment");
      return;
    }
    if (key == kIncludeKey) {
      Include(file, number, Trim(line.substr(equals + 1)));
      return;
    }
    Setting(file, number, key, Trim(line.substr(equals + 1)));
  }

  void Error(const File& file, int number, const std::string& message) {
    errors_->push_back(Place(file, number) + ": " + message);
  }

  void Include(const File& file, int number, const std::string& value) {
    if (value.empty()) {
      Error(file, number, "include wants a file or a pattern such as conf.d/*.conf");
      return;
    }
    if (file.depth + 1 > kMaxIncludeDepth) {
      Error(file, number,
            "includes nest deeper than " + std::to_string(kMaxIncludeDepth) + " files");
      return;
    }
    const std::string pattern = PathFrom(file.folder, value);
    std::vector<std::string> paths;
    if (std::string error; !ExpandPattern(pattern, &paths, &error)) {
      Error(file, number, "include " + pattern + ": " + error);
      return;
    }
    if (paths.empty() && !HasWildcard(pattern)) {
      Error(file, number, "include " + pattern + ": no such file");
      return;
    }
    // The part the include line stands in is where the including file
    // goes on, whatever sections the included ones open.
    const int part = current_;
    for (const std::string& path : paths) {
      struct stat info {};
      if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        continue;  // a folder the pattern matches is not a file to read
      }
      if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // A pipe or a device could be read for ever.
        Error(file, number, "include " + path + ": not a regular file");
        continue;
      }
      if (++included_ > kMaxIncludedFiles) {
        Error(file, number,
              "more than " + std::to_string(kMaxIncludedFiles) + " included files in all");
        return;
      }
      const std::string identity = Identity(path);
      if (std::find(open_.begin(), open_.end(), identity) != open_.end()) {
        Error(file, number, "include " + path + ": it includes itself (an include loop)");
        continue;
      }
      std::string text;
      std::vector<std::string> readErrors;
      if (!ReadText(path, &text, &readErrors)) {
        for (const std::string& error : readErrors) {
          Error(file, number, "include " + error);
        }
        continue;
      }
      open_.push_back(identity);
      Text(text, path, FolderOf(path), file.depth + 1);
      open_.pop_back();
      current_ = part;
    }
  }

  void Section(const File& file, int number, const std::string& line) {
    // Whatever follows goes into this section, even when its header is
    // refused (so that its lines are not taken for the one before).
    out_->routes.push_back({});
    current_ = static_cast<int>(out_->routes.size()) - 1;
    ConfigSection& section = out_->routes.back();
    section.file = file.path;
    section.line = number;
    section.valid = false;
    if (line.back() != ']') {
      Error(file, number, "a section header is [route NAME]");
      return;
    }
    const std::string inner = Trim(line.substr(1, line.size() - 2));
    const bool isRoute = inner.rfind("route", 0) == 0 && (inner.size() == 5 || IsBlank(inner[5]));
    if (!isRoute) {
      Error(file, number, "unknown section [" + inner + "]: sections are [route NAME]");
      return;
    }
    section.name = Trim(inner.substr(5));
    if (section.name.empty()) {
      Error(file, number, "a route needs a name: [route NAME]");
      return;
    }
    for (char c : section.name) {
      if (!IsRouteNameCharacter(c)) {
        Error(file, number, "a route name holds printable characters but [ and ] only");
        return;
      }
    }
    if (section.name.size() > kMaxRouteNameLength) {
      Error(file, number,
            "a route name has at most " + std::to_string(kMaxRouteNameLength) + " characters");
      return;
    }
    const auto earlier = names_.find(section.name);
    if (earlier != names_.end()) {
      Error(file, number,
            "route " + section.name + " is already defined on " + Earlier(file, earlier->second));
      return;
    }
    names_[section.name] = Place(file, number);
    section.valid = true;
  }

  void Setting(const File& file, int number, const std::string& key, const std::string& value) {
    if (key.rfind("--", 0) == 0) {
      Error(file, number, "unknown key '" + key + "' (keys are written without the --)");
      return;
    }
    for (char c : key) {
      if (!IsKeyCharacter(c)) {
        Error(file, number, "unknown key '" + key + "'");
        return;
      }
    }
    const SettingInfo* setting = FindSetting(key);
    if (setting == nullptr || setting->scope == SettingScope::kCommandLine) {
      Error(file, number, "unknown key '" + key + "'");
      return;
    }
    const bool inRoute = current_ >= 0;
    if (inRoute && setting->scope == SettingScope::kGlobal) {
      Error(file, number,
            "'" + key + "' is a global setting: put it before the first [route] section");
      return;
    }
    std::map<std::string, std::string>& keys = keys_[current_];
    const auto earlier = keys.find(key);
    if (earlier != keys.end()) {
      Error(file, number,
            "'" + key + "' is set twice in this section (first on " +
                Earlier(file, earlier->second) + ")");
      return;
    }
    keys[key] = Place(file, number);

    SettingValue given;
    given.setting = setting;
    given.origin = Place(file, number);
    if (setting->values == 0) {
      bool on = false;
      if (!ParseYesNo(value, &on)) {
        Error(file, number, key + " wants yes or no, not '" + value + "'");
        return;
      }
      given.values = {on ? "yes" : "no"};
    } else if (setting->values == 2) {
      std::string ignored;
      if (!SplitCommand(value, &given.values, &ignored) || given.values.size() != 2) {
        Error(file, number,
              key + " wants a certificate file and a key file (quote a path that holds blanks)");
        return;
      }
    } else {
      given.values = {value};
    }
    if (setting->path) {
      for (std::string& path : given.values) {
        path = PathFrom(file.folder, path);
      }
    }
    (inRoute ? out_->routes[static_cast<size_t>(current_)].settings : out_->global)
        .push_back(std::move(given));
  }

  ConfigFile* const out_;
  std::vector<std::string>* const errors_;
  std::map<std::string, std::string> names_;  // route name -> FILE:LINE of its header
  // For each part (-1: the global part, else the index of its section):
  // key -> FILE:LINE.
  std::map<int, std::map<std::string, std::string>> keys_;
  int current_ = -1;               // the part the next setting goes to
  std::vector<std::string> open_;  // the files being read, outermost first
  size_t included_ = 0;
};

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& path, const std::string& folder,
                     ConfigFile* out, std::vector<std::string>* errors) {
  *out = ConfigFile{};
  out->path = path;
  const size_t before = errors->size();
  Parser parser(out, errors);
  parser.Enter(path);
  parser.Text(text, path, folder, 0);
  return errors->size() == before;
}

bool ReadConfigFile(const std::string& path, ConfigFile* out, std::vector<std::string>* errors) {
  std::string text;
  if (!ReadText(path, &text, errors)) {
    return false;
  }
  return ParseConfigText(text, path, FolderOf(path), out, errors);
}

}  // namespace app
