// The built plug-in library, loaded through the host's loader: what it
// registered, what its metadata says, and a task made from its tables.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/host.h"
#include "framework/md5.h"
#include "framework/plugin_loader.h"
#include "task/pop3_protocoller.h"

using namespace pop3;  // the plug-in under test

namespace {

using framework::HostOp;

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer. SetUp then refuses unset and empty alike.
std::string PluginPath() {
  const char* const path = std::getenv("POP3_PLUGIN_PATH");
  return path != nullptr ? path : "";
}

// Puts the word together from single bytes, lowest first, so neither alignment nor the machine's
// byte order matters: 59 9c 00 00 gives 0x9c59, which is 40025. Each byte is widened before its
// shift, since a promoted int could overflow at 24 bits. There is no range check, so offset + 3
// must lie inside the vector.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

class LoadedPluginTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test tries to load an empty path.
  void SetUp() override { ASSERT_FALSE(PluginPath().empty()) << "POP3_PLUGIN_PATH is not set"; }

  // For tests that expect a successful load. Those that plan a fault call the loader themselves,
  // because a null result is a failure here.
  void Load() {
    std::string error;
    plugin_ = framework::PluginLoader::Load(PluginPath(), host_, &error);
    ASSERT_NE(plugin_, nullptr) << error;
  }

  framework::Host host_;
  // Declared after host_ and so destroyed before it: dropping the plug-in takes its registration
  // out of the host, which must still exist then.
  std::unique_ptr<framework::LoadedPlugin> plugin_;
};

TEST_F(LoadedPluginTest, RegistersTheTaskInterface) {
  Load();
  EXPECT_TRUE(HostSucceeded(static_cast<HostError>(plugin_->RegistrationResult())));
  const framework::InterfaceRegistration* const r =
      host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->interfaceId, IID_TASK);
  EXPECT_EQ(r->pluginId, PID_POP3_PROTOCOLLER);
  EXPECT_EQ(r->subtype, 0u);
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->instanceSize, 88u);
  EXPECT_EQ(r->flags, 16u);

  ASSERT_EQ(r->internalTable.size(), 12u);
  for (size_t i = 0; i < r->internalTable.size(); ++i) {
    // Positions 1, 3, 5 and 10 must be filled and the other eight null. Comparing the two
    // conditions catches a missing entry as well as an unexpected one.
    const bool used = i == 1 || i == 3 || i == 5 || i == 10;
    EXPECT_EQ(r->internalTable[i] != nullptr, used) << "internal position " << i;
  }
  ASSERT_EQ(r->externalTable.size(), 5u);
  for (size_t i = 0; i < r->externalTable.size(); ++i) {
    EXPECT_NE(r->externalTable[i], nullptr) << "external position " << i;
  }

  // The value word is used differently in each entry: the number itself in the first, the address
  // of a text in the second and an offset into the task instance in the third.
  ASSERT_EQ(r->propertyTable.size(), 3u);
  const HostPropertyTableEntry& constant = r->propertyTable[0];
  EXPECT_EQ(constant.propertyId, 0x21a00082u);
  EXPECT_EQ(constant.value, 1u);
  EXPECT_EQ(constant.size, 4u);
  EXPECT_EQ(constant.flags, 4u);
  const HostPropertyTableEntry& text = r->propertyTable[1];
  EXPECT_EQ(text.propertyId, 0x20900083u);
  ASSERT_NE(text.value, 0u);
  EXPECT_EQ(text.size, 2u);
  // Two bytes take in the digit and its terminating zero, which is also what the entry's size of 2
  // covers.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(text.value), "1", 2), 0);
  EXPECT_EQ(text.flags, 12u);
  const HostPropertyTableEntry& manager = r->propertyTable[2];
  EXPECT_EQ(manager.propertyId, 0x23201002u);
  EXPECT_EQ(manager.value, kTaskManagerOffset);
  // The line above ties the entry to the constant, and this one pins the constant to a number, so
  // a layout change that moves both together still fails.
  EXPECT_EQ(manager.value, sizeof(void*) == 4 ? 4u : 8u);
  EXPECT_EQ(manager.size, sizeof(HostObject*));
  EXPECT_EQ(manager.flags, 51u);
  for (const HostPropertyTableEntry& entry : r->propertyTable) {
    EXPECT_EQ(entry.reserved1, 0u);
    EXPECT_EQ(entry.reserved2, 0u);
  }
}

TEST_F(LoadedPluginTest, RegistersTheCustomProperties) {
  Load();
  const std::vector<framework::CustomProperty> properties = host_.CustomProperties();
  ASSERT_EQ(properties.size(), 4u);
  EXPECT_EQ(properties[0].name, "MESSAGE_IS_INCOMING");
  EXPECT_EQ(properties[0].typeWord, 0x8600000u);
  EXPECT_EQ(properties[1].name, "MAILMESSAGE_OS_PID");
  EXPECT_EQ(properties[1].typeWord, 0x8400000u);
  EXPECT_EQ(properties[2].name, "MAILER_PID");
  EXPECT_EQ(properties[2].typeWord, 0x8400000u);
  EXPECT_EQ(properties[3].name, "POP3_ANSWER");
  EXPECT_EQ(properties[3].typeWord, 0x8400000u);
  for (const framework::CustomProperty& property : properties) {
    EXPECT_NE(property.id, 0u) << property.name;
  }
}

// A host that ends while a plug-in thread may still return into the
// library keeps it mapped; the library registers again in that mapping.
TEST_F(LoadedPluginTest, AMappingKeptAfterUnloadLoadsAgain) {
  Load();
  // Has to come before the reset, which is the step that unloads the library.
  plugin_->KeepMappedAfterUnload();
  plugin_.reset();
  EXPECT_EQ(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
#ifndef _WIN32
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still mapped. That handle
  // counts as one more reference, so it is closed again.
  void* const still = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "the library was unmapped";
  if (still != nullptr) {
    dlclose(still);
  }
#endif
  // The mapping is reused, so the library's static data still holds what the first round left
  // there, and registering has to work from that state.
  Load();
  EXPECT_TRUE(HostSucceeded(static_cast<HostError>(plugin_->RegistrationResult())));
  EXPECT_NE(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
}

TEST_F(LoadedPluginTest, MetadataDescribesThePluginAndEndsWithItsDigest) {
  Load();
  const std::vector<uint8_t>& m = plugin_->Metadata();
  // 16 bytes of name, 21 words of 4 bytes, 2 bytes of text and a 16-byte digest: 16 + 84 + 2 + 16
  // = 118. The fixed offsets below rely on this size.
  ASSERT_EQ(m.size(), 118u);
  // Compared as memory, since a string comparison would end at the zero after the first word.
  EXPECT_EQ(std::memcmp(m.data(), "Vorlix\0metadata\0", 16), 0);
  struct Word {
    size_t offset;
    uint32_t value;
  };
  // The offsets run from 16 to 96 in steps of four, leaving no gap between name and text. From 80
  // on they repeat the first two registered properties: id, size and value of the number, then id
  // and size of the text, whose bytes follow at 100.
  const Word words[] = {
      {16, 20}, {20, 1},          {24, 0},     {28, 0},          {32, 40025},      {36, 0xfffffff4},
      {40, 36}, {44, 2},          {48, 40025}, {52, 0},          {56, 1},          {60, 88},
      {64, 0},  {68, 0},          {72, 23},    {76, 0xfffffff4}, {80, 0x21a00082}, {84, 4},
      {88, 1},  {92, 0x20900083}, {96, 2},
  };
  for (const Word& word : words) {
    EXPECT_EQ(WordAt(m, word.offset), word.value) << "offset " << word.offset;
  }
  EXPECT_EQ(m[100], '1');
  EXPECT_EQ(m[101], 0);
  // The digest covers the 102 bytes before it and not itself, so changing any of them means a new
  // digest.
  const framework::Md5::Digest digest = framework::Md5::Of(m.data(), 102);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 102, m.end()),
            std::vector<uint8_t>(digest.begin(), digest.end()));

  // The same values the library registered.
  const framework::InterfaceRegistration* const r =
      host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(WordAt(m, 52), r->subtype);
  EXPECT_EQ(WordAt(m, 56), r->version);
  EXPECT_EQ(WordAt(m, 60), r->instanceSize);
}

TEST_F(LoadedPluginTest, AFailedInterfaceRegistrationIsReported) {
  // Planned before the load, because the library registers while it is being loaded.
  host_.Faults().FailNth(HostOp::kRegisterInterface, 1, ERR_INTERNAL);
  std::string error;
  plugin_ = framework::PluginLoader::Load(PluginPath(), host_, &error);
  // The entry answers 0, so the loader refuses the library and names the
  // code the entry left in its result word.
  EXPECT_EQ(plugin_, nullptr);
  EXPECT_NE(error.find(framework::TraceSink::ErrorName(ERR_INTERNAL)), std::string::npos) << error;
  EXPECT_EQ(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
  // A failed step leaves earlier properties in place, as the next test shows, so an empty list
  // means that registration ended before the first of them.
  EXPECT_TRUE(host_.CustomProperties().empty());
  std::vector<framework::TraceLine> lines = host_.Trace().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 200u);
  EXPECT_EQ(lines[0].text,
            "Task(IID_TASK) registered [" + framework::TraceSink::ErrorName(ERR_INTERNAL) + "]");
  EXPECT_EQ(lines[1].level, 300u);
  EXPECT_EQ(lines[1].text, "cannot register \"Task\" interface");
}

TEST_F(LoadedPluginTest, AFailedSecondPropertyKeepsTheFirst) {
  host_.Faults().FailNth(HostOp::kRegisterCustomProperty, 2, ERR_NO_MEMORY);
  std::string error;
  plugin_ = framework::PluginLoader::Load(PluginPath(), host_, &error);
  // The entry answers 0, so the loader refuses the library and names the
  // code the entry left in its result word.
  EXPECT_EQ(plugin_, nullptr);
  EXPECT_NE(error.find(framework::TraceSink::ErrorName(ERR_NO_MEMORY)), std::string::npos) << error;
  const std::vector<framework::CustomProperty> properties = host_.CustomProperties();
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0].name, "MESSAGE_IS_INCOMING");
  EXPECT_EQ(host_.CustomPropertyId("MAILMESSAGE_OS_PID"), 0u);
  EXPECT_EQ(host_.CustomPropertyId("MAILER_PID"), 0u);
  EXPECT_EQ(host_.CustomPropertyId("POP3_ANSWER"), 0u);
}

TEST_F(LoadedPluginTest, TheEntryAnswersOtherReasonsWithOne) {
  Load();
  for (uint32_t reason : {0u, 1u, 2u, 3u}) {
    // Preset to a pattern so that any write shows. With zero, a stored zero would go unnoticed.
    uint32_t result = 0x5a5a5a5a;
    EXPECT_EQ(plugin_->Entry()(host_.Root(), reason, &result), 1) << reason;
    EXPECT_EQ(result, 0x5a5a5a5au);
  }
}

TEST_F(LoadedPluginTest, ATaskFromTheRegisteredTablesRuns) {
  Load();
  HostObject* const monitor = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  // In place before the task is made and run, so a lookup of that name on the way finds an object.
  host_.RegisterService("TrafficMonitor", monitor);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, PID_POP3_PROTOCOLLER, &task), ERR_OK);
  // Position 2 is one of those left null in the internal table, while position 3, used next, is
  // filled.
  EXPECT_EQ(host_.CallTaskMethod(task, 2, 0), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(host_.CallTaskMethod(task, 3, TASK_REQUEST_RUN), ERR_OK);
  uint32_t state = 0;
  // Copied out as bytes from just behind the task header, so the test needs no type for the
  // instance.
  std::memcpy(&state, reinterpret_cast<const unsigned char*>(task) + kTaskHeaderSize,
              sizeof(state));
  EXPECT_EQ(state, TASK_STATE_RUNNING);
  EXPECT_EQ(host_.CallTaskMethod(task, 3, TASK_REQUEST_STOP), ERR_OK);
  host::CloseObject(task);
}

}  // namespace
