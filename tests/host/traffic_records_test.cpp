/*
 * Checks the two records the plug-in creates itself, process_msg_t and cMCProcessParams, mostly
 * through their table of operations: defaults, kind tests, Assign, CopyTo, Reset and destruction.
 * Hand-made foreign records serve as sources of other kinds. Helpers fill the session fields with
 * distinct values and compare them afterwards, which tells a full copy, a session-only copy and no
 * copy apart. Strings take their storage from the recording root of the fixture, so that leaks can
 * be counted and heap failures placed exactly.
 */
#include "host/traffic_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/host.h"
#include "host/plugin_root.h"
#include "tests/host/recording_root.h"

namespace {

using framework::HostOp;
using TrafficProtocoller::cMCProcessParams;
using TrafficProtocoller::process_msg_t;
using TrafficProtocoller::session_t;

// Borrows the text without copying it; it is meant for sources only and must not outlive the
// characters.
HostString View(std::u16string_view text) {
  return HostString{const_cast<uint16_t*>(reinterpret_cast<const uint16_t*>(text.data())),
                    static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size())};
}

std::u16string Text(const HostString& s) {
  if (s.characters == nullptr) {
    return {};
  }
  return std::u16string(reinterpret_cast<const char16_t*>(s.characters), s.length);
}

// Looks at the length alone, so a cleared string that kept its buffer counts as empty too.
bool IsEmpty(const HostString& s) { return s.length == 0; }

// A record of a kind the plug-in only receives: a session-based record
// (like a detect request) or a record of an unrelated kind.
struct ForeignRecord : session_t {
  static uint32_t SessionSerialId(const cSerializable*) { return SER_DETECT_REQUEST; }
  // Says yes to the session kind but not to SER_PROCESS_MSG, so a process message can take over
  // its session fields and nothing more.
  static int32_t SessionBasedOn(const cSerializable*, uint32_t id) {
    return id == SER_DETECT_REQUEST || id == SER_SESSION || id == SER_ANY ? 1 : 0;
  }
  static uint32_t OtherSerialId(const cSerializable*) { return 0x12345678u; }
  // Not based on a session, so neither of the plug-in's records has anything to take from it.
  static int32_t OtherBasedOn(const cSerializable*, uint32_t id) {
    return id == 0x12345678u || id == SER_ANY ? 1 : 0;
  }
  // Only the two kind questions are filled in. Code that reads such a source may call nothing else
  // through its table; a call to another slot would go through a null pointer.
  static constexpr cSerializableOps kSessionOps{SessionSerialId, SessionBasedOn, nullptr, nullptr,
                                                nullptr,         nullptr,        nullptr, nullptr,
                                                nullptr,         nullptr,        nullptr, nullptr};
  static constexpr cSerializableOps kOtherOps{OtherSerialId, OtherBasedOn, nullptr, nullptr,
                                              nullptr,       nullptr,      nullptr, nullptr,
                                              nullptr,       nullptr,      nullptr, nullptr};

  // The session part starts from empty values, then the table is put in place, since it alone
  // decides which kind the record claims to be.
  explicit ForeignRecord(const cSerializableOps* table) : session_t{} {
    ops = table;
    baseTag = 1;
  }
};

// Session fields with recognisable values; strings are views (not owned).
void FillSession(session_t& s, uintptr_t* context, HostObject* lock) {
  // Static because the record keeps views of these characters after the function has returned.
  static const char16_t kText1[] = u"first";
  static const char16_t kText2[] = u"second";
  static const char16_t kText3[] = u"third";
  // Differs from the 1 a new record holds, so a copy that took baseTag along would be noticed.
  s.baseTag = 77;
  s.formatTag = 3;
  s.handlerContext = context;
  s.sessionLock = lock;
  s.formatLevel = 5;
  s.text1 = View(kText1);
  s.value1 = 11;
  s.clientProcessId = 4242;
  s.value3 = 13;
  s.value4 = 14;
  s.value5 = 15;
  s.text2 = View(kText2);
  s.value6 = 16;
  s.text3 = View(kText3);
  s.value7 = 17;
}

void ExpectSessionCopied(const session_t& t, const session_t& s) {
  EXPECT_EQ(t.baseTag, 1u) << "baseTag is never copied";
  EXPECT_EQ(t.formatTag, s.formatTag);
  EXPECT_EQ(t.handlerContext, s.handlerContext);
  EXPECT_EQ(t.sessionLock, s.sessionLock);
  EXPECT_EQ(t.formatLevel, s.formatLevel);
  EXPECT_EQ(Text(t.text1), Text(s.text1));
  EXPECT_EQ(t.value1, s.value1);
  EXPECT_EQ(t.clientProcessId, s.clientProcessId);
  EXPECT_EQ(t.value3, s.value3);
  EXPECT_EQ(t.value4, s.value4);
  EXPECT_EQ(t.value5, s.value5);
  EXPECT_EQ(Text(t.text2), Text(s.text2));
  EXPECT_EQ(t.value6, s.value6);
  EXPECT_EQ(Text(t.text3), Text(s.text3));
  EXPECT_EQ(t.value7, s.value7);
  // A shared pointer would be released by both records; equal text in different storage shows a
  // real copy.
  EXPECT_NE(t.text1.characters, s.text1.characters) << "strings get storage of their own";
}

// Two of the defaults are not zero: baseTag starts at 1 and formatTag at 3.
void ExpectSessionDefaults(const session_t& t) {
  EXPECT_EQ(t.baseTag, 1u);
  EXPECT_EQ(t.formatTag, 3u);
  EXPECT_EQ(t.handlerContext, nullptr);
  EXPECT_EQ(t.sessionLock, nullptr);
  EXPECT_EQ(t.formatLevel, 0u);
  EXPECT_TRUE(IsEmpty(t.text1));
  EXPECT_EQ(t.value1, 0u);
  EXPECT_EQ(t.clientProcessId, 0u);
  EXPECT_EQ(t.value3, 0u);
  EXPECT_EQ(t.value4, 0u);
  EXPECT_EQ(t.value5, 0u);
  EXPECT_TRUE(IsEmpty(t.text2));
  EXPECT_EQ(t.value6, 0u);
  EXPECT_TRUE(IsEmpty(t.text3));
  EXPECT_EQ(t.value7, 0u);
}

// A message is a session record with three fields of its own, so the session check runs first on
// the same object.
void ExpectMessageDefaults(const process_msg_t& m) {
  ExpectSessionDefaults(m);
  EXPECT_EQ(m.direction, 0);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(m.data, nullptr);
}

class RecordsTest : public ::testing::Test {
 protected:
  // The root must be in place before a test fills a record, because the strings get their storage
  // through it. The destructor takes it away again while the recorder still exists.
  RecordsTest() : recorder_(host_.Root()) { host::SetPluginRoot(recorder_.Object()); }
  ~RecordsTest() override { host::SetPluginRoot(nullptr); }

  // A process message with every field set; its strings are its own.
  void FillMessage(process_msg_t& m) {
    // A session-based source is enough, as CopySessionPart takes the shared fields. Its strings
    // are views, so m ends up with three heap blocks of its own, and m.baseTag stays as it was.
    ForeignRecord source(&ForeignRecord::kSessionOps);
    FillSession(source, context_, lock_);
    ASSERT_EQ(TrafficProtocoller::CopySessionPart(m, source), ERR_OK);
    m.direction = SIDE_CLIENT;
    m.status = PS_PROCESSED;
    m.data = data_;
  }

  // The recorder is built from the host's root, so the host has to come first.
  framework::Host host_;
  host_test::RecordingRoot recorder_;
  uintptr_t context_[4] = {};
  // Made-up addresses with no object behind them. They may be carried and compared but not called
  // through; a record that tried to use the lock or the data would crash the test.
  HostObject* const lock_ = reinterpret_cast<HostObject*>(0x1000);
  HostObject* const data_ = reinterpret_cast<HostObject*>(0x2000);
};

TEST_F(RecordsTest, NewProcessMessageHasItsDefaults) {
  process_msg_t m;
  ExpectMessageDefaults(m);
  EXPECT_EQ(m.GetSerialId(), SER_PROCESS_MSG);
#if UINTPTR_MAX == 0xffffffffu
  // On 32-bit builds the record has a fixed layout of 25 four-byte words. The session part with
  // its table pointer takes 22 of them, each string counting three (pointer, length, capacity),
  // and the message adds three more: 25 * 4 = 100. A new or widened field breaks this number.
  EXPECT_EQ(m.ops->GetRecordSize(&m), 100u);
#else
  EXPECT_EQ(m.ops->GetRecordSize(&m), sizeof(process_msg_t));
#endif
}

TEST_F(RecordsTest, NewMailCheckParamsHaveTheirDefaults) {
  cMCProcessParams p;
  EXPECT_EQ(p.baseTag, 1u);
  // value1 is signed and starts at -1, unlike the other numbers, which start at 0.
  EXPECT_EQ(p.value1, -1);
  EXPECT_EQ(p.value2, 0u);
  EXPECT_TRUE(IsEmpty(p.text));
  EXPECT_EQ(p.value3, 0u);
  EXPECT_EQ(p.GetSerialId(), SER_MC_PROCESS_PARAMS);
#if UINTPTR_MAX == 0xffffffffu
  // Eight words: the table pointer, baseTag, value1, value2, three for the string and value3.
  EXPECT_EQ(p.ops->GetRecordSize(&p), 32u);
#else
  EXPECT_EQ(p.ops->GetRecordSize(&p), sizeof(cMCProcessParams));
#endif
}

struct KindCase {
  bool message;  // process_msg_t, else cMCProcessParams
  uint32_t id;
  bool based;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << (c.message ? "process_msg_t" : "cMCProcessParams") << " 0x" << std::hex << c.id;
}

// A table of its own lets one test body ask both records the same question.
class KindTest : public RecordsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTest, AnswersTheKindTest) {
  process_msg_t m;
  cMCProcessParams p;
  // The cast on the first branch makes the second convert to the same base type, so the reference
  // binds to m or p themselves and not to a copy.
  const cSerializable& record = GetParam().message ? static_cast<cSerializable&>(m) : p;
  EXPECT_EQ(record.IsBasedOn(GetParam().id), GetParam().based);
  // The free function must agree with the member for every row; it differs only in accepting null,
  // which has its own test.
  EXPECT_EQ(IsRecordOfKind(&record, GetParam().id), GetParam().based);
}

// A message is based on the session kind and on SER_ANY, but not on the detect request, which is
// also based on a session: a shared base does not make two kinds compatible. The mail check
// parameters have no session part at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, KindTest,
    ::testing::Values(KindCase{true, SER_PROCESS_MSG, true}, KindCase{true, SER_SESSION, true},
                      KindCase{true, SER_ANY, true}, KindCase{true, SER_DETECT_REQUEST, false},
                      KindCase{true, SER_MC_PROCESS_PARAMS, false},
                      KindCase{false, SER_MC_PROCESS_PARAMS, true}, KindCase{false, SER_ANY, true},
                      KindCase{false, SER_SESSION, false},
                      KindCase{false, SER_PROCESS_MSG, false}));

TEST(RecordKind, NullIsNoRecord) { EXPECT_FALSE(IsRecordOfKind(nullptr, SER_ANY)); }

TEST_F(RecordsTest, SpareSlotsAnswerZeroAndChangeNothing) {
  process_msg_t m;
  // Filled first, so that a slot that cleared or reset the record would show; on a fresh record it
  // could go unseen.
  FillMessage(m);
  cMCProcessParams p;
  for (cSerializable* record : {static_cast<cSerializable*>(&m), static_cast<cSerializable*>(&p)}) {
    const cSerializableOps* ops = record->ops;
    // A snapshot of the raw bytes covers every field, the table pointer and the string pointers at
    // once. It does not cover the characters the strings point to.
    std::string before(reinterpret_cast<const char*>(record), record == &m ? sizeof(m) : sizeof(p));
    EXPECT_EQ(ops->Slot5(record), 0u);
    ops->Slot6(record);
    ops->Slot8(record);
    ops->Slot9(record);
    EXPECT_EQ(ops->Slot10(record), 0u);
    EXPECT_EQ(ops->Slot11(record), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), before.size()), before);
  }
}

// What a process_msg_t target holds after Assign.
enum class Copied { kNothing, kSessionPart, kEverything };

// strict demands the record's own kind and turns down a mere base kind; testOnly asks for the
// answer without the copy.
struct AssignCase {
  const char* name;
  enum Source { kMessage, kSessionBased, kMailCheck, kOther } source;
  bool strict;
  bool testOnly;
  HostError code;
  Copied copied;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class MessageAssignTest : public RecordsTest, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(MessageAssignTest, CopiesWhatTheKindAllows) {
  const AssignCase& c = GetParam();
  // All four sources are built for every case, so the heap and the target start from the same
  // state whichever one is picked.
  process_msg_t message;
  FillMessage(message);
  ForeignRecord sessionBased(&ForeignRecord::kSessionOps);
  FillSession(sessionBased, context_, lock_);
  cMCProcessParams mailCheck;
  ForeignRecord other(&ForeignRecord::kOtherOps);
  const cSerializable* source = nullptr;
  switch (c.source) {
    case AssignCase::kMessage:
      source = &message;
      break;
    case AssignCase::kSessionBased:
      source = &sessionBased;
      break;
    case AssignCase::kMailCheck:
      source = &mailCheck;
      break;
    case AssignCase::kOther:
      source = &other;
      break;
  }

  process_msg_t target;
  // Values other than the message's SIDE_CLIENT and PS_PROCESSED, so a session-only copy that
  // touched them would be caught.
  target.direction = SIDE_SERVER;
  target.status = PS_PROCESSING;
  EXPECT_EQ(target.ops->Assign(&target, source, c.strict, c.testOnly), c.code);
  switch (c.copied) {
    case Copied::kNothing:
      // A refused or test-only call must leave no trace, not even in fields copied before the
      // refusal was known.
      ExpectSessionDefaults(target);
      EXPECT_EQ(target.direction, SIDE_SERVER);
      EXPECT_EQ(target.status, PS_PROCESSING);
      EXPECT_EQ(target.data, nullptr);
      break;
    case Copied::kSessionPart:
      // The source has no direction, status or data, so the target has to keep its own.
      ExpectSessionCopied(target, sessionBased);
      EXPECT_EQ(target.direction, SIDE_SERVER);
      EXPECT_EQ(target.status, PS_PROCESSING);
      EXPECT_EQ(target.data, nullptr);
      break;
    case Copied::kEverything:
      ExpectSessionCopied(target, message);
      EXPECT_EQ(target.direction, SIDE_CLIENT);
      EXPECT_EQ(target.status, PS_PROCESSED);
      EXPECT_EQ(target.data, data_);
      break;
  }
}

// The code depends on strict as well as on the kind: a mail check record gives ERR_TYPE_MISMATCH
// normally but ERR_NOT_SUPPORTED when strict. A session-based source succeeds only when not
// strict. A test-only call gives the same code as the real one, as with the session source
// (ERR_OK, nothing copied) and the other source (ERR_TYPE_MISMATCH).
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageAssignTest,
    ::testing::Values(
        AssignCase{"Message", AssignCase::kMessage, false, false, ERR_OK, Copied::kEverything},
        AssignCase{"MessageStrict", AssignCase::kMessage, true, false, ERR_OK, Copied::kEverything},
        AssignCase{"MessageTestOnly", AssignCase::kMessage, false, true, ERR_OK, Copied::kNothing},
        AssignCase{"Session", AssignCase::kSessionBased, false, false, ERR_OK,
                   Copied::kSessionPart},
        AssignCase{"SessionStrict", AssignCase::kSessionBased, true, false, ERR_NOT_SUPPORTED,
                   Copied::kNothing},
        AssignCase{"SessionTestOnly", AssignCase::kSessionBased, false, true, ERR_OK,
                   Copied::kNothing},
        AssignCase{"MailCheck", AssignCase::kMailCheck, false, false, ERR_TYPE_MISMATCH,
                   Copied::kNothing},
        AssignCase{"MailCheckStrict", AssignCase::kMailCheck, true, false, ERR_NOT_SUPPORTED,
                   Copied::kNothing},
        AssignCase{"Other", AssignCase::kOther, false, false, ERR_TYPE_MISMATCH, Copied::kNothing},
        AssignCase{"OtherTestOnly", AssignCase::kOther, false, true, ERR_TYPE_MISMATCH,
                   Copied::kNothing}),
    [](const ::testing::TestParamInfo<AssignCase>& param) { return param.param.name; });

// There is no partial result here, so a plain flag replaces the three-way Copied.
struct ParamsAssignCase {
  const char* name;
  bool fromParams;  // else from a process_msg_t
  bool strict;
  bool testOnly;
  HostError code;
  bool copied;
};

void PrintTo(const ParamsAssignCase& c, std::ostream* os) { *os << c.name; }

class ParamsAssignTest : public RecordsTest,
                         public ::testing::WithParamInterface<ParamsAssignCase> {};

TEST_P(ParamsAssignTest, CopiesOnlyFromItsOwnKind) {
  const ParamsAssignCase& c = GetParam();
  cMCProcessParams params;
  // Set to something other than 1 so that the check after Assign can show it is not taken over,
  // whether the rest is copied or not.
  params.baseTag = 9;
  params.value1 = 5;
  params.value2 = 6;
  ASSERT_EQ(params.text.AssignRange(View(u"checked"), 0, HostString::kWhole), ERR_OK);
  params.value3 = 7;
  process_msg_t message;
  FillMessage(message);
  // Both branches are cast to the common base pointer, because the two record types do not convert
  // to each other.
  const cSerializable* source = c.fromParams ? static_cast<const cSerializable*>(&params)
                                             : static_cast<const cSerializable*>(&message);

  cMCProcessParams target;
  EXPECT_EQ(target.ops->Assign(&target, source, c.strict, c.testOnly), c.code);
  EXPECT_EQ(target.baseTag, 1u);
  if (c.copied) {
    EXPECT_EQ(target.value1, 5);
    EXPECT_EQ(target.value2, 6u);
    EXPECT_EQ(Text(target.text), u"checked");
    // The source's text is released with the source, so the target needs a block of its own.
    EXPECT_NE(target.text.characters, params.text.characters);
    EXPECT_EQ(target.value3, 7u);
  } else {
    EXPECT_EQ(target.value1, -1);
    EXPECT_EQ(target.value2, 0u);
    EXPECT_TRUE(IsEmpty(target.text));
    EXPECT_EQ(target.value3, 0u);
  }
}

// Rows with a message as source fail in every mode; strict and testOnly only decide which error
// comes back and whether a matching source is copied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamsAssignTest,
    ::testing::Values(
        ParamsAssignCase{"Params", true, false, false, ERR_OK, true},
        ParamsAssignCase{"ParamsStrict", true, true, false, ERR_OK, true},
        ParamsAssignCase{"ParamsTestOnly", true, false, true, ERR_OK, false},
        ParamsAssignCase{"Message", false, false, false, ERR_TYPE_MISMATCH, false},
        ParamsAssignCase{"MessageStrict", false, true, false, ERR_NOT_SUPPORTED, false},
        ParamsAssignCase{"MessageTestOnly", false, false, true, ERR_TYPE_MISMATCH, false}),
    [](const ::testing::TestParamInfo<ParamsAssignCase>& param) { return param.param.name; });

// Null is answered before any kind question, which would have to read the source's table.
TEST_F(RecordsTest, AssignFromNullIsABadPointer) {
  process_msg_t m;
  cMCProcessParams p;
  EXPECT_EQ(m.ops->Assign(&m, nullptr, 0, 0), ERR_BAD_POINTER);
  EXPECT_EQ(p.ops->Assign(&p, nullptr, 0, 0), ERR_BAD_POINTER);
}

TEST_F(RecordsTest, AssignFromItselfKeepsEverything) {
  process_msg_t m;
  FillMessage(m);
  // Source and target are one object here, so no string may be released or cleared before it has
  // been read.
  EXPECT_EQ(m.ops->Assign(&m, &m, 0, 0), ERR_OK);
  EXPECT_EQ(Text(m.text2), u"second");
  EXPECT_EQ(m.data, data_);
}

TEST_F(RecordsTest, StringsThatCannotBeCopiedLeaveTheTargetUnchanged) {
  ForeignRecord source(&ForeignRecord::kSessionOps);
  // The views need no heap, so the first request counted below is the one for text1.
  FillSession(source, context_, lock_);
  process_msg_t target;
  // text1 gets its storage, text2 does not.
  host_.Faults().FailNth(HostOp::kHeapRealloc, 2, ERR_NO_MEMORY);
  EXPECT_EQ(target.ops->Assign(&target, &source, 0, 0), ERR_NO_MEMORY);
  // text1 was copied successfully, yet it must not appear in the target. The new strings therefore
  // have to be complete before any field changes.
  ExpectSessionDefaults(target);
}

TEST_F(RecordsTest, MailCheckTextThatCannotBeCopiedLeavesTheTargetUnchanged) {
  cMCProcessParams source;
  source.value1 = 3;
  // The source takes its block before the fault is armed, so request number 1 is the target's
  // copy.
  ASSERT_EQ(source.text.AssignRange(View(u"text"), 0, HostString::kWhole), ERR_OK);
  cMCProcessParams target;
  host_.Faults().FailNth(HostOp::kHeapRealloc, 1, ERR_NO_MEMORY);
  EXPECT_EQ(target.ops->Assign(&target, &source, 0, 0), ERR_NO_MEMORY);
  // The numbers must not run ahead of the text: value1 keeps its -1 although the source holds 3.
  EXPECT_EQ(target.value1, -1);
  EXPECT_TRUE(IsEmpty(target.text));
}

TEST_F(RecordsTest, CopyToIsTheTargetsAssign) {
  process_msg_t message;
  FillMessage(message);
  process_msg_t copy;
  // The last argument is strict. The answer is that of the target's Assign, so the errors below
  // follow the target's rules.
  EXPECT_EQ(message.ops->CopyTo(&message, &copy, 0), ERR_OK);
  ExpectSessionCopied(copy, message);
  EXPECT_EQ(copy.data, data_);

  cMCProcessParams params;
  EXPECT_EQ(message.ops->CopyTo(&message, &params, 0), ERR_TYPE_MISMATCH);
  EXPECT_EQ(message.ops->CopyTo(&message, &params, 1), ERR_NOT_SUPPORTED);
  EXPECT_EQ(params.ops->CopyTo(&params, &copy, 0), ERR_TYPE_MISMATCH);
  EXPECT_EQ(params.ops->CopyTo(&params, &copy, 1), ERR_NOT_SUPPORTED);

  cMCProcessParams otherParams;
  params.value2 = 99;
  // Strict is no obstacle between two records of the same kind.
  EXPECT_EQ(params.ops->CopyTo(&params, &otherParams, 1), ERR_OK);
  EXPECT_EQ(otherParams.value2, 99u);
  EXPECT_EQ(message.ops->CopyTo(&message, nullptr, 0), ERR_BAD_POINTER);
}

TEST_F(RecordsTest, ResetRestoresTheDefaultsAndKeepsBaseTag) {
  process_msg_t m;
  FillMessage(m);
  // Moved off its default so that Reset can be seen to leave it alone.
  m.baseTag = 5;
  const cSerializableOps* const ops = m.ops;
  EXPECT_EQ(m.ops->Reset(&m), ERR_OK);
  EXPECT_EQ(m.ops, ops);
  EXPECT_EQ(m.baseTag, 5u);
  // Put back by hand, since the check of the defaults expects 1 and Reset has kept the 5.
  m.baseTag = 1;
  ExpectMessageDefaults(m);

  cMCProcessParams p;
  p.baseTag = 6;
  p.value1 = 3;
  p.value3 = 4;
  ASSERT_EQ(p.text.AssignRange(View(u"text"), 0, HostString::kWhole), ERR_OK);
  EXPECT_EQ(p.ops->Reset(&p), ERR_OK);
  EXPECT_EQ(p.baseTag, 6u);
  EXPECT_EQ(p.value1, -1);
  EXPECT_EQ(p.value3, 0u);
  // Only the length is checked, so Reset is free to keep the block for later use.
  EXPECT_TRUE(IsEmpty(p.text));
}

TEST_F(RecordsTest, ResetWithoutRootAnswersUnexpected) {
  process_msg_t m;
  m.value1 = 8;
  // The root is removed after m exists. m has no string storage yet, so leaving the test without a
  // root loses no block.
  host::SetPluginRoot(nullptr);
  EXPECT_EQ(m.ops->Reset(&m), ERR_UNEXPECTED);
  // The missing root must be noticed before anything is reset, or the record would be left half at
  // its defaults.
  EXPECT_EQ(m.value1, 8u);
}

TEST_F(RecordsTest, DestructionReleasesTheStrings) {
  {
    process_msg_t m;
    FillMessage(m);
    cMCProcessParams p;
    ASSERT_EQ(p.text.AssignRange(View(u"text"), 0, HostString::kWhole), ERR_OK);
    // Three blocks for the message's session strings and one for the parameters' text; the inner
    // scope ends both records before the final count.
    EXPECT_EQ(recorder_.LiveBlocks(), 4u);
  }
  EXPECT_EQ(recorder_.LiveBlocks(), 0u);
}

TEST_F(RecordsTest, CopySessionPartCopiesWordsAndReferencesAsTheyAre) {
  ForeignRecord source(&ForeignRecord::kSessionOps);
  FillSession(source, context_, lock_);
  process_msg_t target;
  EXPECT_EQ(TrafficProtocoller::CopySessionPart(target, source), ERR_OK);
  ExpectSessionCopied(target, source);
  // The table pointer stays the target's own. The source answers SER_DETECT_REQUEST, so copying
  // its table as well would change the target's kind and leave it without most of its operations.
  EXPECT_EQ(target.GetSerialId(), SER_PROCESS_MSG);
}

}  // namespace
