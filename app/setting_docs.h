// How the settings of app/settings.h are told, all from the settings table:
// the short --help, the settings' parts of --help-all (UsageText), and the
// machine-readable --help-man that packaging/make_manpage.py turns, with
// --help-all, into pop3guard(8) and pop3guard.conf(5).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"

namespace app {

// The options the short --help lists, most used first.
const std::vector<std::string>& CommonOptions();

// The --help text: the commands and CommonOptions(), pointing at
// --help-all and the manual page.
std::string ShortUsageText();

// The entries of --help-all for the settings of `section`, in the table's
// order: "  --name FORM" and the setting's help paragraph in a column of 26.
std::string SettingsUsage(SettingSection section);

// "a, b and c": the names of the settings `pick` answers true for, in the
// table's order.
std::string SettingNames(const std::function<bool(const SettingInfo&)>& pick);

// The --help-all entry of `term`: `text` wrapped into the column of 26 (at
// blanks, lines of at most 54 characters).
std::string HelpEntry(const std::string& term, const std::string& text);

// The --help-man text: every setting as one line of tab-separated fields
//   setting NAME ARGUMENT SCOPE COMMANDS DEFAULT SUMMARY
// (SCOPE global, route or command-line; COMMANDS serve,intercept,demo;
// an empty field stays empty), after a first line "pop3guard-settings 1".
std::string HelpManText();

}  // namespace app
