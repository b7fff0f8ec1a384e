// What each setting of app/settings.h is for, keyed by its name: the form
// of its value, its default and a one-line summary. The short --help, the
// machine-readable --help-man that packaging/make_manpage.py turns into
// pop3guard(8) and pop3guard.conf(5), and `pop3guard config` (which marks
// defaults) all read it, so a setting added to the table needs a row here
// too (a test fails until it has one). The long descriptions stay in
// --help-all (UsageText), where the man pages take them from.
#pragma once

#include <string>
#include <vector>

namespace app {

struct SettingDoc {
  const char* name;  // as in AllSettings()
  // The value's form as --help shows it ("HOST:PORT", "defer|reject|pass");
  // "" for a flag.
  const char* argument;
  // The value in force when nothing sets it, written as the file takes it
  // ("60", "no"); "" when it is not set by default (then `summary` says
  // what that means).
  const char* defaultValue;
  // One line, lower case, no full stop.
  const char* summary;
};

// Every row (AllSettings() gives the order).
const std::vector<SettingDoc>& AllSettingDocs();
// Null when the setting has no row.
const SettingDoc* FindSettingDoc(const std::string& name);

// The options the short --help lists, most used first.
const std::vector<std::string>& CommonOptions();

// The --help text: the commands and CommonOptions(), pointing at
// --help-all and the manual page.
std::string ShortUsageText();

// The --help-man text: every setting as one line of tab-separated fields
//   setting NAME ARGUMENT SCOPE COMMANDS DEFAULT SUMMARY
// (SCOPE global, route or command-line; COMMANDS serve,intercept,demo;
// an empty field stays empty), after a first line "pop3guard-settings 1".
std::string HelpManText();

}  // namespace app
