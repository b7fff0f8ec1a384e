#include "app/setting_docs.h"

#include "app/command_line.h"
#include "app/settings.h"

namespace app {

const std::vector<std::string>& CommonOptions() {
  static const std::vector<std::string> names = {
      "config", "listen",           "upstream", "upstream-tls", "upstream-starttls",
      "clamd",  "on-scanner-error", "spamd",    "quarantine",   "metrics",
  };
  return names;
}

namespace {

constexpr size_t kColumn = 26;

// "  --listen HOST:PORT      where clients connect": the term, and the text
// in a column of 26 (on a line of its own when the term is longer); each
// line of `text` goes in that column.
std::string Entry(const std::string& term, const std::string& text) {
  std::string line = "  " + term;
  if (term.empty()) {
    line = std::string(kColumn, ' ');
  } else if (line.size() + 2 > kColumn) {
    line += "\n" + std::string(kColumn, ' ');
  } else {
    line.append(kColumn - line.size(), ' ');
  }
  for (const char c : text) {
    line += c;
    if (c == '\n') {
      line.append(kColumn, ' ');
    }
  }
  return line + "\n";
}

// "--listen HOST:PORT".
std::string Term(const SettingInfo& setting) {
  return std::string("--") + setting.name + (*setting.argument != '\0' ? " " : "") +
         setting.argument;
}

const char* ScopeName(SettingScope scope) {
  switch (scope) {
    case SettingScope::kGlobal:
      return "global";
    case SettingScope::kRoute:
      return "route";
    case SettingScope::kCommandLine:
      break;
  }
  return "command-line";
}

}  // namespace

std::string ShortUsageText() {
  std::string text =
      R"(pop3guard - a local POP3 proxy in which no mail reaches the client unchecked

Usage:
  pop3guard serve --upstream HOST:PORT [--listen HOST:PORT] [options]
  pop3guard serve --config FILE [options]
  pop3guard intercept --listen ADDR:PORT [options]
  pop3guard check-config [--as-user NAME] FILE
  pop3guard config [FILE]
  pop3guard status|reload [--control PATH]
  pop3guard demo [options]
  pop3guard -V|--version [--plugin PATH]
  pop3guard -h|--help|--help-all

Commands:
)";
  text += Entry("serve", "proxy POP3 clients, checking every message");
  text += Entry("intercept", "the same for connections a firewall redirects");
  text += Entry("check-config FILE", "check a configuration file without starting anything");
  text += Entry("config [FILE]", "print the configuration in force, defaults marked");
  text += Entry("", std::string("(FILE: ") + kDefaultConfigFile + " by default)");
  text += Entry("status", "the running pop3guard's routes and live sessions");
  text += Entry("reload", "have the running pop3guard read its configuration");
  text += Entry("demo", "a demonstration on loopback ports");
  text += "\nOptions most used (--name VALUE or --name=VALUE):\n";
  for (const std::string& name : CommonOptions()) {
    if (const SettingInfo* setting = FindSetting(name)) {
      text += Entry(Term(*setting), setting->summary);
    }
  }
  text += Entry("-h, --help", "this text");
  text += Entry("-V, --version", "the version and the plug-in's metadata");
  text += R"(
Every option, the configuration file, the metrics, the signals and the exit
status: pop3guard --help-all, and the manual pages pop3guard(8) and
pop3guard.conf(5).
)";
  return text;
}

std::string SettingsUsage(SettingSection section) {
  std::string text;
  for (const SettingInfo& setting : AllSettings()) {
    if (setting.section == section) {
      text += Entry(Term(setting), setting.help);
    }
  }
  return text;
}

std::string SettingNames(const std::function<bool(const SettingInfo&)>& pick) {
  std::vector<std::string> names;
  for (const SettingInfo& setting : AllSettings()) {
    if (pick(setting)) {
      names.emplace_back(setting.name);
    }
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

std::string HelpEntry(const std::string& term, const std::string& text) {
  constexpr size_t kWidth = 80 - kColumn;
  std::string wrapped;
  size_t lineLength = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) {
      continue;
    }
    if (lineLength != 0 && lineLength + 1 + word.size() > kWidth) {
      wrapped += "\n";
      lineLength = 0;
    } else if (lineLength != 0) {
      wrapped += " ";
      ++lineLength;
    }
    wrapped += word;
    lineLength += word.size();
  }
  return Entry(term, wrapped);
}

std::string HelpManText() {
  std::string text = "pop3guard-settings 1\n";
  for (const SettingInfo& setting : AllSettings()) {
    std::string commands;
    for (const auto& [bit, name] : {std::pair<uint8_t, const char*>{kForServe, "serve"},
                                    {kForIntercept, "intercept"},
                                    {kForDemo, "demo"}}) {
      if ((setting.commands & bit) != 0) {
        commands += (commands.empty() ? "" : ",") + std::string(name);
      }
    }
    text += std::string("setting\t") + setting.name + "\t" + setting.argument + "\t" +
            ScopeName(setting.scope) + "\t" + commands + "\t" + setting.defaultValue + "\t" +
            setting.summary + "\n";
  }
  return text;
}

}  // namespace app
