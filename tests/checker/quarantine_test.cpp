// The quarantine Maildir.
#include "checker/quarantine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace checker {
namespace {

// Leaves out the "." and ".." entries, so an empty folder gives an empty list. A folder that
// cannot be opened gives an empty list as well.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fixture object of its own and so a fresh folder, which keeps files of one test
// out of the counts of another.
class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and root_ is set from
    // it only after the call.
    char pattern[] = "/tmp/quarantine_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
  }
  std::string root_;
};

TEST_F(QuarantineTest, PrepareMakesTheMaildirAndWritesLandInNew) {
  Quarantine q(root_ + "/q");
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  ASSERT_TRUE(q.Prepare(&error)) << error;  // again: it is there
  for (const char* sub : {"/q/tmp", "/q/new", "/q/cur"}) {
    struct stat info {};
    ASSERT_EQ(::stat((root_ + sub).c_str(), &info), 0) << sub;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits, leaving the permissions: only the owner may enter.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  // Bytes of every value, more than one block; the plain form's last line
  // gets its line break.
  std::string message = "From: a\r\n\r\n";
  // The bytes run through all 256 values, NUL, CR and LF included, so nothing may be treated as
  // text on the way. The last one is 199999 % 256 = 63, a question mark, so the message ends
  // without a line break and Store has to add CR LF.
  for (int i = 0; i < 200000; ++i) message.push_back(static_cast<char>(i % 256));
  std::string path;
  ASSERT_TRUE(q.Store(StringBlockReader(message), &path, &error)) << error;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(path.rfind(root_ + "/q/new/", 0), 0u) << path;
  EXPECT_EQ(Slurp(path), message + "\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A stored message is moved out of tmp/, not copied, so nothing may remain there.
  EXPECT_TRUE(Names(root_ + "/q/tmp").empty());
}

TEST_F(QuarantineTest, NamesAreUniqueAcrossThreads) {
  Quarantine q(root_);
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // All threads share one Quarantine, while path and error text are local to each call. If two
    // calls chose the same name, one file would replace the other or a Store would fail, and fewer
    // than 8 * 25 = 200 files would be left.
    threads.emplace_back([&q] {
      for (int i = 0; i < 25; ++i) {
        std::string path;
        std::string why;
        EXPECT_TRUE(q.Store(StringBlockReader("m"), &path, &why)) << why;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> names = Names(root_ + "/new");
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 200u);
}

TEST_F(QuarantineTest, FailuresLeaveNoFileBehind) {
  // A tmp/ that is a file, not a folder: refused whoever runs the test.
  std::string error;
  {
    Quarantine q(root_ + "/a");
    ASSERT_TRUE(q.Prepare(&error));
    // rmdir works only on an empty folder, which tmp/ still is right after Prepare.
    ASSERT_EQ(::rmdir((root_ + "/a/tmp").c_str()), 0);
    std::ofstream(root_ + "/a/tmp") << "x";
    std::string path;
    EXPECT_FALSE(q.Store(StringBlockReader("m"), &path, &error));
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  }
  {
    // A new/ that is missing: the rename fails, the tmp/ file goes.
    Quarantine q(root_ + "/b");
    ASSERT_TRUE(q.Prepare(&error));
    ASSERT_EQ(::rmdir((root_ + "/b/new").c_str()), 0);
    std::string path;
    EXPECT_FALSE(q.Store(StringBlockReader("m"), &path, &error));
    EXPECT_TRUE(Names(root_ + "/b/tmp").empty());
  }
  {
    // The message cannot be read.
    Quarantine q(root_ + "/c");
    ASSERT_TRUE(q.Prepare(&error));
    std::string path;
    // A negative result is how a block reader reports a failed read. The message may not reach
    // new/, and its started file may not stay in tmp/.
    EXPECT_FALSE(q.Store([](char*, size_t) -> int64_t { return -1; }, &path, &error));
    EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
    EXPECT_TRUE(Names(root_ + "/c/tmp").empty());
    EXPECT_TRUE(Names(root_ + "/c/new").empty());
  }
}

TEST_F(QuarantineTest, PrepareRefusesAFileInTheWay) {
  std::ofstream(root_ + "/file") << "x";
  Quarantine q(root_ + "/file");
  std::string error;
  EXPECT_FALSE(q.Prepare(&error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  // Here the file is a parent of the wanted folder rather than the folder itself.
  Quarantine below(root_ + "/file/q");
  EXPECT_FALSE(below.Prepare(&error));
}

}  // namespace
}  // namespace checker
