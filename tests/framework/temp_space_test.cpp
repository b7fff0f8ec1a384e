// Limits of the host's temporary IO: one object's size and the total of all
// objects, in memory and spilled to a file alike.
#include "framework/temp_space.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "framework/host.h"
#include "host/host_object.h"
#include "tests/support/io_util.h"

namespace {

using testing_support::ReadAll;
using testing_support::ScopedObject;

// The limits carry these names into the refusal text, where the tests look for them to see which
// of the two limits said no.
constexpr char kObjectSetting[] = "--max-message-size";
constexpr char kTotalSetting[] = "--max-temp-space";

// A limit of 0 leaves that bound off, so NewHost(t, 100, 0) bounds single objects only and
// NewHost(t, 0, 250) only their sum. The host comes back on the heap so that a test can destroy it
// at a point of its choosing.
std::unique_ptr<framework::Host> NewHost(uint64_t spillThreshold, uint64_t maxObject,
                                         uint64_t maxTotal) {
  framework::HostOptions options;
  options.spillThreshold = spillThreshold;
  framework::TempSpaceLimits limits;
  limits.maxObjectSize = maxObject;
  limits.maxTotal = maxTotal;
  limits.maxObjectSizeSetting = kObjectSetting;
  limits.maxTotalSetting = kTotalSetting;
  return std::make_unique<framework::Host>(options, limits);
}

// The length is narrowed to 32 bits, so a test string has to stay below 4 GiB.
HostError Write(HostObject* io, uint64_t offset, const std::string& bytes) {
  return host::WriteAt(io, nullptr, offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
uint64_t SizeOf(HostObject* io) {
  uint64_t size = 0;
  EXPECT_EQ(host::GetSize(io, &size), ERR_OK);
  return size;
}

// Every case runs in memory and with a threshold so small that the stream
// spills to a file at its first bytes.
class TempSpaceTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  // The refusal text is static, not part of a host, so text left by an earlier test on this thread
  // would otherwise still be there.
  void SetUp() override { framework::TempSpace::ClearRefusal(); }
};

// 1 GiB lies far above the few hundred bytes written here, so nothing spills; 4 lies below the
// first 10-byte write, so that write already does.
INSTANTIATE_TEST_SUITE_P(Storage, TempSpaceTest, ::testing::Values(uint64_t{1} << 30, uint64_t{4}),
                         [](const ::testing::TestParamInfo<uint64_t>& param) {
                           return param.param < 64 ? std::string("Spilled")
                                                   : std::string("InMemory");
                         });

// What counts is the end of the write, offset plus length, against a limit of 100: 10 + 90 = 100
// fits, 95 + 6 = 101 does not, although only 6 bytes are new.
struct ObjectLimitCase {
  const char* name;
  uint64_t offset;  // where the second write starts
  size_t length;    // its length, after 10 bytes written at 0
  bool refused;
};

TEST_P(TempSpaceTest, OneObjectStopsAtItsLimit) {
  const ObjectLimitCase cases[] = {
      {"up to the limit exactly", 10, 90, false},
      {"one byte past the limit", 10, 91, true},
      {"a gap that ends past the limit", 95, 6, true},
      {"rewriting inside the limit", 0, 100, false},
      {"far past the limit", 1000, 1, true},
  };
  for (const ObjectLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a host of its own, so that the exact counts below (10 bytes in use, 1
    // refusal) do not depend on the cases before it.
    auto owned = NewHost(GetParam(), 100, 0);
    framework::Host& host = *owned;
    ScopedObject io(host.NewTempIo());
    ASSERT_EQ(Write(io, 0, std::string(10, 'a')), ERR_OK);
    const HostError rc = Write(io, c.offset, std::string(c.length, 'b'));
    if (c.refused) {
      EXPECT_EQ(rc, ERR_NO_MEMORY);
      // Nothing of the refused write is kept, nothing is taken.
      EXPECT_EQ(SizeOf(io), 10u);
      EXPECT_EQ(ReadAll(io), std::string(10, 'a'));
      EXPECT_EQ(host.TempSpaceUse().InUse(), 10u);
      EXPECT_EQ(host.TempSpaceUse().Refusals(), 1u);
      // Cases share one thread and nothing clears the text between them; an accepted case that
      // follows a refused one expects an empty text, so it has to be taken here.
      const std::string refusal = framework::TempSpace::TakeRefusal();
      EXPECT_NE(refusal.find("100 bytes"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(kObjectSetting), std::string::npos) << refusal;
    } else {
      EXPECT_EQ(rc, ERR_OK);
      // Use follows the object's size, not the bytes written: rewriting 100 bytes over the first
      // 10 counts 100, not 110.
      EXPECT_EQ(host.TempSpaceUse().InUse(), SizeOf(io));
      EXPECT_EQ(framework::TempSpace::TakeRefusal(), "");
    }
  }
}

// Growing by SetSize is charged like a write, though no data arrives. A refused growth leaves the
// size at 0, and shrinking from 100 to 30 gives 70 bytes back at once.
TEST_P(TempSpaceTest, SetSizeIsBoundToo) {
  auto owned = NewHost(GetParam(), 100, 0);
  framework::Host& host = *owned;
  ScopedObject io(host.NewTempIo());
  EXPECT_EQ(host::SetSize(io, 101), ERR_NO_MEMORY);
  EXPECT_EQ(SizeOf(io), 0u);
  EXPECT_EQ(host::SetSize(io, 100), ERR_OK);
  EXPECT_EQ(host.TempSpaceUse().InUse(), 100u);
  EXPECT_EQ(host::SetSize(io, 30), ERR_OK);
  EXPECT_EQ(host.TempSpaceUse().InUse(), 30u);
}

TEST_P(TempSpaceTest, TotalCountsEveryObjectAndComesBackOnClose) {
  auto owned = NewHost(GetParam(), 0, 250);
  framework::Host& host = *owned;
  ScopedObject first(host.NewTempIo());
  ScopedObject second(host.NewTempIo());
  ScopedObject third(host.NewTempIo());
  ASSERT_EQ(Write(first, 0, std::string(100, 'x')), ERR_OK);
  ASSERT_EQ(Write(second, 0, std::string(100, 'y')), ERR_OK);
  EXPECT_EQ(host.TempSpaceUse().InUse(), 200u);
  // The third object would take the total past 250: refused, the others
  // stay as they are.
  EXPECT_EQ(Write(third, 0, std::string(51, 'z')), ERR_NO_MEMORY);
  const std::string refusal = framework::TempSpace::TakeRefusal();
  EXPECT_NE(refusal.find(kTotalSetting), std::string::npos) << refusal;
  EXPECT_EQ(SizeOf(third), 0u);
  // The refusal does not spoil the object: 200 + 50 = 250 meets the total exactly and is accepted,
  // where 51 made 251.
  EXPECT_EQ(Write(third, 0, std::string(50, 'z')), ERR_OK);
  EXPECT_EQ(host.TempSpaceUse().InUse(), 250u);
  EXPECT_EQ(host.TempSpaceUse().Peak(), 250u);
  // A closed object gives its bytes back at once.
  first.Reset();
  EXPECT_EQ(host.TempSpaceUse().InUse(), 150u);
  // Use is 150 after the first close, so 100 more bytes bring it to 250 again. That works only if
  // the closed object's share really came back, and it leaves the peak where it was.
  EXPECT_EQ(Write(third, 50, std::string(100, 'z')), ERR_OK);
  EXPECT_EQ(ReadAll(third), std::string(50, 'z') + std::string(100, 'z'));
  second.Reset();
  third.Reset();
  EXPECT_EQ(host.TempSpaceUse().InUse(), 0u);
  // The peak is a high-water mark: closing everything brings use to 0 but does not lower it.
  EXPECT_EQ(host.TempSpaceUse().Peak(), 250u);
}

TEST_P(TempSpaceTest, ObjectsLeftOpenAreGivenBackWithTheHost) {
  auto host = NewHost(GetParam(), 0, 1000);
  // Held as a plain pointer because the host is to close it; a scoped owner would close it a
  // second time after the host is gone.
  HostObject* io = host->NewTempIo();
  ASSERT_EQ(Write(io, 0, std::string(300, 'q')), ERR_OK);
  // The reference points into the host and dangles after the reset, so use is read before it.
  const framework::TempSpace& space = host->TempSpaceUse();
  EXPECT_EQ(space.InUse(), 300u);
  host.reset();  // closes io; nothing to check after, but asan sees no leak
}

TEST(TempSpace, RefusalIsNotedForTheThreadThatAsked) {
  auto owned = NewHost(1 << 20, 10, 0);
  framework::Host& host = *owned;
  framework::TempSpace::ClearRefusal();
  std::string seenThere;
  std::thread other([&] {
    ScopedObject io(host.NewTempIo());
    EXPECT_EQ(Write(io, 0, std::string(11, 'a')), ERR_NO_MEMORY);
    seenThere = framework::TempSpace::TakeRefusal();
  });
  other.join();
  EXPECT_NE(seenThere, "");
  EXPECT_EQ(framework::TempSpace::TakeRefusal(), "");
}

#ifndef _WIN32
// A spill file that cannot be made or written is this thread's refusal
// too, naming the operation, the folder, its setting and the system's
// error: the session's end line then tells the operator what to fix.
TEST(TempSpace, ASpillFileThatFailsIsNamedWithItsFolder) {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / ("spill-test-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path tiny = work / "tiny";
  fs::create_directories(tiny);
  // Tests run as root: a tmpfs of 64 KiB fills at once.
  const bool mounted = mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=64k") == 0;
  const struct {
    std::string folder;
    std::string refusal;  // "": the write works
  } cases[] = {
      {(work / "missing").string(), "cannot make a spill file in " + (work / "missing").string() +
                                        " (--temp-dir): No such file or directory"},
      {mounted ? tiny.string() : "", mounted ? "cannot write a spill file in " + tiny.string() +
                                                   " (--temp-dir): No space left on device"
                                             : ""},
      {work.string(), ""},
  };
  for (const auto& c : cases) {
    if (c.folder.empty()) {
      continue;
    }
    SCOPED_TRACE(c.folder);
    framework::HostOptions options;
    options.spillThreshold = 16;
    options.tempDirectory = c.folder;
    framework::TempSpaceLimits limits;
    limits.tempDirSetting = "--temp-dir";
    framework::Host host(options, limits);
    ScopedObject io(host.NewTempIo());
    framework::TempSpace::ClearRefusal();
    const HostError rc = Write(io, 0, std::string(256 * 1024, 'a'));
    EXPECT_EQ(HostFailed(rc), !c.refusal.empty());
    EXPECT_EQ(framework::TempSpace::TakeRefusal(), c.refusal);
    // A later write that works tells nothing old.
    EXPECT_EQ(Write(io, 0, "b"), ERR_OK);
    EXPECT_EQ(framework::TempSpace::TakeRefusal(), "");
  }
  if (mounted) {
    umount2(tiny.c_str(), MNT_DETACH);
  }
  fs::remove_all(work);
}
#endif  // a tmpfs mount and the system's error for it: Linux only

TEST(TempSpace, NoLimitsTakeEverything) {
  // A host built without limits has neither bound, yet it still counts what is in use.
  framework::Host host;
  ScopedObject io(host.NewTempIo());
  EXPECT_EQ(Write(io, 0, std::string(4096, 'a')), ERR_OK);
  EXPECT_EQ(host.TempSpaceUse().InUse(), 4096u);
  EXPECT_EQ(host.TempSpaceUse().Refusals(), 0u);
}

}  // namespace
