#include "app/version_info.h"

#include <algorithm>
#include <memory>

#include "framework/host.h"
#include "framework/md5.h"
#include "framework/plugin_loader.h"
#include "framework/plugin_metadata.h"

#ifndef POP3GUARD_VERSION
#error "POP3GUARD_VERSION is the project's version"
#endif

namespace app {
namespace {

using framework::metadata::kDigestOffset;
using framework::metadata::kInstanceSizeOffset;
using framework::metadata::kInterfaceIdOffset;
using framework::metadata::kPluginIdOffset;
using framework::metadata::kSubtypeOffset;
using framework::metadata::kVersionOffset;
using framework::metadata::WordAt;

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
