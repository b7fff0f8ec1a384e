/*
 * Exercises what a Host provides to its objects: properties, parent and child lifetime, the shared
 * heap, custom property ids, exports and serial descriptors. Each test works on a fresh Host,
 * calls it through the host:: functions and uses the host's live counts to see whether objects and
 * blocks were given back. The descriptor tests run InitFields on raw storage first, then put heap
 * strings into the record and let ReleaseFields free them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "framework/host.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "tests/support/io_util.h"

namespace {

using testing_support::ScopedObject;

class ObjectsTest : public ::testing::Test {
 protected:
  framework::Host host_;
};

TEST_F(ObjectsTest, DwordAndBoolPropertiesPerObject) {
  ScopedObject a(host_.NewObject(nullptr, 1));
  ScopedObject b(host_.NewObject(nullptr, 2));
  EXPECT_EQ(host::GetDwordProperty(a, 0x1234), 0u);  // never set
  EXPECT_EQ(host::SetDwordProperty(a, 0x1234, 99), ERR_OK);
  // Same property id as on the other object, but the values are kept apart; the 5 is stored as 1.
  EXPECT_EQ(host::SetBoolProperty(b, 0x1234, 5), ERR_OK);
  EXPECT_EQ(host::GetDwordProperty(a, 0x1234), 99u);
  EXPECT_EQ(host::GetDwordProperty(b, 0x1234), 1u);  // a bool reads as 0 or 1
  EXPECT_EQ(host::SetBoolProperty(b, 0x1234, 0), ERR_OK);
  EXPECT_EQ(host::GetDwordProperty(b, 0x1234), 0u);
}

TEST_F(ObjectsTest, PluginIdIsTheHostsToGive) {
  ScopedObject a(host_.NewObject(nullptr, PID_TRAFFIC_MONITOR));
  EXPECT_EQ(host::GetDwordProperty(a, PROP_PLUGIN_ID), PID_TRAFFIC_MONITOR);
  // The refusal must also leave the old id in place, which the next line checks.
  EXPECT_EQ(host::SetDwordProperty(a, PROP_PLUGIN_ID, 1), ERR_NOT_SUPPORTED);
  EXPECT_EQ(host::GetDwordProperty(a, PROP_PLUGIN_ID), PID_TRAFFIC_MONITOR);
  ScopedObject io(host_.NewTempIo());
  EXPECT_EQ(host::GetDwordProperty(io, PROP_PLUGIN_ID), PID_TEMP_IO);
}

TEST_F(ObjectsTest, LivenessAndClosingClosesChildren) {
  // A baseline, so the test does not depend on how many objects the host counts at the start.
  const size_t before = host_.LiveObjectCount();
  HostObject* parent = host_.NewObject(nullptr, 0);
  HostObject* child = host_.NewObject(parent, 0);
  HostObject* grandchild = nullptr;
  // The stream becomes a child of the object it is created through, so closing parent has to reach
  // two levels down.
  ASSERT_EQ(host::CreateTempIo(child, &grandchild), ERR_OK);
  EXPECT_EQ(host_.LiveObjectCount(), before + 3);
  EXPECT_EQ(host::CheckObject(host_.Root(), grandchild), ERR_OK);
  host::CloseObject(parent);
  EXPECT_EQ(host_.LiveObjectCount(), before);
  for (HostObject* gone : {parent, child, grandchild}) {
    // The pointers are stale here; CheckObject has to report a negative code for them, as it does
    // for null.
    EXPECT_LT(host::CheckObject(host_.Root(), gone), 0);
  }
  EXPECT_LT(host::CheckObject(host_.Root(), nullptr), 0);
}

TEST_F(ObjectsTest, RootAndTaskManagerCannotBeClosed) {
  EXPECT_EQ(host::CloseObject(host_.Root()), ERR_NOT_SUPPORTED);
  EXPECT_EQ(host::CloseObject(host_.TaskManager()), ERR_NOT_SUPPORTED);
  // The refused close has left the task manager alive.
  EXPECT_EQ(host::CheckObject(host_.Root(), host_.TaskManager()), ERR_OK);
}

TEST_F(ObjectsTest, HostClosesWhatIsLeftOpen) {
  // A host of its own, so that its destruction happens inside the test, with a stream, a lock and
  // nested objects still open.
  auto host = std::make_unique<framework::Host>();
  HostObject* io = host->NewTempIo();
  testing_support::WriteAll(io, "left open");
  host->NewSessionLock();
  host->NewObject(host->NewObject(nullptr, 0), 0);
  host.reset();  // the leak checkers of the sanitizer builds see the rest
}

// --- heap ------------------------------------------------------------------

TEST_F(ObjectsTest, HeapGrowsKeepingContentAndFrees) {
  void* block = nullptr;
  ASSERT_EQ(host::HeapRealloc(host_.Root(), &block, nullptr, 8), ERR_OK);
  ASSERT_NE(block, nullptr);
  // Seven letters and the terminator fill the eight bytes exactly.
  std::memcpy(block, "abcdefg", 8);
  EXPECT_EQ(host_.LiveHeapBlockCount(), 1u);
  void* grown = nullptr;
  // Any object's system interface reaches the same heap.
  HostObject* io = host_.NewTempIo();
  // The old block goes in as the third argument and the result comes back through the second. From
  // here on grown replaces block, which is why the live count stays at 1.
  ASSERT_EQ(host::HeapRealloc(io, &grown, block, 4096), ERR_OK);
  EXPECT_STREQ(static_cast<const char*>(grown), "abcdefg");
  EXPECT_EQ(host_.LiveHeapBlockCount(), 1u);
  EXPECT_EQ(host::HeapFree(host_.Root(), grown), ERR_OK);
  EXPECT_EQ(host_.LiveHeapBlockCount(), 0u);
  host::CloseObject(io);
}

TEST_F(ObjectsTest, HeapRefusesForeignPointersAndFreesOnZeroSize) {
  int notHeap = 0;
  // Not a block of this heap, so both freeing and resizing it must be refused.
  void* out = &notHeap;
  EXPECT_EQ(host::HeapFree(host_.Root(), &notHeap), ERR_BAD_POINTER);
  EXPECT_EQ(host::HeapRealloc(host_.Root(), &out, &notHeap, 16), ERR_BAD_POINTER);
  EXPECT_EQ(host::HeapFree(host_.Root(), nullptr), ERR_OK);
  // With no place to put the result, the call is refused before a block can be lost.
  EXPECT_EQ(host::HeapRealloc(host_.Root(), nullptr, nullptr, 16), ERR_BAD_POINTER);

  void* block = nullptr;
  ASSERT_EQ(host::HeapRealloc(host_.Root(), &block, nullptr, 16), ERR_OK);
  // Starts as the old pointer, so the null expected below must have been written by the call.
  void* after = block;
  EXPECT_EQ(host::HeapRealloc(host_.Root(), &after, block, 0), ERR_OK);
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(host_.LiveHeapBlockCount(), 0u);
  // A freed block is no longer the heap's.
  EXPECT_EQ(host::HeapFree(host_.Root(), block), ERR_BAD_POINTER);
}

// --- custom properties and exports -----------------------------------------

TEST_F(ObjectsTest, CustomPropertiesGetOneIdPerName) {
  uint32_t incoming = 0, osPid = 0, again = 0;
  ASSERT_EQ(host::RegisterCustomProperty(host_.Root(), &incoming, "MESSAGE_IS_INCOMING", 0x8600000),
            ERR_OK);
  ASSERT_EQ(host::RegisterCustomProperty(host_.Root(), &osPid, "MAILMESSAGE_OS_PID", 0x8400000),
            ERR_OK);
  ASSERT_EQ(host::RegisterCustomProperty(host_.Root(), &again, "MESSAGE_IS_INCOMING", 0x8600000),
            ERR_OK);
  // Zero is kept for "no such property", which is what CustomPropertyId answers for an
  // unregistered name below.
  EXPECT_NE(incoming, 0u);
  EXPECT_NE(incoming, osPid);
  EXPECT_NE(incoming, PROP_PLUGIN_ID);
  EXPECT_EQ(again, incoming);
  EXPECT_EQ(host_.CustomPropertyId("MAILMESSAGE_OS_PID"), osPid);
  EXPECT_EQ(host_.CustomPropertyId("MAILER_PID"), 0u);
  // Three registrations but two names, so two entries, with the first registered at index 0.
  ASSERT_EQ(host_.CustomProperties().size(), 2u);
  EXPECT_EQ(host_.CustomProperties()[0].typeWord, 0x8600000u);

  uint32_t id = 0;
  // A missing or empty name is a bad parameter, while a missing place for the id is a bad pointer.
  EXPECT_EQ(host::RegisterCustomProperty(host_.Root(), &id, nullptr, 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(host::RegisterCustomProperty(host_.Root(), &id, "", 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(host::RegisterCustomProperty(host_.Root(), nullptr, "X", 0), ERR_BAD_POINTER);
}

TEST_F(ObjectsTest, ResolvesTheTraceExportOnly) {
  HostFunction function = nullptr;
  ASSERT_EQ(host::ResolveExport(host_.Root(), &function, EXPORT_TRACE), ERR_OK);
  EXPECT_NE(function, nullptr);
  // Starts non-null to show that a failed lookup clears the result.
  HostFunction other = reinterpret_cast<HostFunction>(&host::CloseObject);
  EXPECT_EQ(host::ResolveExport(host_.Root(), &other, 0x12345678), ERR_NOT_FOUND);
  EXPECT_EQ(other, nullptr);
}

// --- serial descriptors ----------------------------------------------------

// Storage for a record the descriptor fills field by field (as Reset uses it).
template <typename Record>
struct RawRecord {
  // The non-zero fill makes a default that InitFields forgot to write visible; in zeroed memory it
  // would pass unnoticed.
  RawRecord() { std::memset(bytes, 0xab, sizeof(bytes)); }
  Record* get() { return reinterpret_cast<Record*>(bytes); }
  // Aligned like the record itself, since get() hands these bytes out as one.
  alignas(Record) unsigned char bytes[sizeof(Record)];
};

// Makes a two-byte-per-character string in the host heap, to be freed by the descriptor of the
// record it is put into. Meant for plain ASCII, as each char is simply widened. For "one", n is 3,
// the block takes 8 bytes with its terminator, and length and capacity are both 3.
HostString HeapString(HostObject* root, const char* text) {
  HostString s{nullptr, 0, 0};
  const uint32_t n = static_cast<uint32_t>(std::strlen(text));
  void* storage = nullptr;
  EXPECT_EQ(host::HeapRealloc(root, &storage, nullptr, 2 * n + 2), ERR_OK);
  s.characters = static_cast<uint16_t*>(storage);
  // Runs up to and including n, so the terminator is copied too.
  for (uint32_t i = 0; i <= n; ++i) s.characters[i] = static_cast<uint16_t>(text[i]);
  s.length = s.capacity = n;
  return s;
}

TEST_F(ObjectsTest, ProcessMessageDescriptorSetsDefaultsAndReleasesStrings) {
  const HostSerialDescriptor* descriptor = nullptr;
  ASSERT_EQ(host::FindSerialDescriptor(host_.Root(), &descriptor, SER_PROCESS_MSG), ERR_OK);
  ASSERT_NE(descriptor, nullptr);
  RawRecord<TrafficProtocoller::process_msg_t> raw;
  auto* record = raw.get();
  // A marker that is compared but never followed; it shows whether InitFields touches the field.
  const auto* ops = reinterpret_cast<const cSerializableOps*>(0x1234);
  record->ops = ops;
  ASSERT_EQ(descriptor->InitFields(record, 0), ERR_OK);
  EXPECT_EQ(record->ops, ops);  // left as it is
  EXPECT_EQ(record->baseTag, 1u);
  EXPECT_EQ(record->formatTag, 3u);
  EXPECT_EQ(record->handlerContext, nullptr);
  EXPECT_EQ(record->sessionLock, nullptr);
  EXPECT_EQ(record->formatLevel, 0u);
  EXPECT_EQ(record->text1.characters, nullptr);
  EXPECT_EQ(record->text2.length, 0u);
  EXPECT_EQ(record->text3.capacity, 0u);
  EXPECT_EQ(record->clientProcessId, 0u);
  EXPECT_EQ(record->value7, 0u);
  EXPECT_EQ(record->direction, 0);
  EXPECT_EQ(record->status, 0u);
  EXPECT_EQ(record->data, nullptr);

  record->text1 = HeapString(host_.Root(), "one");
  // text2 stays empty, so the release also has to cope with a string that has no block.
  record->text3 = HeapString(host_.Root(), "three");
  EXPECT_EQ(host_.LiveHeapBlockCount(), 2u);
  descriptor->ReleaseFields(record);
  EXPECT_EQ(host_.LiveHeapBlockCount(), 0u);
  // Released strings are reset as well, so the record does not keep pointers to freed blocks.
  EXPECT_EQ(record->text1.characters, nullptr);
  EXPECT_EQ(record->text3.length, 0u);
}

TEST_F(ObjectsTest, MailCheckParamsDescriptorSetsDefaultsAndReleasesText) {
  const HostSerialDescriptor* descriptor = nullptr;
  ASSERT_EQ(host::FindSerialDescriptor(host_.Root(), &descriptor, SER_MC_PROCESS_PARAMS), ERR_OK);
  RawRecord<TrafficProtocoller::cMCProcessParams> raw;
  auto* record = raw.get();
  ASSERT_EQ(descriptor->InitFields(record, 0), ERR_OK);
  EXPECT_EQ(record->baseTag, 1u);
  // The one default here that is neither a tag nor zero or null.
  EXPECT_EQ(record->value1, -1);
  EXPECT_EQ(record->value2, 0u);
  EXPECT_EQ(record->text.characters, nullptr);
  EXPECT_EQ(record->value3, 0u);
  record->text = HeapString(host_.Root(), "checked");
  descriptor->ReleaseFields(record);
  EXPECT_EQ(host_.LiveHeapBlockCount(), 0u);
  EXPECT_EQ(record->text.characters, nullptr);
}

TEST_F(ObjectsTest, UnknownSerialIdHasNoDescriptor) {
  // A non-null start value, never followed, which the failed lookup has to replace with null.
  const HostSerialDescriptor* descriptor = reinterpret_cast<const HostSerialDescriptor*>(1);
  EXPECT_EQ(host::FindSerialDescriptor(host_.Root(), &descriptor, 0x12345678), ERR_NOT_FOUND);
  EXPECT_EQ(descriptor, nullptr);
}

}  // namespace
