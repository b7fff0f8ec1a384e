/*
 * Tests the host's temporary byte stream, which keeps its content in memory up to a threshold and
 * moves it to a file beyond that. Most tests run once with a huge threshold and once with a tiny
 * one, and must give the same bytes both ways. They work through small helpers that turn reads and
 * writes into strings, and the longest one compares the stream with a plain string after each
 * random step. The rest fix the exact spill point, a failing spill and how streams are created and
 * closed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "framework/host.h"
#include "host/host_object.h"
#include "tests/support/io_util.h"

namespace {

using testing_support::NewIoWith;
using testing_support::ReadAll;
using testing_support::ScopedObject;
using testing_support::WriteAll;

// Returns just the bytes the stream reported as read, so a short read gives a short string. A
// failed read gives no bytes either, so a caller that must tell the two apart passes rc.
std::string ReadRange(HostObject* io, uint64_t offset, uint32_t size, HostError* rc = nullptr) {
  std::string out(size, '\0');
  // A read that succeeded without setting the count would give a string of this absurd length
  // instead of passing unnoticed.
  uint32_t count = 0xdeadbeef;
  const HostError code = host::ReadAt(io, &count, offset, out.data(), size);
  if (rc != nullptr) *rc = code;
  out.resize(HostSucceeded(code) ? count : 0);
  return out;
}

HostError WriteString(HostObject* io, uint64_t offset, const std::string& bytes) {
  uint32_t written = 0;
  const HostError rc =
      host::WriteAt(io, &written, offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (HostSucceeded(rc)) {
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one. On failure the count is left unchecked.
    EXPECT_EQ(written, bytes.size());
  }
  return rc;
}

uint64_t SizeOf(HostObject* io) {
  uint64_t size = 0xdeadbeef;
  EXPECT_EQ(host::GetSize(io, &size), ERR_OK);
  return size;
}

// Every case runs in memory and with a threshold so small that the stream
// spills to a file at once.
class TempIoTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  TempIoTest() : host_(framework::HostOptions{GetParam(), {}}) {}
  // Tells the two runs apart, not the state of a stream: with the threshold at 8, content of up to
  // 8 bytes still stays in memory.
  bool Spills() const { return GetParam() < 64; }
  framework::Host host_;
};

// The thresholds are 1 GiB and 8 bytes. The name function replaces the default number suffixes,
// and its results must differ and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(Storage, TempIoTest, ::testing::Values(uint64_t{1} << 30, uint64_t{8}),
                         [](const ::testing::TestParamInfo<uint64_t>& param) {
                           return param.param < 64 ? std::string("Spilled")
                                                   : std::string("InMemory");
                         });

TEST_P(TempIoTest, WritesAndReadsBack) {
  ScopedObject io(NewIoWith(host_, "hello, world"));
  EXPECT_EQ(ReadAll(io), "hello, world");
  EXPECT_EQ(SizeOf(io), 12u);
  EXPECT_EQ(host_.IsSpilled(io), Spills());
  EXPECT_EQ(ReadRange(io, 7, 5), "world");
}

struct RangeCase {
  const char* name;
  uint64_t offset;
  uint32_t size;
  const char* expected;
};

TEST_P(TempIoTest, ReadsAtAndPastTheEnd) {
  ScopedObject io(NewIoWith(host_, "0123456789"));
  // Reading at or beyond the end is no error: the call succeeds and returns what there is. Ten
  // bytes asked for at offset 7 of 10 give the three bytes 789.
  const RangeCase cases[] = {
      {"whole", 0, 10, "0123456789"}, {"shortAtEnd", 7, 10, "789"},
      {"lastByte", 9, 1, "9"},        {"atEnd", 10, 4, ""},
      {"pastEnd", 11, 4, ""},         {"farPastEnd", uint64_t{1} << 40, 4, ""},
      {"zeroSize", 3, 0, ""},
  };
  for (const RangeCase& c : cases) {
    HostError rc = ERR_UNEXPECTED;
    EXPECT_EQ(ReadRange(io, c.offset, c.size, &rc), c.expected) << c.name;
    EXPECT_EQ(rc, ERR_OK) << c.name;
  }
}

TEST_P(TempIoTest, OverwritesInPlaceAndExtends) {
  ScopedObject io(NewIoWith(host_, "abcdef"));
  ASSERT_EQ(WriteString(io, 2, "XY"), ERR_OK);
  EXPECT_EQ(ReadAll(io), "abXYef");
  // Covers both cases in one write: offset 5 replaces the last byte, and the other two extend the
  // stream from 6 to 8 bytes.
  ASSERT_EQ(WriteString(io, 5, "123"), ERR_OK);
  EXPECT_EQ(ReadAll(io), "abXYe123");
}

TEST_P(TempIoTest, WriteAfterAGapLeavesZeros) {
  ScopedObject io(NewIoWith(host_, "ab"));
  ASSERT_EQ(WriteString(io, 5, "cd"), ERR_OK);
  // The length is given because the string constructor would otherwise stop at the first zero
  // byte.
  EXPECT_EQ(ReadAll(io), std::string("ab\0\0\0cd", 7));
}

TEST_P(TempIoTest, SetSizeShrinksAndGrowsWithZeros) {
  ScopedObject io(NewIoWith(host_, "abcdefgh"));
  ASSERT_EQ(host::SetSize(io, 3), ERR_OK);
  EXPECT_EQ(ReadAll(io), "abc");
  // Growing again must not bring back the old "def": the bytes cut off by the shrink have to read
  // as zeros.
  ASSERT_EQ(host::SetSize(io, 6), ERR_OK);
  EXPECT_EQ(ReadAll(io), std::string("abc\0\0\0", 6));
  ASSERT_EQ(host::SetSize(io, 0), ERR_OK);
  EXPECT_EQ(SizeOf(io), 0u);
  EXPECT_EQ(ReadAll(io), "");
}

TEST_P(TempIoTest, EmptyWriteChangesNothing) {
  ScopedObject io(NewIoWith(host_, "ab"));
  uint32_t written = 9;
  // The offset lies far past the end, yet with no bytes to write the stream must not grow. The
  // start value 9 shows that the count is really set to 0.
  EXPECT_EQ(host::WriteAt(io, &written, 100, "x", 0), ERR_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(SizeOf(io), 2u);
}

TEST_P(TempIoTest, WriteCountMayBeOmitted) {
  ScopedObject io(host_.NewTempIo());
  EXPECT_EQ(host::WriteAt(io, nullptr, 0, "abc", 3), ERR_OK);
  EXPECT_EQ(ReadAll(io), "abc");
}

TEST_P(TempIoTest, BadArgumentsAreRefused) {
  ScopedObject io(NewIoWith(host_, "abc"));
  char buffer[4];
  // Unlike a write, a read needs its count: without it a short read could not be told from a full
  // one.
  EXPECT_EQ(host::ReadAt(io, nullptr, 0, buffer, 4), ERR_BAD_POINTER);
  uint32_t count = 0;
  EXPECT_EQ(host::ReadAt(io, &count, 0, nullptr, 4), ERR_BAD_POINTER);
  EXPECT_EQ(host::WriteAt(io, &count, 0, nullptr, 4), ERR_BAD_POINTER);
  EXPECT_EQ(host::GetSize(io, nullptr), ERR_BAD_POINTER);
  // The end of a write must fit in 63 bits.
  EXPECT_EQ(host::WriteAt(io, &count, UINT64_MAX - 1, "ab", 2), ERR_OUT_OF_RANGE);
  EXPECT_EQ(host::WriteAt(io, &count, uint64_t{1} << 63, "ab", 2), ERR_OUT_OF_RANGE);
  EXPECT_EQ(host::SetSize(io, UINT64_MAX), ERR_OUT_OF_RANGE);
  EXPECT_EQ(ReadAll(io), "abc");
}

// The bytes at offsets past 4 GiB are where 32-bit offset arithmetic would
// wrap; the stream spills (the threshold is far below) and stays sparse.
TEST_P(TempIoTest, SixtyFourBitOffsets) {
  ScopedObject io(NewIoWith(host_, "head"));
  // Cut to 32 bits, this offset would become 1 GiB + 3, which is the place the later check expects
  // to be zeros. The extra 3 keeps it off any round boundary.
  const uint64_t far = (uint64_t{5} << 30) + 3;
  ASSERT_EQ(WriteString(io, far, "tail"), ERR_OK);
  EXPECT_EQ(SizeOf(io), far + 4);
  EXPECT_TRUE(host_.IsSpilled(io));
  EXPECT_EQ(ReadRange(io, far, 8), "tail");
  // Starts two bytes before the written data, so the read crosses from the gap into it.
  EXPECT_EQ(ReadRange(io, far - 2, 4), std::string("\0\0ta", 4));
  EXPECT_EQ(ReadRange(io, 0, 4), "head");
  // The same bytes 4 GiB lower were never written.
  EXPECT_EQ(ReadRange(io, far - (uint64_t{4} << 30), 4), std::string(4, '\0'));
  ASSERT_EQ(host::SetSize(io, far + 2), ERR_OK);
  EXPECT_EQ(ReadRange(io, far, 8), "ta");
}

// Writing one short line at a time and reading it back in small pieces: the
// window buffer must keep the bytes in order across its boundaries.
TEST_P(TempIoTest, LineByLineWritesAndSmallReads) {
  ScopedObject io(host_.NewTempIo());
  std::string expected;
  uint64_t offset = 0;
  // The lines add up to 628890 bytes, and their length grows with the digits of i, so they do not
  // fall into step with a buffer size or with the 1000-byte reads.
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the message body\r\n";
    ASSERT_EQ(WriteString(io, offset, line), ERR_OK);
    offset += line.size();
    expected += line;
  }
  EXPECT_EQ(SizeOf(io), expected.size());
  std::string back;
  for (uint64_t at = 0;;) {
    const std::string piece = ReadRange(io, at, 1000);
    if (piece.empty()) break;
    back += piece;
    at += piece.size();
  }
  EXPECT_EQ(back, expected);
}

// Random reads, writes and size changes against a plain string.
TEST_P(TempIoTest, RandomOperationsMatchAModel) {
  // The fixed seed makes each run repeat the same operations, so the step number in a failure
  // message is enough to find the case again.
  std::mt19937 random(20240611);
  ScopedObject io(host_.NewTempIo());
  std::string model;
  for (int step = 0; step < 3000; ++step) {
    // Half of the steps write, four in ten read and one in ten changes the size.
    const int what = static_cast<int>(random() % 10);
    const uint64_t limit = 300000;
    if (what < 5) {
      // May lie up to 1999 bytes past the end, so some writes leave a gap. One write in four is at
      // least 70000 bytes long.
      const uint64_t offset = random() % (model.size() + 2000);
      const uint32_t size = random() % 4 == 0 ? 70000 + random() % 5000 : random() % 300;
      if (offset + size > limit) continue;
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
      ASSERT_EQ(WriteString(io, offset, bytes), ERR_OK) << "step " << step;
      // The model has to grow first: replace throws if the offset is past the end, and the zeros
      // added here stand for the gap the stream must fill.
      if (model.size() < offset + size) model.resize(offset + size, '\0');
      model.replace(offset, size, bytes);
    } else if (what < 9) {
      const uint64_t offset = random() % (model.size() + 100);
      const uint32_t size = random() % 4 == 0 ? 80000 : random() % 500;
      const std::string expected =
          offset >= model.size() ? std::string() : model.substr(offset, size);
      ASSERT_EQ(ReadRange(io, offset, size), expected) << "step " << step;
    } else {
      const uint64_t size = random() % (model.size() + 1000);
      ASSERT_EQ(host::SetSize(io, size), ERR_OK);
      model.resize(size, '\0');
    }
    ASSERT_EQ(SizeOf(io), model.size()) << "step " << step;
  }
  EXPECT_EQ(ReadAll(io), model);
}

TEST(TempIoSpillTest, SpillsPastTheThresholdOnly) {
  framework::Host host(framework::HostOptions{1000, {}});
  // Exactly 1000 bytes equal the threshold and stay in memory; byte 1001 moves the stream to a
  // file.
  ScopedObject io(NewIoWith(host, std::string(1000, 'a')));
  EXPECT_FALSE(host.IsSpilled(io));
  ASSERT_EQ(WriteString(io, 1000, "b"), ERR_OK);
  EXPECT_TRUE(host.IsSpilled(io));
  // Shrinking does not bring it back.
  ASSERT_EQ(host::SetSize(io, 10), ERR_OK);
  EXPECT_TRUE(host.IsSpilled(io));
  EXPECT_EQ(ReadAll(io), std::string(10, 'a'));

  ScopedObject grown(host.NewTempIo());
  // Growing by size alone, without a write, spills by the same rule.
  ASSERT_EQ(host::SetSize(grown, 1001), ERR_OK);
  EXPECT_TRUE(host.IsSpilled(grown));
  EXPECT_EQ(ReadAll(grown), std::string(1001, '\0'));
}

TEST(TempIoSpillTest, DefaultThresholdIsOneMebibyte) {
  framework::Host host;
  ScopedObject io(NewIoWith(host, std::string(1 << 20, 'x')));
  EXPECT_FALSE(host.IsSpilled(io));
  ASSERT_EQ(WriteString(io, 1 << 20, "y"), ERR_OK);
  EXPECT_TRUE(host.IsSpilled(io));
}

TEST(TempIoSpillTest, UnusableTempDirectoryFailsTheSpillingWrite) {
  // Four bytes fit the threshold, so the folder is not needed until the fifth. That write must
  // fail as a whole and leave the stream in memory with its old content.
  framework::Host host(framework::HostOptions{4, "/nonexistent/h1-temp-folder"});
  ScopedObject io(NewIoWith(host, "abcd"));
  EXPECT_EQ(WriteString(io, 4, "e"), ERR_NO_MEMORY);
  EXPECT_EQ(ReadAll(io), "abcd");
  EXPECT_FALSE(host.IsSpilled(io));
}

TEST(TempIoObjectTest, CreateObjectMakesAChildIo) {
  framework::Host host;
  HostObject* parent = host.NewObject(nullptr, 77);
  HostObject* io = nullptr;
  ASSERT_EQ(host::CreateTempIo(parent, &io), ERR_OK);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(host::GetDwordProperty(io, PROP_PLUGIN_ID), PID_TEMP_IO);
  WriteAll(io, "child");
  EXPECT_EQ(ReadAll(io), "child");
  // The child was not closed by itself; closing the parent has to take it along.
  host::CloseObject(parent);
  EXPECT_LT(host::CheckObject(host.Root(), io), 0);
}

TEST(TempIoObjectTest, UnknownKindIsNotFound) {
  framework::Host host;
  // Starts non-null to show that a refused creation clears it.
  HostObject* out = host.Root();
  EXPECT_EQ(host::CreateObject(host.Root(), &out, IID_IO, 12345, 0), ERR_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host::CreateObject(host.Root(), nullptr, IID_IO, PID_TEMP_IO, 0), ERR_BAD_POINTER);
}

}  // namespace
