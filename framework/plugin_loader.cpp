#include "framework/plugin_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/host.h"
#include "framework/md5.h"
#include "framework/plugin_metadata.h"
#include "framework/trace_sink.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif
#endif

namespace framework {

namespace {

using metadata::kDigestOffset;
using metadata::kInterfaceIdOffset;
using metadata::kInterfacePluginIdOffset;
using metadata::kMagic;
using metadata::kPluginIdOffset;
using metadata::kSection;
using metadata::WordAt;

// Borrows Md5's formatting by copying into a digest: fewer than 16 bytes are padded with zeros,
// more are cut off.
std::string HexOf(const uint8_t* bytes, size_t size) {
  Md5::Digest digest{};
  std::memcpy(digest.data(), bytes, std::min(size, digest.size()));
  return Md5::Hex(digest);
}

// The platform's library handle.
#ifdef _WIN32
void* OpenLibrary(const std::string& path, std::string* why) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) {
    *why = "LoadLibrary failed with error " + std::to_string(::GetLastError());
  }
  return reinterpret_cast<void*>(module);
}

void CloseLibrary(void* library) { ::FreeLibrary(reinterpret_cast<HMODULE>(library)); }

PluginEntryFunction FindEntry(void* library) {
  return reinterpret_cast<PluginEntryFunction>(
      reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(library), "PluginEntry")));
}

// The resource of type "DISCARDABLE" named "RCDATA".
bool ReadMetadata(void* library, std::vector<uint8_t>* out, std::string* why) {
  HMODULE module = reinterpret_cast<HMODULE>(library);
  HRSRC resource = ::FindResourceA(module, "RCDATA", "DISCARDABLE");
  if (resource == nullptr) {
    *why = "no metadata resource (type \"DISCARDABLE\", name \"RCDATA\")";
    return false;
  }
  const DWORD size = ::SizeofResource(module, resource);
  HGLOBAL loaded = ::LoadResource(module, resource);
  // This memory belongs to the module, so the bytes are copied into *out, where they outlast the
  // library.
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (bytes == nullptr) {
    *why = "the metadata resource cannot be loaded";
    return false;
  }
  if (size != kMetadataSize) {
    *why = "metadata resource is " + std::to_string(size) + " bytes, expected " +
           std::to_string(kMetadataSize);
    return false;
  }
  const auto* begin = static_cast<const uint8_t*>(bytes);
  out->assign(begin, begin + size);
  return true;
}
#else
void* OpenLibrary(const std::string& path, std::string* why) {
  // RTLD_NOW makes unresolved functions fail here, with a reason to report, instead of at their
  // first call. RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries
  // loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may answer null, and a std::string must not be assigned from null.
    const char* error = dlerror();
    *why = error != nullptr ? error : "dlopen failed";
  }
  return library;
}

void CloseLibrary(void* library) { dlclose(library); }

PluginEntryFunction FindEntry(void* library) {
  return reinterpret_cast<PluginEntryFunction>(dlsym(library, "PluginEntry"));
}

// The exported data symbol PluginMetadata.
bool ReadMetadata(void* library, std::vector<uint8_t>* out, std::string* why) {
  const void* symbol = dlsym(library, "PluginMetadata");
  if (symbol == nullptr) {
    *why = "no exported symbol PluginMetadata";
    return false;
  }
#if defined(__GLIBC__)
  // Where the symbol table tells the object's size, hold it to 118 bytes
  // rather than read past a shorter one.
  Dl_info info;
  void* extra = nullptr;
  if (dladdr1(symbol, &info, &extra, RTLD_DL_SYMENT) != 0 && extra != nullptr) {
    const auto* entry = static_cast<const ElfW(Sym)*>(extra);
    // A size of 0 means that the symbol table states none; the symbol is then taken to have the
    // expected length.
    if (entry->st_size != 0 && entry->st_size != kMetadataSize) {
      *why = "PluginMetadata is " + std::to_string(entry->st_size) + " bytes, expected " +
             std::to_string(kMetadataSize);
      return false;
    }
  }
#endif
  const auto* begin = static_cast<const uint8_t*>(symbol);
  out->assign(begin, begin + kMetadataSize);
  return true;
}
#endif

}  // namespace

std::string PluginLoader::CheckMetadata(const std::vector<uint8_t>& metadata) {
  if (metadata.size() != kMetadataSize) {
    return "metadata is " + std::to_string(metadata.size()) + " bytes, expected " +
           std::to_string(kMetadataSize);
  }
  if (std::memcmp(metadata.data(), kMagic, sizeof(kMagic)) != 0) {
    return "bad metadata magic (expected \"Vorlix\" and a zero byte at offset 0)";
  }
  if (std::memcmp(metadata.data() + sizeof(kMagic), kSection, sizeof(kSection)) != 0) {
    return "bad metadata section name (expected \"metadata\" and a zero byte at offset 7)";
  }
  const struct {
    size_t offset;
    uint32_t expected;
    const char* what;
  } kWords[] = {
      {kPluginIdOffset, PID_POP3_PROTOCOLLER, "plug-in id"},
      {kInterfacePluginIdOffset, PID_POP3_PROTOCOLLER, "interface block plug-in id"},
      {kInterfaceIdOffset, IID_TASK, "interface id"},
  };
  for (const auto& word : kWords) {
    const uint32_t value = WordAt(metadata, word.offset);
    if (value != word.expected) {
      return std::string(word.what) + " at offset " + std::to_string(word.offset) + " is " +
             std::to_string(value) + ", expected " + std::to_string(word.expected);
    }
  }
  // The hashed range stops where the stored digest starts, so the digest does not cover itself.
  // The size test above keeps both ranges inside the vector.
  const Md5::Digest digest = Md5::Of(metadata.data(), kDigestOffset);
  if (std::memcmp(digest.data(), metadata.data() + kDigestOffset, digest.size()) != 0) {
    return "metadata digest mismatch: bytes 102..117 hold " +
           HexOf(metadata.data() + kDigestOffset, digest.size()) + ", MD5 of bytes 0..101 is " +
           Md5::Hex(digest);
  }
  return {};
}

std::unique_ptr<LoadedPlugin> PluginLoader::Load(const std::string& path, Host& host,
                                                 std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  why.clear();
  try {
    std::string reason;
    void* library = OpenLibrary(path, &reason);
    if (library == nullptr) {
      why = "cannot open plug-in " + path + ": " + reason;
      return nullptr;
    }
    std::unique_ptr<LoadedPlugin> plugin(new LoadedPlugin());
    plugin->library_ = library;
    plugin->host_ = &host;
    plugin->entry_ = FindEntry(library);
    if (plugin->entry_ == nullptr) {
      why = "plug-in " + path + " has no entry function PluginEntry";
      // The entry has not been called yet, so there is no registration to undo. Clearing library_
      // makes the destructor's Unload return at once; otherwise it would call the entry and close
      // the library a second time. The two failures below follow the same pattern.
      CloseLibrary(library);
      plugin->library_ = nullptr;
      return nullptr;
    }
    if (!ReadMetadata(library, &plugin->metadata_, &reason)) {
      why = "plug-in " + path + ": " + reason;
      CloseLibrary(library);
      plugin->library_ = nullptr;
      plugin->entry_ = nullptr;
      return nullptr;
    }
    reason = CheckMetadata(plugin->metadata_);
    if (!reason.empty()) {
      why = "plug-in " + path + ": " + reason;
      CloseLibrary(library);
      plugin->library_ = nullptr;
      plugin->entry_ = nullptr;
      return nullptr;
    }
    // The host does not report who registered what, so the plug-in's interfaces are found by
    // comparing the keys before and after the entry call. With {A} before and {A, B} after, B is
    // recorded; a key that was there before is not, even if the entry registered it again.
    const auto before = host.Interfaces();
    plugin->root_ = host.Root();
    uint32_t result = 0;
    const int32_t answer = plugin->entry_(plugin->root_, ENTRY_REASON_REGISTER, &result);
    plugin->registrationResult_ = result;
    // Gathered before the answer is looked at, so that a plug-in which registers something and
    // then refuses has that withdrawn too.
    for (const auto& key : host.Interfaces()) {
      if (std::find(before.begin(), before.end(), key) == before.end()) {
        plugin->interfaces_.push_back(key);
      }
    }
    if (answer == 0) {
      why = "plug-in " + path +
            " refused to register: " + TraceSink::ErrorName(static_cast<HostError>(result));
      return nullptr;  // the destructor forgets what it registered and unloads it
    }
    return plugin;
  } catch (...) {
    why = "out of memory while loading plug-in " + path;
    return nullptr;
  }
}

// The order matters: interfaces go first, since closing their tasks may run plug-in code, then the
// entry hears of the unregistration, and the library is closed last because both earlier steps
// need its code mapped. A null library_ marks an object that is already unloaded or was never
// fully loaded, which makes a repeated call harmless.
void LoadedPlugin::Unload() {
  if (library_ == nullptr) {
    return;
  }
  if (host_ != nullptr) {
    for (const auto& [interfaceId, pluginId] : interfaces_) {
      host_->ForgetInterface(interfaceId, pluginId);
    }
  }
  interfaces_.clear();
  if (entry_ != nullptr) {
    uint32_t result = 0;
    entry_(root_, ENTRY_REASON_UNREGISTER, &result);
  }
  if (!keepMapped_) {
    CloseLibrary(library_);
  }
  // Cleared even when the library stays mapped, so the entry is not told to unregister twice.
  library_ = nullptr;
  entry_ = nullptr;
}

LoadedPlugin::~LoadedPlugin() { Unload(); }

}  // namespace framework
