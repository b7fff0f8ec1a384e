/*
 * Builds the version text: the program's own line, then what the plug-in's metadata says once the
 * loader has accepted it. Numbers are read at fixed offsets and the digest is taken from the end
 * of the same bytes.
 */
#include "app/version_info.h"

#include <algorithm>
#include <memory>

#include "framework/host.h"
#include "framework/md5.h"
#include "framework/plugin_loader.h"

#ifndef POP3GUARD_VERSION
#error "POP3GUARD_VERSION is the project's version"
#endif

namespace app {
namespace {

// Offsets of the metadata words told (little-endian 32-bit words).
constexpr size_t kPluginIdOffset = 32;
constexpr size_t kSubtypeOffset = 52;
constexpr size_t kVersionOffset = 56;
constexpr size_t kInstanceSizeOffset = 60;
constexpr size_t kInterfaceIdOffset = 72;
// The digest covers the bytes before it.
constexpr size_t kDigestOffset = 102;

// REQUIRES: offset + 4 <= bytes.size(), which is not checked. Bytes 10 02 00 00 (hex) give 0x210 =
// 528. The casts come before the shifts, so a high last byte does not land in an int's sign bit.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* ProgramVersion() { return POP3GUARD_VERSION; }

std::string DescribeMetadata(const std::vector<uint8_t>& metadata) {
  return "plug-in id " + std::to_string(WordAt(metadata, kPluginIdOffset)) + ", task interface " +
         std::to_string(WordAt(metadata, kInterfaceIdOffset)) + ", version " +
         std::to_string(WordAt(metadata, kVersionOffset)) + ", subtype " +
         std::to_string(WordAt(metadata, kSubtypeOffset)) + ", instance data " +
         std::to_string(WordAt(metadata, kInstanceSizeOffset)) + " bytes";
}

bool DescribeVersion(const std::string& pluginPath, std::string* text) {
  *text = std::string("pop3guard ") + ProgramVersion() + "\n";
  // Declared before the plug-in, so it is destroyed after it.
  framework::Host host;
  host.Trace().SetKeepLines(false);
  std::string error;
  std::unique_ptr<framework::LoadedPlugin> plugin =
      framework::PluginLoader::Load(pluginPath, host, &error);
  // *text already holds the program's line, so it is useful even when the answer is false.
  if (plugin == nullptr) {
    *text += "plug-in " + pluginPath + ": cannot be loaded: " + error + "\n";
    return false;
  }
  const std::vector<uint8_t>& metadata = plugin->Metadata();
  framework::Md5::Digest digest{};
  // Copies everything from byte 102 on, so the metadata must end with its 16 digest bytes: 118
  // bytes in all.
  std::copy(metadata.begin() + kDigestOffset, metadata.end(), digest.begin());
  *text += "plug-in " + FileName(pluginPath) + " (" + pluginPath + ")\n";
  *text += "  " + DescribeMetadata(metadata) + "\n";
  // The loader refuses metadata whose digest does not match.
  *text += "  metadata " + std::to_string(metadata.size()) + " bytes, MD5 digest " +
           framework::Md5::Hex(digest) + " of bytes 0.." + std::to_string(kDigestOffset - 1) +
           ": checked, it matches\n";
  return true;
}

}  // namespace app
