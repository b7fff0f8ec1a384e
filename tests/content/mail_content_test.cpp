#include "content/mail_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/host.h"
#include "tests/content/byte_diff.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using contenttest::FirstDifference;
using framework::HostOp;
using testing_support::NewIoWith;
using testing_support::ReadAll;
using testing_support::ScopedObject;

constexpr uint32_t kAll = CMailContent::kNoLimit;

// Counts up as "0,1,2,..." and cuts to size, so a dropped, repeated or swapped block changes the
// bytes. A shorter result is a prefix of a longer one, which lets Numbered(1024) stand for the
// first 1024 bytes of Numbered(3000).
std::string Numbered(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + ",";
  bytes.resize(size);
  return bytes;
}

class MailContentTest : public ::testing::Test {
 protected:
  // The item keeps a pointer to the source, so the source lives in the fixture and outlasts an
  // item held by a local of the test. A second call replaces the source of the first.
  std::unique_ptr<CMailContent> Build(std::string_view bytes, int32_t isMessage, uint32_t limit) {
    source.Reset(NewIoWith(host, bytes));
    return std::make_unique<CMailContent>(SIDE_SERVER, isMessage, source.get(), limit);
  }

  // Declared before `source` and so destroyed after it: the source is released while its host
  // still exists.
  framework::Host host;
  ScopedObject source;
};

// ---- status-line and raw-data items ----

struct CopyRow {
  const char* name;
  std::string source;
  uint32_t limit;
  std::string held;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the row's
// bytes.
void PrintTo(const CopyRow& row, std::ostream* os) { *os << row.name; }

class CopyTest : public MailContentTest, public ::testing::WithParamInterface<CopyRow> {};

TEST_P(CopyTest, HoldsTheFirstLimitBytes) {
  const CopyRow& row = GetParam();
  auto item = Build(row.source, 0, row.limit);
  ASSERT_NE(item->ownIo, nullptr);
  EXPECT_EQ(item->GetIo(), item->ownIo);
  const std::string held = ReadAll(item->GetIo());
  EXPECT_EQ(held, row.held) << FirstDifference(row.held, held);
  EXPECT_EQ(ReadAll(source.get()), row.source) << "the source is not changed";
}

// The raw copy moves 1024 bytes at a time, as the fault rows further down show, so the limits sit
// around that size: 1025 needs a second block for one byte, and 3333 is three blocks and 261
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, CopyTest,
    ::testing::Values(CopyRow{"StatusLine", "+OK\r\nmore data", 5, "+OK\r\n"},
                      CopyRow{"LimitBeyondTheSource", "-ERR no\r\n", 100, "-ERR no\r\n"},
                      CopyRow{"NoLimit", Numbered(5000), kAll, Numbered(5000)},
                      CopyRow{"OneBlock", Numbered(3000), 1024, Numbered(1024)},
                      CopyRow{"JustAboveOneBlock", Numbered(3000), 1025, Numbered(1025)},
                      CopyRow{"SeveralBlocks", Numbered(5000), 3333, Numbered(3333)},
                      CopyRow{"ExactlyTheSource", Numbered(2048), 2048, Numbered(2048)},
                      CopyRow{"EmptySource", "", kAll, ""},
                      // a zero limit copies nothing rather than everything
                      CopyRow{"ZeroLimit", "+OK\r\n", 0, ""}),
    [](const ::testing::TestParamInfo<CopyRow>& row) { return std::string(row.param.name); });

struct OkRow {
  const char* name;
  std::string bytes;
  int32_t ok;
};
void PrintTo(const OkRow& row, std::ostream* os) { *os << row.name; }

class OkStatusTest : public MailContentTest, public ::testing::WithParamInterface<OkRow> {};

TEST_P(OkStatusTest, TellsAnExactPlusOk) {
  EXPECT_EQ(Build(GetParam().bytes, 0, kAll)->IsOkStatus(), GetParam().ok);
}

// The match is case-sensitive and tied to offset 0: three bytes are enough and text may follow,
// but a leading space or a missing K gives 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, OkStatusTest,
    ::testing::Values(OkRow{"OkAlone", "+OK", 1}, OkRow{"OkWithText", "+OK 3 messages\r\n", 1},
                      OkRow{"LowerCase", "+ok\r\n", 0}, OkRow{"PlusOOnly", "+O", 0},
                      OkRow{"Empty", "", 0}, OkRow{"Err", "-ERR\r\n", 0},
                      OkRow{"NotAtTheStart", " +OK\r\n", 0}),
    [](const ::testing::TestParamInfo<OkRow>& row) { return std::string(row.param.name); });

TEST_F(MailContentTest, StartsUncheckedAndKeepsWhatSetCheckedStores) {
  auto item = Build("+OK\r\n", 0, 5);
  EXPECT_EQ(item->GetSide(), SIDE_SERVER);
  EXPECT_EQ(item->IsMessage(), 0);
  EXPECT_EQ(item->IsChecked(), 0);
  // This flag makes a message item's GetIo switch to the source, so it has to start at 0.
  EXPECT_EQ(item->completed, 0);
  item->SetChecked(1);
  EXPECT_EQ(item->IsChecked(), 1);
}

TEST_F(MailContentTest, OwnIoIsIndependentOfTheSource) {
  auto item = Build("+OK\r\nrest", 0, 5);
  testing_support::WriteAll(source.get(), "");
  EXPECT_EQ(ReadAll(item->GetIo()), "+OK\r\n");
}

// ---- message items ----

TEST_F(MailContentTest, MessageItemHoldsThePlainFormUntilCompleted) {
  // The plain form loses one dot of "..dot" and the terminator with its leading CR LF, so it ends
  // in "x"; it gains a MIME-Version line in front of Content-Type.
  const std::string wire = "From: a\r\nContent-Type: text/plain\r\n\r\n..dot\r\nx\r\n.\r\n";
  auto item = Build(wire, 1, kAll);
  ASSERT_NE(item->ownIo, nullptr);
  EXPECT_EQ(item->IsMessage(), 1);
  EXPECT_EQ(item->GetIo(), item->ownIo);
  EXPECT_EQ(ReadAll(item->GetIo()),
            "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n.dot\r\nx");
  EXPECT_EQ(item->sourceIo, source.get());

  // Setting the flag moves no bytes; GetIo just answers the source from now on.
  item->completed = 1;
  EXPECT_EQ(item->GetIo(), source.get());
  EXPECT_EQ(item->IsMessage(), 1);
  EXPECT_EQ(item->GetSide(), SIDE_SERVER);
}

// A message whose plain form is its source: the item neither copies nor
// owns it.
TEST_F(MailContentTest, MessageItemInPlace) {
  source.Reset(NewIoWith(host, "Subject: x\r\n\r\nbody"));
  // Taken after the source was made, so the source is in the count and a difference can only come
  // from the item.
  const size_t before = host.LiveObjectCount();
  {
    CMailContent item(SIDE_SERVER, source.get(), CMailContent::InPlace{});
    EXPECT_EQ(host.LiveObjectCount(), before);  // nothing made
    EXPECT_EQ(item.IsMessage(), 1);
    EXPECT_EQ(item.IsChecked(), 0);
    EXPECT_FALSE(item.ownsIo);
    EXPECT_EQ(item.GetIo(), source.get());
    item.completed = 1;
    EXPECT_EQ(item.GetIo(), source.get());
  }
  EXPECT_EQ(host.LiveObjectCount(), before);  // and nothing closed
  EXPECT_EQ(ReadAll(source.get()), "Subject: x\r\n\r\nbody");
}

TEST_F(MailContentTest, IsOkStatusReadsTheOwnBytesEvenAfterCompletion) {
  auto item = Build("+OK x\r\n", 0, kAll);
  item->completed = 1;
  // The source now says the opposite, so a 1 can only come from the bytes copied at construction.
  testing_support::WriteAll(source.get(), "-ERR");
  EXPECT_EQ(item->IsOkStatus(), 1);
}

// ---- lifetime ----

TEST_F(MailContentTest, DestructionClosesOnlyTheOwnIo) {
  source.Reset(NewIoWith(host, "+OK\r\nbody"));
  const size_t before = host.LiveObjectCount();
  {
    CMailContent item(SIDE_SERVER, 0, source.get(), kAll);
    ASSERT_NE(item.ownIo, nullptr);
    // Exactly one object more: anything else that construction opened must be closed again by now.
    EXPECT_EQ(host.LiveObjectCount(), before + 1);
  }
  EXPECT_EQ(host.LiveObjectCount(), before);
  EXPECT_EQ(ReadAll(source.get()), "+OK\r\nbody");
}

TEST_F(MailContentTest, DestroyedThroughTheInterface) {
  source.Reset(NewIoWith(host, "+OK\r\n"));
  const size_t before = host.LiveObjectCount();
  // The count falls back only if deleting through the interface pointer reaches CMailContent's
  // destructor, which closes the own IO.
  std::unique_ptr<TrafficProtocoller::IContentItem> item =
      std::make_unique<CMailContent>(SIDE_SERVER, 1, source.get(), kAll);
  item.reset();
  EXPECT_EQ(host.LiveObjectCount(), before);
}

TEST_F(MailContentTest, NullSourceGivesAnItemWithoutIo) {
  CMailContent item(SIDE_SERVER, 0, nullptr, kAll);
  EXPECT_EQ(item.ownIo, nullptr);
  EXPECT_EQ(item.GetIo(), nullptr);
  EXPECT_EQ(item.IsOkStatus(), 0);
}

// ---- failures ----

struct FaultRow {
  const char* name;
  HostOp op;
  uint32_t nth;
  int32_t isMessage;
  bool hasOwnIo;
  size_t held;  // bytes the own IO holds
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class ConstructionFaultTest : public MailContentTest,
                              public ::testing::WithParamInterface<FaultRow> {};

TEST_P(ConstructionFaultTest, ItemIsStillBuilt) {
  const FaultRow& row = GetParam();
  source.Reset(NewIoWith(host, Numbered(3000)));
  // Filling the source uses the host too; clearing here makes `nth` count the constructor's calls
  // alone.
  host.Faults().Clear();
  host.Faults().FailNth(row.op, row.nth, ERR_NOT_AVAILABLE);
  CMailContent item(SIDE_SERVER, row.isMessage, source.get(), kAll);
  // A fault that did not fire must not hit the reads in the checks below.
  host.Faults().Clear();
  EXPECT_EQ(item.ownIo != nullptr, row.hasOwnIo);
  if (item.ownIo != nullptr) {
    EXPECT_EQ(ReadAll(item.ownIo), Numbered(row.held));
  } else {
    EXPECT_EQ(item.GetIo(), nullptr);
    EXPECT_EQ(item.IsOkStatus(), 0);
  }
}

// A raw copy keeps the blocks finished before the failure: of 3000 bytes, a failing second read
// leaves 1024 and a failing third write 2048. A failing first read or write still leaves an own
// IO, though an empty one; a failed creation leaves none.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConstructionFaultTest,
    ::testing::Values(FaultRow{"CreateFails", HostOp::kCreateObject, 1, 0, false, 0},
                      FaultRow{"CreateFailsForAMessage", HostOp::kCreateObject, 1, 1, false, 0},
                      FaultRow{"FirstReadFails", HostOp::kReadAt, 1, 0, true, 0},
                      FaultRow{"SecondReadFails", HostOp::kReadAt, 2, 0, true, 1024},
                      FaultRow{"FirstWriteFails", HostOp::kWriteAt, 1, 0, true, 0},
                      FaultRow{"ThirdWriteFails", HostOp::kWriteAt, 3, 0, true, 2048},
                      // A message whose plain form cannot be made whole gets no
                      // IO: no part of it may pass for the whole.
                      FaultRow{"MessageReadFails", HostOp::kReadAt, 1, 1, false, 0},
                      FaultRow{"MessageWriteFails", HostOp::kWriteAt, 1, 1, false, 0}),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

TEST_F(MailContentTest, FailedReadLeavesTheOkStatusUnknown) {
  auto item = Build("+OK\r\n", 0, kAll);
  host.Faults().Clear();
  host.Faults().FailNth(HostOp::kReadAt, 1, ERR_NOT_AVAILABLE);
  EXPECT_EQ(item->IsOkStatus(), -1);
  host.Faults().Clear();
  EXPECT_EQ(item->IsOkStatus(), 1);
}

}  // namespace
