// The configuration file of `pop3guard serve --config FILE`:
//
//   # A comment: a line whose first non-blank character is '#'.
//   clamd = unix:/run/clamav/clamd.ctl      (global settings first)
//   max-sessions = 200
//
//   [route example]                         (one section per route)
//   listen = 127.0.0.1:1110
//   upstream = pop.example.org:995
//   upstream-tls = yes
//
// Every key is a setting of app/settings.h, named as the command-line
// option without its "--". The global part (before the first section)
// holds the global settings and may hold route settings too, which are
// then the default of every route; a [route NAME] section holds route
// settings only. A file without sections whose global part names an
// upstream has one route, "default". Flags take yes or no; listen-tls takes
// the certificate file and the key file, quoted as a shell would where they
// hold blanks; every other value is the rest of the line, blanks around it
// removed (a '#' after a value is part of it). A relative path is taken from
// the file's folder. A key given twice in one section, an unknown key, a
// global key in a section and a line that is none of the above are errors.
#pragma once

#include <string>
#include <vector>

#include "app/settings.h"

namespace app {

// One [route NAME] section.
struct ConfigSection {
  std::string name;
  std::string file;  // where its header is: the file read or one it includes
  int line = 0;      // of its header
  // False when its header was refused (its lines are kept apart all the same).
  bool valid = true;
  SettingLayer settings;
};

struct ConfigFile {
  std::string path;
  SettingLayer global;
  std::vector<ConfigSection> routes;
};

// The longest file read (larger ones are refused).
inline constexpr size_t kMaxConfigFileSize = 1 << 20;
// The longest route name.
inline constexpr size_t kMaxRouteNameLength = 64;
// `include = PATTERN` reads the files PATTERN names in place of its line
// (sorted bytewise; a relative PATTERN is taken from the including file's
// folder). An included file starts in the part its include line stands in
// (the global part or a route) and may open sections of its own; the
// including file goes on in its own part after it. No match, or a folder
// that does not exist, is no error; a PATTERN without wildcards must name a
// file. Settings read keep their own file and line as their origin.
inline constexpr char kIncludeKey[] = "include";
// Includes nest at most this deep (the file named is depth 0) ...
inline constexpr int kMaxIncludeDepth = 8;
// ... and at most this many files are included in all.
inline constexpr size_t kMaxIncludedFiles = 256;

// Reads the file at `path` and parses it. Each error goes to *errors as
// "PATH:LINE: reason" ("PATH: reason" for the file as a whole); values are
// only checked when the settings are applied (app/service_config.h). False
// when there was an error.
bool ReadConfigFile(const std::string& path, ConfigFile* out, std::vector<std::string>* errors);

// The same for `text`, named `path` in the messages; relative paths (an
// include's too) are taken from `folder`. Included files are read from disk.
bool ParseConfigText(const std::string& text, const std::string& path, const std::string& folder,
                     ConfigFile* out, std::vector<std::string>* errors);

}  // namespace app
