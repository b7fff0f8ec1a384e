// Loads a plug-in library by path, checks its metadata and calls its entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin_metadata.h"
#include "host/host_object.h"

namespace framework {

class Host;

// The plug-in entry: (root, reason, result word) -> 1 or 0.
using PluginEntryFunction = int32_t (*)(HostObject* root, uint32_t reason, uint32_t* result);

// The expected metadata's size (its layout: framework/plugin_metadata.h).
inline constexpr size_t kMetadataSize = metadata::kSize;

class LoadedPlugin {
 public:
  // Closes the tasks made from the interfaces the library registered and
  // forgets those interfaces, calls the entry with reason 101 and closes the
  // library. REQUIRES: the host given to Load is still alive.
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  // Unload leaves the library mapped (until the process exits): for a host
  // that ends while a thread of the plug-in may still be returning into its
  // code (a worker it keeps, a thread a slow stop left behind). The entry is
  // still called with reason 101.
  void KeepMappedAfterUnload() { keepMapped_ = true; }

  const std::vector<uint8_t>& Metadata() const { return metadata_; }
  // The entry's result word at reason 100.
  uint32_t RegistrationResult() const { return registrationResult_; }
  PluginEntryFunction Entry() const { return entry_; }

 private:
  friend class PluginLoader;
  LoadedPlugin() = default;
  // Forgets the interfaces the library registered (closing their tasks),
  // calls the entry with reason 101 and closes the library.
  void Unload();

  Host* host_ = nullptr;                                   // must outlive this object
  std::vector<std::pair<uint32_t, uint32_t>> interfaces_;  // registered at load
  void* library_ = nullptr;
  PluginEntryFunction entry_ = nullptr;
  HostObject* root_ = nullptr;
  std::vector<uint8_t> metadata_;
  uint32_t registrationResult_ = 0;
  bool keepMapped_ = false;
};

class PluginLoader {
 public:
  // Opens the library at `path`, reads and checks its metadata (magic,
  // plug-in id, interface id, digest), calls the entry with reason 100 and
  // the host's root. On failure answers null and a one-line reason in
  // *error that names what is wrong.
  static std::unique_ptr<LoadedPlugin> Load(const std::string& path, Host& host,
                                            std::string* error);

  // Checks 118 metadata bytes; empty string when they are right.
  static std::string CheckMetadata(const std::vector<uint8_t>& metadata);
};

}  // namespace framework
