// The settings' docs: every row of the table told, defaults the parsers
// take and Options start with, the handlers groups and reloads need, --help-all naming each with
// its value's form, the short
// --help and the --help-man lines the manual pages are made from.
#include "app/setting_docs.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/settings.h"

namespace app_test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// Every row tells its setting: a summary, a value's form, a default, a
// help paragraph (the order is the table's, for --help-man and the manual
// pages).
TEST(SettingDocsTest, EverySettingHasARow) {
  const std::vector<app::SettingInfo>& settings = app::AllSettings();
  for (size_t i = 0; i < settings.size(); ++i) {
    SCOPED_TRACE(settings[i].name);
    const app::SettingInfo* doc = app::FindSetting(settings[i].name);
    ASSERT_EQ(doc, &settings[i]);
    const std::string summary = doc->summary;
    ASSERT_FALSE(summary.empty());
    // One line that fits the short --help's column.
    EXPECT_LE(summary.size(), 54u);
    EXPECT_NE(summary.back(), '.');
    // A flag has no value's form and defaults to no.
    if (settings[i].values == 0) {
      EXPECT_STREQ(doc->argument, "");
      EXPECT_STREQ(doc->defaultValue, "no");
    } else {
      EXPECT_STRNE(doc->argument, "");
    }
  }
  EXPECT_EQ(app::FindSetting("nothing"), nullptr);
}

// Each help paragraph fits its column of --help-all (80 columns in all),
// without blanks that the manual page would keep at a line's ends.
TEST(SettingDocsTest, EveryHelpParagraphFitsItsColumn) {
  for (const app::SettingInfo& setting : app::AllSettings()) {
    SCOPED_TRACE(setting.name);
    const std::vector<std::string> lines = Lines(setting.help);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.empty());
      EXPECT_LE(line.size(), 54u) << line;
      EXPECT_NE(line.front(), ' ') << line;
      EXPECT_NE(line.back(), ' ') << line;
    }
  }
}

// The default column is what Options starts with: the default, applied to
// fresh Options, changes nothing a handler can compare.
TEST(SettingDocsTest, EveryDefaultIsWhatOptionsStartWith) {
  size_t compared = 0;
  for (const app::SettingInfo& setting : app::AllSettings()) {
    if (*setting.defaultValue == '\0' || !setting.handler.same) {
      continue;
    }
    SCOPED_TRACE(setting.name);
    app::SettingValue value;
    value.setting = &setting;
    value.values = {setting.defaultValue};
    value.origin = "pop3guard.conf:1";
    const app::Options fresh;
    app::Options options;
    std::string error;
    ASSERT_TRUE(app::ApplySetting(value, &options, &error)) << error;
    EXPECT_TRUE(setting.handler.same(fresh, options));
    ++compared;
  }
  EXPECT_GE(compared, 20u);
}

// A member of a group can be reset, a restart-only setting kept and compared.
TEST(SettingDocsTest, GroupAndRestartRowsHaveTheirHandlers) {
  size_t grouped = 0;
  size_t restartOnly = 0;
  for (const app::SettingInfo& setting : app::AllSettings()) {
    SCOPED_TRACE(setting.name);
    EXPECT_TRUE(static_cast<bool>(setting.handler.set));
    if (*setting.group != '\0') {
      EXPECT_TRUE(static_cast<bool>(setting.handler.copy));
      ++grouped;
    }
    if (setting.restartOnly) {
      EXPECT_TRUE(static_cast<bool>(setting.handler.copy));
      EXPECT_TRUE(static_cast<bool>(setting.handler.same));
      ++restartOnly;
    }
  }
  EXPECT_EQ(grouped, 9u);
  EXPECT_EQ(restartOnly, 12u);
}

// A reload keeps the running value of each restart-only setting that
// changed and names it; a reloadable one takes its new value.
TEST(SettingDocsTest, AReloadKeepsTheRestartOnlySettings) {
  app::Options running;
  app::Options next;
  next.bounds.maxMessageSize = 1 << 20;
  next.metrics = "127.0.0.1:9110";
  next.bounds.maxSessions = 7;
  const std::vector<const app::SettingInfo*> kept = app::KeepRestartOnly(running, &next);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_STREQ(kept[0]->name, "max-message-size");
  EXPECT_STREQ(kept[1]->name, "metrics");
  EXPECT_EQ(next.bounds.maxMessageSize, running.bounds.maxMessageSize);
  EXPECT_EQ(next.metrics, "");
  EXPECT_EQ(next.bounds.maxSessions, 7u);
  EXPECT_TRUE(app::KeepRestartOnly(running, &next).empty());
}

// `pop3guard config` prints the defaults as values of the file: each must
// be one the setting takes.
TEST(SettingDocsTest, EveryDefaultIsAValueTheSettingTakes) {
  for (const app::SettingInfo& doc : app::AllSettings()) {
    if (*doc.defaultValue == '\0') {
      continue;
    }
    SCOPED_TRACE(doc.name);
    app::SettingValue value;
    value.setting = app::FindSetting(doc.name);
    ASSERT_NE(value.setting, nullptr);
    value.values = {doc.defaultValue};
    value.origin = "pop3guard.conf:1";
    app::Options options;
    std::string error;
    EXPECT_TRUE(app::ApplySetting(value, &options, &error)) << error;
  }
}

// --help-all names each option as "--name FORM" at the start of its entry,
// the form of the docs' row.
TEST(SettingDocsTest, HelpAllNamesEachOptionWithItsForm) {
  const std::string usage = "\n" + app::UsageText();
  for (const app::SettingInfo& doc : app::AllSettings()) {
    SCOPED_TRACE(doc.name);
    const std::string term =
        std::string("\n  --") + doc.name + (*doc.argument != '\0' ? " " : "") + doc.argument;
    const size_t at = usage.find(term);
    ASSERT_NE(at, std::string::npos);
    const char next = usage[at + term.size()];
    EXPECT_TRUE(next == ' ' || next == '\n') << next;
  }
}

// SIGHUP's entry names what a reload puts in place and, after it, what
// waits for a restart: the table's restart-only column.
TEST(SettingDocsTest, TheReloadTellsWhatWaitsForARestart) {
  // Read with each line's indent and break as one blank, so that the
  // wrapping does not matter.
  std::string usage;
  for (const std::string& line : Lines(app::UsageText())) {
    const size_t text = line.find_first_not_of(' ');
    usage += text == std::string::npos || text < 4 ? "\n" + line : " " + line.substr(text);
  }
  const size_t sighup = usage.find("\n  SIGHUP ");
  const size_t waits = usage.find("These take effect at the next start", sighup);
  const size_t end = usage.find("\n  exit 0", waits);
  ASSERT_NE(sighup, std::string::npos);
  ASSERT_NE(waits, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  for (const app::SettingInfo& setting : app::AllSettings()) {
    SCOPED_TRACE(setting.name);
    const std::string name = std::string(" ") + setting.name;
    const size_t at = usage.find(name, sighup);
    if (setting.restartOnly) {
      EXPECT_LT(usage.find(name, waits), end);
    } else if (setting.scope == app::SettingScope::kGlobal &&
               (setting.commands & app::kForServe) != 0) {
      EXPECT_LT(at, waits);
    }
  }
  EXPECT_NE(usage.find("max-message-size", waits), std::string::npos);
}

TEST(SettingDocsTest, ShortHelpListsTheCommandsAndTheOptionsMostUsed) {
  const std::string text = app::ShortUsageText();
  for (const std::string& line : Lines(text)) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  ASSERT_EQ(app::CommonOptions().size(), 10u);
  for (const std::string& name : app::CommonOptions()) {
    ASSERT_NE(app::FindSetting(name), nullptr) << name;
    EXPECT_NE(text.find("\n  --" + name), std::string::npos) << name;
  }
  for (const char* needed :
       {"pop3guard serve --upstream HOST:PORT", "pop3guard serve --config FILE",
        "pop3guard check-config", "pop3guard config [FILE]", "pop3guard demo", "-h, --help",
        "-V, --version", "--help-all", "pop3guard(8)", "pop3guard.conf(5)", "--name=VALUE"}) {
    EXPECT_NE(text.find(needed), std::string::npos) << needed;
  }
  // Short: the options beyond the ten are left to --help-all.
  EXPECT_LT(Lines(text).size(), 50u);
  EXPECT_EQ(text.find("--max-temp-space"), std::string::npos);
}

TEST(SettingDocsTest, HelpManHasALineForEverySetting) {
  const std::vector<std::string> lines = Lines(app::HelpManText());
  ASSERT_EQ(lines.size(), app::AllSettings().size() + 1);
  EXPECT_EQ(lines[0], "pop3guard-settings 1");
  std::set<std::string> names;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Fields(lines[i]);
    ASSERT_EQ(fields.size(), 7u) << lines[i];
    EXPECT_EQ(fields[0], "setting");
    names.insert(fields[1]);
    EXPECT_TRUE(fields[3] == "global" || fields[3] == "route" || fields[3] == "command-line")
        << lines[i];
    EXPECT_FALSE(fields[4].empty()) << lines[i];
  }
  EXPECT_EQ(names.size(), app::AllSettings().size());
  EXPECT_EQ(lines[1],
            "setting\tlisten\tHOST:PORT\troute\tserve,intercept\t127.0.0.1:1110\t"
            "where clients connect");
}

}  // namespace
}  // namespace app_test
