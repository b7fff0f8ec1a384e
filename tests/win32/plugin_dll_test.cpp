// The built plug-in DLL as Windows sees it: a 32-bit image whose only export
// is PluginEntry, whose resource directory holds exactly the metadata
// resource, and whose DllMain lets it load, serve threads and unload.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/host.h"
#include "framework/md5.h"
#include "framework/plugin_loader.h"

namespace {

constexpr size_t kMetadataSize = 118;
constexpr size_t kDigestedSize = 102;
// MD5 of the 102 bytes that the metadata layout fixes for this plug-in.
constexpr char kExpectedDigest[] = "5166278ef002721e338a428a8f253f47";

std::string PluginPath() {
  const char* const path = std::getenv("POP3_PLUGIN_PATH");
  return path != nullptr ? path : "";
}

// Owns a module handle; frees it when it goes.
class Module {
 public:
  explicit Module(HMODULE handle) : handle_(handle) {}
  ~Module() {
    if (handle_ != nullptr) ::FreeLibrary(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  HMODULE get() const { return handle_; }
  // Gives the handle up without freeing it.
  HMODULE release() {
    HMODULE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HMODULE handle_;
};

// A resource type or name from the directory: an integer id or a string.
struct ResourceId {
  bool isInteger = false;
  WORD integer = 0;
  std::wstring text;
};

ResourceId IdOf(LPCWSTR raw) {
  ResourceId id;
  if (IS_INTRESOURCE(raw)) {
    id.isInteger = true;
    id.integer = static_cast<WORD>(reinterpret_cast<uintptr_t>(raw));
  } else {
    id.text = raw;
  }
  return id;
}

std::string Describe(const ResourceId& id) {
  if (id.isInteger) return "#" + std::to_string(id.integer);
  return std::string(id.text.begin(), id.text.end());
}

BOOL CALLBACK CollectType(HMODULE, LPWSTR type, LONG_PTR param) {
  reinterpret_cast<std::vector<ResourceId>*>(param)->push_back(IdOf(type));
  return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  reinterpret_cast<std::vector<ResourceId>*>(param)->push_back(IdOf(name));
  return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

// Every resource in the module, as (type, name, language, bytes).
struct Resource {
  ResourceId type;
  ResourceId name;
  WORD language = 0;
  std::vector<uint8_t> bytes;
};

LPCWSTR RawOf(const ResourceId& id) {
  return id.isInteger ? MAKEINTRESOURCEW(id.integer) : id.text.c_str();
}

std::vector<Resource> EnumerateResources(HMODULE module) {
  std::vector<Resource> all;
  std::vector<ResourceId> types;
  ::EnumResourceTypesW(module, CollectType, reinterpret_cast<LONG_PTR>(&types));
  for (const ResourceId& type : types) {
    std::vector<ResourceId> names;
    ::EnumResourceNamesW(module, RawOf(type), CollectName, reinterpret_cast<LONG_PTR>(&names));
    for (const ResourceId& name : names) {
      std::vector<WORD> languages;
      ::EnumResourceLanguagesW(module, RawOf(type), RawOf(name), CollectLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
      for (WORD language : languages) {
        Resource resource{type, name, language, {}};
        HRSRC found = ::FindResourceExW(module, RawOf(type), RawOf(name), language);
        if (found != nullptr) {
          const DWORD size = ::SizeofResource(module, found);
          HGLOBAL loaded = ::LoadResource(module, found);
          const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
          if (data != nullptr) {
            const auto* begin = static_cast<const uint8_t*>(data);
            resource.bytes.assign(begin, begin + size);
          }
        }
        all.push_back(std::move(resource));
      }
    }
  }
  return all;
}

std::string HexOf(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

class PluginDllTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(PluginPath().empty()) << "POP3_PLUGIN_PATH is not set"; }
};

// Loaded to run (DllMain is called) and loaded only for its resources.
struct LoadCase {
  const char* name;
  DWORD flags;
};

class ResourceDirectoryTest : public PluginDllTest,
                              public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ResourceDirectoryTest, HoldsExactlyTheMetadataResource) {
  Module module(::LoadLibraryExA(PluginPath().c_str(), nullptr, GetParam().flags));
  ASSERT_NE(module.get(), nullptr) << "LoadLibraryEx failed with error " << ::GetLastError();

  const std::vector<Resource> resources = EnumerateResources(module.get());
  ASSERT_EQ(resources.size(), 1u);
  const Resource& only = resources[0];
  EXPECT_FALSE(only.type.isInteger) << "type " << Describe(only.type);
  EXPECT_EQ(only.type.text, L"DISCARDABLE");
  EXPECT_FALSE(only.name.isInteger) << "name " << Describe(only.name);
  EXPECT_EQ(only.name.text, L"RCDATA");
  ASSERT_EQ(only.bytes.size(), kMetadataSize);

  EXPECT_EQ(std::memcmp(only.bytes.data(), "Vorlix\0metadata\0", 16), 0);
  const framework::Md5::Digest digest = framework::Md5::Of(only.bytes.data(), kDigestedSize);
  EXPECT_EQ(HexOf(only.bytes.data() + kDigestedSize, kMetadataSize - kDigestedSize),
            framework::Md5::Hex(digest));
  EXPECT_EQ(framework::Md5::Hex(digest), kExpectedDigest);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, ResourceDirectoryTest,
    ::testing::Values(LoadCase{"ToRun", 0},
                      LoadCase{"AsResourceImage",
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE}),
    [](const ::testing::TestParamInfo<LoadCase>& c) { return std::string(c.param.name); });

TEST_F(PluginDllTest, TheLoaderReadsTheSameBytesAsTheResourceApi) {
  Module module(::LoadLibraryA(PluginPath().c_str()));
  ASSERT_NE(module.get(), nullptr);
  const std::vector<Resource> resources = EnumerateResources(module.get());
  ASSERT_EQ(resources.size(), 1u);

  framework::Host host;
  std::string error;
  std::unique_ptr<framework::LoadedPlugin> plugin =
      framework::PluginLoader::Load(PluginPath(), host, &error);
  ASSERT_NE(plugin, nullptr) << error;
  EXPECT_EQ(plugin->Metadata(), resources[0].bytes);
  EXPECT_EQ(framework::PluginLoader::CheckMetadata(plugin->Metadata()), "");
}

TEST_F(PluginDllTest, IsA32BitDllExportingOnlyItsEntry) {
  Module module(::LoadLibraryA(PluginPath().c_str()));
  ASSERT_NE(module.get(), nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(module.get());
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_NE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);
  ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);

  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(entry.VirtualAddress, 0u);
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  std::vector<std::string> exported;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    exported.emplace_back(reinterpret_cast<const char*>(base + names[i]));
  }
  EXPECT_EQ(exported, std::vector<std::string>{"PluginEntry"});
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
  EXPECT_NE(::GetProcAddress(module.get(), "PluginEntry"), nullptr);
  // On Windows the metadata is a resource, not exported data.
  EXPECT_EQ(::GetProcAddress(module.get(), "PluginMetadata"), nullptr);
}

TEST_F(PluginDllTest, LoadsServesThreadsAndUnloads) {
  // A DllMain answering anything but 1 at process attach makes the load fail.
  Module module(::LoadLibraryA(PluginPath().c_str()));
  ASSERT_NE(module.get(), nullptr) << "LoadLibrary failed with error " << ::GetLastError();
  // Thread attach and detach reach DllMain while the library is loaded.
  std::thread worker([] {});
  worker.join();
  EXPECT_NE(::FreeLibrary(module.release()), FALSE);
}

// The folder of this test program, where the build puts the fake plug-ins.
std::string OwnFolder() {
  char path[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// Libraries with the entry function whose metadata resource is missing or
// wrong; the loader refuses each and says why, and nothing is registered.
struct RefusalCase {
  const char* name;
  const char* library;   // in the test program's folder
  const char* mentions;  // the error must name what is wrong
};

class LoaderRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoaderRefusalTest, NamesWhatIsWrong) {
  const std::string path = OwnFolder() + GetParam().library;
  Module probe(::LoadLibraryA(path.c_str()));
  ASSERT_NE(probe.get(), nullptr) << path << " is missing (error " << ::GetLastError() << ")";
  ASSERT_NE(::GetProcAddress(probe.get(), "PluginEntry"), nullptr);

  framework::Host host;
  std::string error;
  EXPECT_EQ(framework::PluginLoader::Load(path, host, &error), nullptr);
  EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
  EXPECT_EQ(host.Interfaces().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LoaderRefusalTest,
    ::testing::Values(RefusalCase{"NoResource", "fake_no_resource.dll", "no metadata resource"},
                      // the right type under another name
                      RefusalCase{"OtherName", "fake_other_name.dll", "no metadata resource"},
                      RefusalCase{"ShortResource", "fake_short_resource.dll",
                                  "117 bytes, expected 118"},
                      RefusalCase{"BadDigest", "fake_bad_digest.dll", "digest mismatch"}),
    [](const ::testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.name); });

// A system library that is no plug-in.
TEST(PluginLoaderWindowsTest, LibraryWithoutEntryIsRefused) {
  framework::Host host;
  std::string error;
  EXPECT_EQ(framework::PluginLoader::Load("kernel32.dll", host, &error), nullptr);
  EXPECT_NE(error.find("PluginEntry"), std::string::npos) << error;
}

}  // namespace
