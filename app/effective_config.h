// `pop3guard config [FILE]`: the configuration a file puts in force, its
// included files taken in, printed as a configuration file. Every setting a
// file may hold is shown in the part it counts for (the global part, each
// route), below a comment saying where its value comes from:
//
//   # /etc/pop3guard/pop3guard.conf:20
//   clamd = unix:/run/clamav/clamd.ctl
//   # default
//   #scanner-timeout = 60
//   # default: not set
//   #spamd =
//
// A value counts as a line only where the file set it (the part it was given
// in); a default, and in a route a value of the global part, is printed as
// a comment. Read back, the text puts the same settings in force (the
// origins are then its own lines).
#pragma once

#include <ostream>
#include <string>

#include "app/command_line.h"
#include "app/config_file.h"

namespace app {

// The text for `file` (as ReadConfigFile gives it).
// REQUIRES: `file` was read without an error.
std::string PrintEffectiveConfig(const ConfigFile& file);

// Reads options.configFile as serve would; prints its text to `out` and
// answers 0, or every error to `err` and answers 1.
int RunPrintConfig(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace app
