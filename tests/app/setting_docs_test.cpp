// The settings' docs: a row for every setting of the table, defaults the
// parsers take, --help-all naming each with its value's form, the short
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

// A row for every setting and none for a setting that is not there (the
// order is the settings table's, for --help-man and the manual pages).
TEST(SettingDocsTest, EverySettingHasARow) {
  const std::vector<app::SettingInfo>& settings = app::AllSettings();
  const std::vector<app::SettingDoc>& docs = app::AllSettingDocs();
  EXPECT_EQ(docs.size(), settings.size());
  for (const app::SettingDoc& doc : docs) {
    EXPECT_NE(app::FindSetting(doc.name), nullptr) << doc.name;
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    SCOPED_TRACE(settings[i].name);
    const app::SettingDoc* doc = app::FindSettingDoc(settings[i].name);
    ASSERT_NE(doc, nullptr);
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
  EXPECT_EQ(app::FindSettingDoc("nothing"), nullptr);
}

// `pop3guard config` prints the defaults as values of the file: each must
// be one the setting takes.
TEST(SettingDocsTest, EveryDefaultIsAValueTheSettingTakes) {
  for (const app::SettingDoc& doc : app::AllSettingDocs()) {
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
  for (const app::SettingDoc& doc : app::AllSettingDocs()) {
    SCOPED_TRACE(doc.name);
    const std::string term =
        std::string("\n  --") + doc.name + (*doc.argument != '\0' ? " " : "") + doc.argument;
    const size_t at = usage.find(term);
    ASSERT_NE(at, std::string::npos);
    const char next = usage[at + term.size()];
    EXPECT_TRUE(next == ' ' || next == '\n') << next;
  }
}

TEST(SettingDocsTest, ShortHelpListsTheCommandsAndTheOptionsMostUsed) {
  const std::string text = app::ShortUsageText();
  for (const std::string& line : Lines(text)) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  ASSERT_EQ(app::CommonOptions().size(), 10u);
  for (const std::string& name : app::CommonOptions()) {
    ASSERT_NE(app::FindSettingDoc(name), nullptr) << name;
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
