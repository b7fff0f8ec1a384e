/*
 * Checks that the loader accepts a well-formed metadata block, refuses damaged copies with an
 * error that names the damage, and refuses libraries it cannot use. One builder makes the good
 * block; each broken case starts from a fresh copy, changes one thing and, unless size or digest
 * is the point, seals the block again. The loading tests run the loader against a live host and
 * read the error text.
 */
#include "framework/plugin_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/host.h"
#include "framework/md5.h"

namespace {

// Stores the value little-endian whatever the machine's byte order: 40025 is 0x9c59 and becomes 59
// 9c 00 00. The caller keeps offset + 4 within the vector.
void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The digest covers bytes 0 to 101 and fills the 16 bytes from 102 on, so the block must hold 118
// bytes and payload changes have to come before this call.
void Seal(std::vector<uint8_t>& bytes) {
  const framework::Md5::Digest digest = framework::Md5::Of(bytes.data(), 102);
  std::memcpy(bytes.data() + 102, digest.data(), digest.size());
}

// The metadata block as the plug-in carries it.
std::vector<uint8_t> GoodMetadata() {
  std::vector<uint8_t> bytes(framework::kMetadataSize, 0);
  // Two NUL-terminated names fill bytes 0 to 15. The magic and section cases below damage their
  // first and last bytes: 0 and 6, then 7 and 15.
  std::memcpy(bytes.data(), "Vorlix\0metadata\0", 16);
  const std::pair<size_t, uint32_t> words[] = {
      {16, 20},          {20, 1},           {24, 0}, {28, 0},     {32, 40025},
      {36, 0xfffffff4u}, {40, 36},          {44, 2}, {48, 40025}, {52, 0},
      {56, 1},           {60, 88},          {64, 0}, {68, 0},     {72, 23},
      {76, 0xfffffff4u}, {80, 0x21a00082u}, {84, 4}, {88, 1},     {92, 0x20900083u},
      {96, 2},
  };
  for (const auto& [offset, value] : words) PutWord(bytes, offset, value);
  bytes[100] = '1';
  bytes[101] = 0;
  Seal(bytes);
  return bytes;
}

TEST(CheckMetadataTest, GoodBlockPasses) {
  EXPECT_EQ(framework::PluginLoader::CheckMetadata(GoodMetadata()), "");
}

struct BrokenCase {
  const char* name;
  // Edits the block in place. Sealing after the edit keeps the digest right, so the error has to
  // come from the check the case aims at.
  std::function<void(std::vector<uint8_t>&)> breakIt;
  const char* mentions;  // the error must name what is wrong
};

TEST(CheckMetadataTest, BrokenBlocksAreRefusedWithAReason) {
  const BrokenCase cases[] = {
      {"tooShort", [](auto& b) { b.resize(117); }, "117 bytes"},
      {"tooLong", [](auto& b) { b.push_back(0); }, "119 bytes"},
      {"empty", [](auto& b) { b.clear(); }, "0 bytes"},
      {"magic",
       [](auto& b) {
         b[0] = 'v';
         Seal(b);
       },
       "magic"},
      {"magicTerminator",
       [](auto& b) {
         b[6] = ' ';
         Seal(b);
       },
       "magic"},
      {"section",
       [](auto& b) {
         b[7] = 'M';
         Seal(b);
       },
       "section"},
      {"sectionTerminator",
       [](auto& b) {
         b[15] = 'x';
         Seal(b);
       },
       "section"},
      {"pluginId",
       [](auto& b) {
         PutWord(b, 32, 40024);
         Seal(b);
       },
       "offset 32"},
      {"interfacePluginId",
       [](auto& b) {
         PutWord(b, 48, 40012);
         Seal(b);
       },
       "offset 48"},
      {"interfaceId",
       [](auto& b) {
         PutWord(b, 72, 10);
         Seal(b);
       },
       "offset 72"},
      {"digestByte", [](auto& b) { b[117] ^= 1; }, "digest"},
      {"payloadWithoutNewDigest", [](auto& b) { b[60] = 89; }, "digest"},
  };
  for (const BrokenCase& c : cases) {
    std::vector<uint8_t> bytes = GoodMetadata();
    c.breakIt(bytes);
    const std::string error = framework::PluginLoader::CheckMetadata(bytes);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
  }
}

TEST(PluginLoaderTest, MissingFileIsNamed) {
  framework::Host host;
  std::string error;
  const std::string path = "/nonexistent/folder/libnothing.so";
  EXPECT_EQ(framework::PluginLoader::Load(path, host, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_EQ(host.Interfaces().size(), 0u);
}

#ifndef _WIN32
// A real library that is no plug-in: the C library itself.
TEST(PluginLoaderTest, LibraryWithoutEntryIsRefused) {
  framework::Host host;
  std::string error;
  // The bare name is left to the system's library search, so opening succeeds and the lookup of
  // the entry symbol is the step that fails.
  EXPECT_EQ(framework::PluginLoader::Load("libc.so.6", host, &error), nullptr);
  EXPECT_NE(error.find("PluginEntry"), std::string::npos) << error;
}
#endif

}  // namespace
