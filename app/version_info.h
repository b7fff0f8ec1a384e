// What `pop3guard --version` tells: the program's version, and the
// plug-in it would load with its metadata (ids, interface version, instance
// size) and whether the metadata's digest checks out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

// "0.1.0".
const char* ProgramVersion();

// The lines of --version for the plug-in at `pluginPath`, which is loaded
// (and unloaded) through the host's loader to read and check its metadata.
// False when it cannot be loaded (the text then says why).
bool DescribeVersion(const std::string& pluginPath, std::string* text);

// The plug-in's metadata words: "plug-in id 40025, task interface 23,
// version 1, subtype 0, instance data 88 bytes".
// REQUIRES: metadata holds 118 bytes.
std::string DescribeMetadata(const std::vector<uint8_t>& metadata);

}  // namespace app
