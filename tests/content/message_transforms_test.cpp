#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "content/dot_codec.h"
#include "framework/host.h"
#include "protocol/pop3_wire.h"
#include "tests/content/byte_diff.h"
#include "tests/content/fixup_probe.h"
#include "tests/content/transform_model.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using contenttest::Filler;
using contenttest::FirstDifference;
using contenttest::FixupProbe;
using contenttest::ModelStuff;
using contenttest::ModelUnstuff;
using framework::HostOp;
using testing_support::NewIoWith;
using testing_support::ReadAll;
using testing_support::ScopedObject;

// Five bytes: the line break that ends the last line belongs to the terminator, which is why
// unstuffing removes it along with the dot line.
constexpr std::string_view kTerm = "\r\n.\r\n";
// The copies read their source in blocks of this size, so an offset of kBlock is the first byte of
// the second block.
constexpr size_t kBlock = pop3::wire::kTransformBlockSize;

class TransformTest : public ::testing::Test {
 protected:
  // A negative result is a failure. The bytes are collected either way, so a test can also check
  // what a failed copy left behind.
  struct Outcome {
    HostError result;
    std::string bytes;
  };

  // Runs a copy from a new IO holding `input` into a new IO (which holds
  // `previous` beforehand) and answers the result and what it received.
  Outcome Run(HostError (*copy)(HostObject*, HostObject*, ChunkFixup), std::string_view input,
              ChunkFixup fixup = nullptr, std::string_view previous = {}) {
    ScopedObject source(NewIoWith(host, input));
    ScopedObject destination(NewIoWith(host, previous));
    // Creating and filling the two objects uses the host as well. Clearing before arming makes a
    // fault's number count the copy's own calls, so {kReadAt, 2} is the read of the second block.
    host.Faults().Clear();
    ArmFaults();
    const HostError result = copy(source, destination, fixup);
    // Disarms what did not fire, so that ReadAll below reads the destination undisturbed.
    host.Faults().Clear();
    return {result, ReadAll(destination)};
  }
  Outcome Unstuff(std::string_view input, ChunkFixup fixup = nullptr,
                  std::string_view previous = {}) {
    return Run(&UnstuffMessage, input, fixup, previous);
  }
  Outcome Stuff(std::string_view input, std::string_view previous = {}) {
    // StuffMessage takes no fix-up. The lambda drops that argument and, having no capture,
    // converts to the function pointer Run expects.
    return Run([](HostObject* s, HostObject* d, ChunkFixup) { return StuffMessage(s, d); }, input,
               nullptr, previous);
  }

  // Planned failures, armed after the IO objects were filled.
  struct Fault {
    HostOp op;
    // Counted from 1 among the calls of `op` that the copy makes.
    uint32_t nth;
  };
  // Run calls this for each copy and `faults` is not emptied in between, so a test that runs two
  // copies gets the same failures in both.
  void ArmFaults() {
    for (const Fault& fault : faults) {
      host.Faults().FailNth(fault.op, fault.nth, ERR_NOT_AVAILABLE);
    }
  }

  framework::Host host;
  std::vector<Fault> faults;
};

// ---- UnstuffMessage ----

struct Row {
  // Becomes part of the test's name, so it holds only letters and digits and differs from the
  // other names in its table.
  const char* name;
  std::string input;
  std::string output;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string RowName(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }

class UnstuffRowTest : public TransformTest, public ::testing::WithParamInterface<Row> {};

TEST_P(UnstuffRowTest, GivesThePlainForm) {
  const Outcome outcome = Unstuff(GetParam().input);
  EXPECT_EQ(outcome.bytes, GetParam().output) << FirstDifference(GetParam().output, outcome.bytes);
  EXPECT_GE(outcome.result, 0);
  // Checks the model against the hand-written row, since the generated tests below rely on it. The
  // false leaves out the MIME-Version step.
  EXPECT_EQ(ModelUnstuff(GetParam().input, false), GetParam().output) << "model disagrees";
}

// A line start is recognised only after CR LF, so "..a" at the very beginning keeps both dots.
// After CR LF one dot of two goes, whatever follows: "..." becomes "..". The first CR LF, dot, CR
// LF ends the copy, and its leading line break goes too, so "a\r\n\r\n.\r\n" leaves "a\r\n".
// Without a terminator the input is copied to its end, including a line start or CR that is left
// unfinished there.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnstuffRowTest,
    ::testing::Values(Row{"TwoLines", "A\r\nB\r\n.\r\n", "A\r\nB"},
                      Row{"StuffedDot", "x\r\n..y\r\n.\r\n", "x\r\n.y"},
                      // the plain form then holds the terminator's byte sequence
                      Row{"StuffedLoneDotLine", "a\r\n..\r\nb\r\n.\r\n", "a\r\n.\r\nb"},
                      Row{"BytesAfterTheTerminatorAreDropped", "a\r\n.\r\nb\r\n.\r\n", "a"},
                      Row{"NoTerminatorCopiesEverything", "a\r\n..b\r\nc", "a\r\n.b\r\nc"},
                      Row{"LeadingDotsStayAsTheyAre", "..a\r\n.\r\n", "..a"}, Row{"Empty", "", ""},
                      Row{"TerminatorOnly", "\r\n.\r\n", ""},
                      Row{"EndsWithStuffedLineStart", "a\r\n..", "a\r\n."},
                      Row{"EndsWithPlainLineStart", "a\r\n.", "a\r\n."},
                      Row{"LineStartWithoutDot", "a\r\nb\r\n", "a\r\nb\r\n"},
                      Row{"LoneCr", "a\rb\r", "a\rb\r"},
                      Row{"SingleDotThatIsNoTerminator", "a\r\n.b\r\n.x", "a\r\n.b\r\n.x"},
                      Row{"ThreeDots", "a\r\n...\r\n.\r\n", "a\r\n.."},
                      Row{"CrBeforeTheLineBreak", "a\r\r\n..b\r\n.\r\n", "a\r\r\n.b"},
                      Row{"EmptyLastLine", "a\r\n\r\n.\r\n", "a\r\n"}),
    RowName);

// The old bytes are longer than the two-byte result, so they would show if the size were not cut.
TEST_F(TransformTest, UnstuffReplacesWhatTheDestinationHeld) {
  const Outcome outcome = Unstuff("ab\r\n.\r\n", nullptr, "old content that is longer");
  EXPECT_EQ(outcome.bytes, "ab");
}

// Each side is null once for both copies, while the other side is a real object, so the check has
// to cover both arguments.
TEST_F(TransformTest, UnstuffRejectsMissingObjects) {
  ScopedObject io(NewIoWith(host, "x"));
  EXPECT_EQ(UnstuffMessage(nullptr, io, nullptr), ERR_BAD_POINTER);
  EXPECT_EQ(UnstuffMessage(io, nullptr, nullptr), ERR_BAD_POINTER);
  EXPECT_EQ(StuffMessage(nullptr, io), ERR_BAD_POINTER);
  EXPECT_EQ(StuffMessage(io, nullptr), ERR_BAD_POINTER);
}

// A CR as the last byte of a full block, then LF, two dots and a byte: the
// probe comes from the source, "\r\n." is written, and the next block starts
// three bytes past the block end.
TEST_F(TransformTest, UnstuffStuffedLineStartStraddlingTheBlockEnd) {
  // One byte short of a block, which puts the CR on the block's last byte and the LF at the start
  // of the next.
  const std::string head = Filler(kBlock - 1);
  const Outcome outcome = Unstuff(head + "\r\n..z" + std::string(kTerm));
  EXPECT_EQ(outcome.bytes, head + "\r\n.z") << FirstDifference(head + "\r\n.z", outcome.bytes);
}

TEST_F(TransformTest, UnstuffTerminatorStraddlingTheBlockEnd) {
  // With 1 only the CR lies in the first block; with 5 the whole terminator fits and ends exactly
  // at the block end. The trailing "after" shows that the copy stops there in each case.
  for (size_t before = 1; before <= 5; ++before) {
    SCOPED_TRACE(before);
    const std::string head = Filler(kBlock - before);
    EXPECT_EQ(Unstuff(head + std::string(kTerm) + "after").bytes, head);
  }
}

// Every sequence the scan knows, with its CR placed at each position around
// the first and second block ends (also where the 19 bytes of the fix-up
// shift the first block).
TEST_F(TransformTest, UnstuffSequencesAroundBlockEnds) {
  const std::vector<std::string> sequences = {"\r\n..x",  "\r\n.\r\n", "\r\n.x",    "\r\nx",
                                              "\r\r\n..", "\r\n...",   "\r\n..\r\n"};
  for (bool fixup : {false, true}) {
    // Has a Content-Type after a CR LF and no MIME-Version, so the fix-up does insert its 19 bytes
    // when it is on.
    const std::string header = fixup ? "From: a\r\nContent-Type: text/plain\r\n" : "";
    for (size_t end : {kBlock, 2 * kBlock}) {
      // The longest sequence has six bytes, so the range runs from one that ends exactly at the
      // block end to one that starts two bytes past it.
      for (size_t at = end - 6; at <= end + 2; ++at) {
        for (const std::string& sequence : sequences) {
          // The header's length is taken off the filler, so the sequence's CR stands at offset
          // `at` of the input with or without a header. The tail holds another stuffed line, which
          // shows that scanning goes on correctly after the sequence unless that was the
          // terminator.
          const std::string input = header + Filler(at - header.size()) + sequence +
                                    "tail\r\n..\r\n" + std::string(kTerm);
          const std::string expected = ModelUnstuff(input, fixup);
          const Outcome outcome = Unstuff(input, fixup ? AddMimeVersion : nullptr);
          ASSERT_EQ(outcome.bytes, expected) << "fixup " << fixup << " at " << at << "\n"
                                             << FirstDifference(expected, outcome.bytes);
        }
      }
    }
  }
}

TEST_F(TransformTest, FixupSeesOnlyTheFirstNonEmptyBlock) {
  // The probe's counters are static and outlive a test, so they are reset before each run.
  FixupProbe::calls = 0;
  // Four blocks, the last of ten bytes. One call with a length of kBlock means the later blocks
  // went past the fix-up, and an empty source does not reach it at all.
  Unstuff(Filler(3 * kBlock + 10), FixupProbe::Fixup);
  EXPECT_EQ(FixupProbe::calls, 1u);
  EXPECT_EQ(FixupProbe::lastLength, kBlock);
  FixupProbe::calls = 0;
  Unstuff("", FixupProbe::Fixup);
  EXPECT_EQ(FixupProbe::calls, 0u);
}

TEST_F(TransformTest, MimeVersionIsAddedInTheFirstBlockOnly) {
  const std::string header = "From: a\r\nContent-Type: text/plain\r\n\r\n";
  const Outcome outcome = Unstuff(header + "body\r\n.\r\n", AddMimeVersion);
  EXPECT_EQ(outcome.bytes, "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody");

  // The filler takes up the whole first block, so the Content-Type line starts in the second,
  // where no fix-up runs. The expected bytes are therefore the input less the five bytes of the
  // terminator.
  const std::string late = Filler(kBlock) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n.\r\n";
  EXPECT_EQ(Unstuff(late, AddMimeVersion).bytes, late.substr(0, late.size() - 5));
}

// A message longer than one block that received the MIME-Version line keeps
// every source byte after the first block, in order.
TEST_F(TransformTest, LongMessageWithMimeVersionLosesNoByte) {
  std::string body;
  size_t stuffed = 0;
  // Line lengths run from 1 to 76 so that line breaks fall at varying distances from the block
  // ends, and each seventh line starts with a stuffed dot.
  for (int line = 0; body.size() < 3 * kBlock; ++line) {
    if (line % 7 == 0) {
      body += "..";
      ++stuffed;
    }
    body += Filler(1 + line % 76) + "\r\n";
  }
  const std::string header = "Subject: s\r\nContent-Type: text/plain\r\n\r\n";
  // The body ends in CR LF, so adding ".\r\n" completes the terminator. The size check below
  // therefore takes off kTerm's full five bytes.
  const std::string input = header + "x\r\n" + body + ".\r\n";
  const Outcome outcome = Unstuff(input, AddMimeVersion);
  const std::string expected = ModelUnstuff(input, true);
  EXPECT_EQ(outcome.bytes, expected) << FirstDifference(expected, outcome.bytes);
  // 19 bytes more, one dot less per stuffed line, no terminator.
  EXPECT_EQ(outcome.bytes.size(), input.size() + 19 - stuffed - kTerm.size());
}

// ---- StuffMessage ----

class StuffRowTest : public TransformTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StuffRowTest, GivesTheWireForm) {
  const Outcome outcome = Stuff(GetParam().input);
  EXPECT_EQ(outcome.bytes, GetParam().output) << FirstDifference(GetParam().output, outcome.bytes);
  EXPECT_GE(outcome.result, 0);
  EXPECT_EQ(ModelStuff(GetParam().input), GetParam().output) << "model disagrees";
}

// The terminator is added whatever the input ends with: "a\r\n" becomes "a\r\n\r\n.\r\n", so that
// unstuffing gives back its line break. A dot is doubled only after CR LF, even as the last byte.
// A dot at the very start stays single, matching the unstuff rows, which leave leading dots alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, StuffRowTest,
    ::testing::Values(Row{"TwoLines", "A\r\nB", "A\r\nB\r\n.\r\n"},
                      Row{"DotLine", "x\r\n.y", "x\r\n..y\r\n.\r\n"},
                      Row{"TerminatorSequenceInside", "a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
                      Row{"LeadingDotIsNotDoubled", ".a", ".a\r\n.\r\n"},
                      Row{"Empty", "", "\r\n.\r\n"}, Row{"EndsWithCr", "a\r", "a\r\r\n.\r\n"},
                      Row{"EndsWithLineBreak", "a\r\n", "a\r\n\r\n.\r\n"},
                      Row{"EndsWithLineStartDot", "a\r\n.", "a\r\n..\r\n.\r\n"},
                      Row{"TwoDots", "a\r\n..", "a\r\n...\r\n.\r\n"},
                      Row{"LoneCrAndDot", "a\r.b", "a\r.b\r\n.\r\n"}),
    RowName);

TEST_F(TransformTest, StuffLineStartStraddlingTheBlockEnd) {
  // Cuts the sequence after the CR, after the LF and after the dot in turn. The input also ends in
  // a line start with a dot, which has to be doubled before the terminator follows.
  for (size_t before = 1; before <= 3; ++before) {
    SCOPED_TRACE(before);
    const std::string head = Filler(kBlock - before);
    const std::string input = head + "\r\n.x\r\n.";
    const Outcome outcome = Stuff(input);
    EXPECT_EQ(outcome.bytes, head + "\r\n..x\r\n..\r\n.\r\n");
  }
}

// The destination's bytes are overwritten in place, not cleared first: what
// it held before never shows, whether it was shorter or longer than the
// source or the result.
TEST_F(TransformTest, StuffLeavesNothingOfWhatTheDestinationHeld) {
  const std::string plain = Filler(3 * kBlock) + "\r\n.x";
  const std::string wire = ModelStuff(plain);
  // The plain text has 3 * kBlock + 4 bytes and the wire form 3 * kBlock + 10: one doubled dot and
  // five terminator bytes. The old sizes lie below, at and just above these two lengths, where a
  // wrong final size would leave a 'p' showing.
  for (const size_t previous : {size_t{0}, size_t{10}, plain.size() - 1, plain.size(), wire.size(),
                                wire.size() + 1, 5 * kBlock}) {
    const Outcome outcome = Stuff(plain, std::string(previous, 'p'));
    EXPECT_EQ(outcome.bytes, wire) << previous << ": " << FirstDifference(wire, outcome.bytes);
  }
}

// A copy that ends early leaves no old bytes behind its terminator either.
TEST_F(TransformTest, StuffEndedByAFailedReadCutsTheOldBytes) {
  faults.push_back({HostOp::kReadAt, 2});  // the second block
  // The old content is longer than all that is written, so the size must be cut on the failure
  // path too. The first block and a terminator are still there, and the result reports the
  // failure.
  const Outcome outcome = Stuff(Filler(2 * kBlock), std::string(4 * kBlock, 'p'));
  EXPECT_LT(outcome.result, 0);
  EXPECT_EQ(outcome.bytes, Filler(kBlock) + "\r\n.\r\n");
}

TEST_F(TransformTest, StuffReplacesWhatTheDestinationHeld) {
  EXPECT_EQ(Stuff("ab", "old content that is longer").bytes, "ab\r\n.\r\n");
}

// Output that grows by a third still goes out whole.
TEST_F(TransformTest, StuffBlocksOfDotLines) {
  // Each three bytes CR LF dot grow to four, so the output for a block is larger than the block
  // that was read.
  std::string input;
  while (input.size() < 3 * kBlock) input += "\r\n.";
  const Outcome outcome = Stuff(input);
  EXPECT_EQ(outcome.bytes, ModelStuff(input));
}

// ---- failures ----

struct FaultRow {
  const char* name;
  // Several failures can be planned for one copy; an empty list is the run without faults.
  std::vector<std::pair<HostOp, uint32_t>> faults;
  bool failed;
  std::string output;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// Source for the fault rows: two blocks, the first ending in a stuffed line
// start that straddles into the second.
const std::string kTwoBlocks = Filler(kBlock - 2) + "\r\n..second" + std::string(kTerm);
// The CR LF at the block's end is held back until the next bytes are known. When that read fails,
// the source counts as ended and the pair is written as it stands.
const std::string kFirstBlockPlain = Filler(kBlock - 2) + "\r\n";

class UnstuffFaultTest : public TransformTest, public ::testing::WithParamInterface<FaultRow> {};

// Unlike stuffing, a failed unstuff adds nothing to mark the end: the destination keeps just what
// was written before. The failure of the second size call is reported although all the bytes are
// in place, so callers must look at the result and not at the content alone.
TEST_P(UnstuffFaultTest, EndsTheCopyAndReportsTheFailure) {
  for (const auto& [op, nth] : GetParam().faults) faults.push_back({op, nth});
  const Outcome outcome = Unstuff(kTwoBlocks);
  EXPECT_EQ(outcome.result < 0, GetParam().failed) << outcome.result;
  EXPECT_EQ(outcome.bytes, GetParam().output) << FirstDifference(GetParam().output, outcome.bytes);
}

// The copy reads the source block by block and writes the plain form of
// each: "\r\n" at the first block's end waits for the next block, which
// shows it to begin a stuffed line ("\r\n.second" goes out with it).
INSTANTIATE_TEST_SUITE_P(
    Rows, UnstuffFaultTest,
    ::testing::Values(
        FaultRow{"NoFault", {}, false, Filler(kBlock - 2) + "\r\n.second"},
        FaultRow{"FirstBlockRead", {{HostOp::kReadAt, 1}}, true, ""},
        // the source counts as ending at the first block's end
        FaultRow{"SecondBlockRead", {{HostOp::kReadAt, 2}}, true, kFirstBlockPlain},
        FaultRow{"FirstWrite", {{HostOp::kWriteAt, 1}}, true, ""},
        FaultRow{"SecondWrite", {{HostOp::kWriteAt, 2}}, true, Filler(kBlock - 2)},
        FaultRow{"FinalSize", {{HostOp::kSetSize, 2}}, true, Filler(kBlock - 2) + "\r\n.second"}),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

class StuffFaultTest : public TransformTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(StuffFaultTest, StillEndsWithTheTerminatorAndReportsTheFailure) {
  for (const auto& [op, nth] : GetParam().faults) faults.push_back({op, nth});
  // The CR is the last byte of the first block. If the second read fails, that CR counts as the
  // end of the text and the terminator comes after it, which gives "\r\r\n.\r\n".
  const std::string plain = Filler(kBlock - 1) + "\r\n.second";
  const Outcome outcome = Stuff(plain, "previous bytes");
  EXPECT_EQ(outcome.result < 0, GetParam().failed) << outcome.result;
  EXPECT_EQ(outcome.bytes, GetParam().output) << FirstDifference(GetParam().output, outcome.bytes);
}

// After each of these failures the terminator is still written, so the destination ends as a
// complete message even when no text reached it. Only the result tells that the text was cut.
INSTANTIATE_TEST_SUITE_P(
    Rows, StuffFaultTest,
    ::testing::Values(FaultRow{"NoFault", {}, false, Filler(kBlock - 1) + "\r\n..second\r\n.\r\n"},
                      FaultRow{"FirstBlockRead", {{HostOp::kReadAt, 1}}, true, "\r\n.\r\n"},
                      // the source counts as ending at the first block's end
                      FaultRow{"SecondBlockRead",
                               {{HostOp::kReadAt, 2}},
                               true,
                               Filler(kBlock - 1) + "\r\r\n.\r\n"},
                      FaultRow{"BlockWrite", {{HostOp::kWriteAt, 1}}, true, "\r\n.\r\n"}),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

// The terminator is the last write; when it fails, that failure is the result.
TEST_F(TransformTest, StuffReportsAFailedTerminatorWrite) {
  const std::string plain = Filler(kBlock - 1) + "\r\n.second";
  ScopedObject source(NewIoWith(host, plain));
  ScopedObject destination(host.NewTempIo());
  // A first run without faults counts the writes. Clearing sets the counter back, so the count is
  // also the number of the last write, which is then made to fail in a second run on the same
  // text.
  host.Faults().Clear();
  ASSERT_GE(StuffMessage(source, destination), 0);
  const uint32_t writes = host.Faults().Calls(HostOp::kWriteAt);
  faults.push_back({HostOp::kWriteAt, writes});
  const Outcome outcome = Stuff(plain);
  // Compared with the exact code and not just the sign: the failure of the write itself has to
  // come through. The text before the terminator stays in place.
  EXPECT_EQ(outcome.result, ERR_NOT_AVAILABLE);
  EXPECT_EQ(outcome.bytes, Filler(kBlock - 1) + "\r\n..second");
}

// A failed clearing of the destination leaves no old bytes behind the result.
TEST_F(TransformTest, FailedClearingIsMadeGood) {
  const std::string previous(100, 'p');
  // The first size call fails in both copies below, because Run arms this list each time. The 100
  // old bytes exceed either result, so both copies must still bring the destination to its exact
  // size and answer success.
  faults.push_back({HostOp::kSetSize, 1});
  Outcome outcome = Unstuff("ab\r\n..c\r\n.\r\n", nullptr, previous);
  EXPECT_GE(outcome.result, 0);
  EXPECT_EQ(outcome.bytes, "ab\r\n.c");
  outcome = Stuff("ab", previous);
  EXPECT_GE(outcome.result, 0);
  EXPECT_EQ(outcome.bytes, "ab\r\n.\r\n");
}

// ---- AddMimeVersion ----

struct MimeRow {
  const char* name;
  std::string block;
  std::string fixed;
};
void PrintTo(const MimeRow& row, std::ostream* os) { *os << row.name; }

class MimeVersionTest : public ::testing::TestWithParam<MimeRow> {};

TEST_P(MimeVersionTest, InsertsBeforeTheHeaderContentType) {
  const MimeRow& row = GetParam();
  // Larger than any row's block: the line is inserted in place, so the bytes from Content-Type on
  // need room to move up.
  uint8_t buffer[pop3::wire::kUnstuffBufferSize] = {};
  std::memcpy(buffer, row.block.data(), row.block.size());
  // The return value is the new length, 19 more when the line was inserted and unchanged
  // otherwise.
  const uint32_t length = AddMimeVersion(buffer, static_cast<uint32_t>(row.block.size()),
                                         pop3::wire::kUnstuffBufferSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), length), row.fixed);
  EXPECT_EQ(contenttest::ModelAddMimeVersion(row.block), row.fixed) << "model disagrees";
}

// The line goes in only if a CR LF followed by Content-Type comes before the blank line; a block
// without a blank line counts as header throughout. A MIME-Version line prevents it in any letter
// case, as the first line, further down the header or even in the body. The field names found keep
// their own spelling.
INSTANTIATE_TEST_SUITE_P(
    Rows, MimeVersionTest,
    ::testing::Values(
        MimeRow{"HeaderField", "From: a\r\nContent-Type: text/plain\r\n\r\nbody",
                "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody"},
        MimeRow{"LowerCaseFieldName", "From: a\r\ncontent-type: text/plain\r\n\r\nb",
                "From: a\r\nMIME-Version: 1.0\r\ncontent-type: text/plain\r\n\r\nb"},
        MimeRow{"BeforeTheFirstOfTwo", "A: 1\r\nContent-Type: a\r\nContent-Type: b\r\n",
                "A: 1\r\nMIME-Version: 1.0\r\nContent-Type: a\r\nContent-Type: b\r\n"},
        MimeRow{"NoBlankLine", "A: 1\r\nContent-Type: a",
                "A: 1\r\nMIME-Version: 1.0\r\nContent-Type: a"},
        // no CR LF in front of the first line
        MimeRow{"FirstLineIsContentType", "Content-Type: a\r\n\r\nb", "Content-Type: a\r\n\r\nb"},
        MimeRow{"OnlyInTheBody", "A: 1\r\n\r\nContent-Type: a\r\n",
                "A: 1\r\n\r\nContent-Type: a\r\n"},
        // the field as the first line, with no CR LF before it
        MimeRow{"MimeVersionIsTheFirstLine", "MIME-Version: 1.0\r\nA: 1\r\nContent-Type: a\r\n",
                "MIME-Version: 1.0\r\nA: 1\r\nContent-Type: a\r\n"},
        MimeRow{"MimeVersionInTheBodyInLowerCase",
                "A: 1\r\nContent-Type: a\r\n\r\nx\r\nmime-version: 2\r\n",
                "A: 1\r\nContent-Type: a\r\n\r\nx\r\nmime-version: 2\r\n"},
        MimeRow{"MimeVersionFirstInLowerCase", "mime-version: 1.0\r\nContent-Type: a\r\n",
                "mime-version: 1.0\r\nContent-Type: a\r\n"},
        MimeRow{"MimeVersionPresent", "A: 1\r\nMIME-Version: 1.0\r\nContent-Type: a\r\n",
                "A: 1\r\nMIME-Version: 1.0\r\nContent-Type: a\r\n"},
        MimeRow{"NoContentType", "A: 1\r\n\r\nb", "A: 1\r\n\r\nb"}, MimeRow{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<MimeRow>& row) { return std::string(row.param.name); });

// The new length must stay below the capacity and may not equal it. The block has 21 bytes: with a
// capacity of 40, 21 + 19 does not fit and the bytes stay untouched; with 41 the line goes in and
// the length becomes 40.
TEST(MimeVersionEdgeTest, NeedsRoomBelowTheCapacity) {
  const std::string block = "A: 1\r\nContent-Type: a";
  const uint32_t length = static_cast<uint32_t>(block.size());
  std::vector<uint8_t> buffer(block.size() + 19);
  std::memcpy(buffer.data(), block.data(), block.size());
  EXPECT_EQ(AddMimeVersion(buffer.data(), length, length + 19), length);
  EXPECT_EQ(std::memcmp(buffer.data(), block.data(), block.size()), 0);
  buffer.resize(block.size() + 20);
  // The buffer's address is taken anew because resize may have moved the bytes.
  EXPECT_EQ(AddMimeVersion(buffer.data(), length, length + 20), length + 19);
  // A null block is not touched and its length comes back as given.
  EXPECT_EQ(AddMimeVersion(nullptr, 7, 100), 7u);
}

// ---- FindNoCase ----

struct FindRow {
  const char* name;
  // These views refer to string literals, which last for the whole program, so the stored rows
  // stay valid.
  std::string_view data;
  std::string_view pattern;
  int at;  // -1: none
};
void PrintTo(const FindRow& row, std::ostream* os) { *os << row.name; }

class FindNoCaseTest : public ::testing::TestWithParam<FindRow> {};

TEST_P(FindNoCaseTest, FindsTheFirstMatch) {
  const FindRow& row = GetParam();
  const auto* data = reinterpret_cast<const uint8_t*>(row.data.data());
  const uint8_t* found = FindNoCase(data, static_cast<uint32_t>(row.data.size()),
                                    reinterpret_cast<const uint8_t*>(row.pattern.data()),
                                    static_cast<uint32_t>(row.pattern.size()));
  if (row.at < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    // The result points into the searched data and not to a copy, so it is compared by address.
    EXPECT_EQ(found, data + row.at);
  }
}

// The pattern's first byte must match exactly and only the rest ignores case: "abc" is not found
// in "xAbC" but is found at 1 in "xaBC". Folding applies to letters alone, so '[' and '{' differ
// although their codes are as far apart as 'A' and 'a'. An empty pattern finds nothing instead of
// matching at 0, and a match may end on the last byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, FindNoCaseTest,
    ::testing::Values(FindRow{"AtTheStart", "abc", "ab", 0},
                      FindRow{"EndsOnTheLastByte", "xxabc", "abc", 2},
                      FindRow{"RestIgnoresCase", "xAbC", "abc", -1},
                      FindRow{"RestIgnoresCaseAfterExactFirst", "xaBC", "abc", 1},
                      FindRow{"FirstMatchWins", "\r\nA\r\na", "\r\na", 0},
                      FindRow{"PatternLongerThanData", "ab", "abc", -1},
                      FindRow{"EmptyPattern", "abc", "", -1}, FindRow{"EmptyData", "", "a", -1},
                      FindRow{"NoMatch", "abcdef", "xyz", -1},
                      FindRow{"LettersOnly", "\r\n[", "\r\n{", -1}),
    [](const ::testing::TestParamInfo<FindRow>& row) { return std::string(row.param.name); });

// Both lengths are 1 here, so the answer comes from the null pointers and not from an empty range.
TEST(FindNoCaseEdgeTest, NullArgumentsFindNothing) {
  const uint8_t bytes[] = {'a'};
  EXPECT_EQ(FindNoCase(nullptr, 1, bytes, 1), nullptr);
  EXPECT_EQ(FindNoCase(bytes, 1, nullptr, 1), nullptr);
}

}  // namespace
