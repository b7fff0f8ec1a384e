// The quarantine Maildir.
#include "checker/quarantine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace checker {
namespace {

// A uid that is not ours, for folders another user made.
constexpr uid_t kOtherUid = 65534;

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

QuarantineRecord Record(const std::string& user = "alice") {
  return {"main", user, "UID-17", "infected (Eicar-Signature)", 1799999999};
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

TEST_F(QuarantineTest, PrepareMakesTheMaildirAndACopyLandsInNewWithItsRecord) {
  Quarantine q(root_ + "/q");
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  Quarantine again(root_ + "/q");  // a reload: it is there, and ours
  ASSERT_TRUE(again.Prepare(&error)) << error;
  for (const char* sub : {"/q", "/q/tmp", "/q/new", "/q/cur"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((root_ + sub).c_str(), &info), 0) << sub;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  // Bytes of every value, more than one block; the plain form's last line
  // gets its line break.
  std::string message = "From: a\r\n\r\n";
  for (int i = 0; i < 200000; ++i) message.push_back(static_cast<char>(i % 256));
  std::string path;
  ASSERT_TRUE(q.Store(StringBlockReader(message), Record(), &path, &error)) << error;
  EXPECT_EQ(path, root_ + "/q/new/" + Quarantine::KeptName("main", "alice", message));
  EXPECT_EQ(Slurp(path),
            "X-Pop3guard-Quarantine: route=main; user=alice; uidl=UID-17; "
            "verdict=infected (Eicar-Signature); time=2027-01-15T07:59:59Z\r\n" +
                message + "\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 1u);  // the tmp/ name is gone
  EXPECT_TRUE(Names(root_ + "/q/tmp").empty());
}

// Each folder another user could have planted: refused, naming the folder
// and what is wrong with it.
TEST_F(QuarantineTest, PrepareRefusesAFolderThatIsNotOursAlone) {
  const std::string q = root_ + "/q";
  struct Case {
    const char* name;
    bool needsRoot;  // chown to another uid
    std::function<void()> plant;
    std::string reason;    // how the error starts
    std::string dir = "";  // the quarantine, when not q
  };
  const std::vector<Case> cases = {
      {"owned by another user", true,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::chown(q.c_str(), kOtherUid, kOtherUid), 0);
       },
       "quarantine folder " + q + " is owned by uid 65534, not by pop3guard's uid " +
           std::to_string(::geteuid())},
      {"writable by others", false,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(q.c_str(), 0777), 0);
       },
       "quarantine folder " + q + " has mode 0777: writable by group or others"},
      {"writable by the group", false,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(q.c_str(), 0770), 0);
       },
       "quarantine folder " + q + " has mode 0770: writable by group or others"},
      {"a symlink to a folder", false,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), q.c_str()), 0);
       },
       "quarantine folder " + q + " is a symlink"},
      {"a plain file", false, [&] { std::ofstream(q) << "x"; },
       "quarantine folder " + q + " is no folder"},
      {"new/ a symlink elsewhere", false,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (q + "/new").c_str()), 0);
       },
       "quarantine folder " + q + "/new is a symlink"},
      {"tmp/ owned by another user", true,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((q + "/tmp").c_str(), 0700), 0);
         ASSERT_EQ(::chown((q + "/tmp").c_str(), kOtherUid, kOtherUid), 0);
       },
       "quarantine folder " + q + "/tmp is owned by uid 65534"},
      {"cur/ writable by others", false,
       [&] {
         ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((q + "/cur").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((q + "/cur").c_str(), 0703), 0);
       },
       "quarantine folder " + q + "/cur has mode 0703: writable by group or others"},
      {"a folder below a file", false, [&] { std::ofstream(root_ + "/file") << "x"; },
       "quarantine folder " + root_ + "/file/q: Not a directory", root_ + "/file/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "rm -rf '" + root_ + "'/*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a folder away
    }
    c.plant();
    Quarantine quarantine(c.dir.empty() ? q : c.dir);
    std::string error;
    EXPECT_FALSE(quarantine.Prepare(&error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    std::string path;
    EXPECT_FALSE(quarantine.Store(StringBlockReader("m"), Record(), &path, &error));
    EXPECT_TRUE(Names(root_ + "/elsewhere").empty());
  }
}

TEST_F(QuarantineTest, TheSameMessageIsKeptOnce) {
  Quarantine q(root_);
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  const std::string message = "Subject: x\r\n\r\nbody";
  std::string first;
  ASSERT_TRUE(q.Store(StringBlockReader(message), Record(), &first, &error)) << error;
  const std::string kept = Slurp(first);
  for (int poll = 0; poll < 3; ++poll) {
    QuarantineRecord later = Record();
    later.time += 60 * (poll + 1);
    std::string path;
    ASSERT_TRUE(q.Store(StringBlockReader(message), later, &path, &error)) << error;
    EXPECT_EQ(path, first);  // the copy there already, reported again
  }
  EXPECT_EQ(Names(root_ + "/new").size(), 1u);
  EXPECT_EQ(Slurp(first), kept);  // the first record stays
  EXPECT_TRUE(Names(root_ + "/tmp").empty());

  // Another user's copy of the same message is a record of its own; a
  // different message another copy.
  std::string bobs;
  ASSERT_TRUE(q.Store(StringBlockReader(message), Record("bob"), &bobs, &error)) << error;
  EXPECT_NE(bobs, first);
  std::string other;
  ASSERT_TRUE(q.Store(StringBlockReader(message + "!"), Record(), &other, &error)) << error;
  EXPECT_EQ(Names(root_ + "/new").size(), 3u);

  // A reader moved the first copy to cur/ with its flags: still kept.
  const std::string name = first.substr(first.rfind('/') + 1);
  const std::string seen = root_ + "/cur/" + name + ":2,S";
  ASSERT_EQ(::rename(first.c_str(), seen.c_str()), 0);
  std::string path;
  ASSERT_TRUE(q.Store(StringBlockReader(message), Record(), &path, &error)) << error;
  EXPECT_EQ(path, seen);
  EXPECT_EQ(Names(root_ + "/new").size(), 2u);
}

TEST_F(QuarantineTest, ChecksAtOnceKeepOneCopyOfEachMessage) {
  Quarantine q(root_);
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  std::vector<std::thread> threads;
  std::vector<std::set<std::string>> paths(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&q, &paths, t] {
      for (int i = 0; i < 25; ++i) {
        // Every thread keeps the same 25 messages.
        const std::string message = "m" + std::to_string(i);
        std::string path;
        std::string why;
        EXPECT_TRUE(q.Store(StringBlockReader(message), Record(), &path, &why)) << why;
        paths[t].insert(path);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Names(root_ + "/new").size(), 25u);
  EXPECT_TRUE(Names(root_ + "/tmp").empty());
  for (const std::set<std::string>& each : paths) EXPECT_EQ(each, paths[0]);
}

TEST_F(QuarantineTest, HeldFoldersAreUsedWhateverTheirNamesBecome) {
  // new/ swapped for a symlink after the start: the copy still goes into
  // the folder that was checked, never through the link.
  Quarantine q(root_ + "/q");
  std::string error;
  ASSERT_TRUE(q.Prepare(&error)) << error;
  ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(::rename((root_ + "/q/new").c_str(), (root_ + "/q/held").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (root_ + "/q/new").c_str()), 0);
  std::string path;
  ASSERT_TRUE(q.Store(StringBlockReader("m"), Record(), &path, &error)) << error;
  EXPECT_TRUE(Names(root_ + "/elsewhere").empty());
  EXPECT_EQ(Names(root_ + "/q/held").size(), 1u);
}

TEST_F(QuarantineTest, FailuresLeaveNoFileBehind) {
  std::string error;
  {
    // tmp/ gone after the start.
    Quarantine q(root_ + "/a");
    ASSERT_TRUE(q.Prepare(&error));
    ASSERT_EQ(::rmdir((root_ + "/a/tmp").c_str()), 0);
    std::string path;
    EXPECT_FALSE(q.Store(StringBlockReader("m"), Record(), &path, &error));
    EXPECT_EQ(error.rfind("quarantine file " + root_ + "/a/tmp/", 0), 0u) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  }
  {
    // new/ gone after the start: the link fails, the tmp/ file goes.
    Quarantine q(root_ + "/b");
    ASSERT_TRUE(q.Prepare(&error));
    ASSERT_EQ(::rmdir((root_ + "/b/new").c_str()), 0);
    std::string path;
    EXPECT_FALSE(q.Store(StringBlockReader("m"), Record(), &path, &error));
    EXPECT_EQ(error.rfind("quarantine file " + root_ + "/b/new/", 0), 0u) << error;
    EXPECT_TRUE(Names(root_ + "/b/tmp").empty());
  }
  {
    // The message cannot be read.
    Quarantine q(root_ + "/c");
    ASSERT_TRUE(q.Prepare(&error));
    std::string path;
    EXPECT_FALSE(q.Store([](char*, size_t) -> int64_t { return -1; }, Record(), &path, &error));
    EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
    EXPECT_TRUE(Names(root_ + "/c/tmp").empty());
    EXPECT_TRUE(Names(root_ + "/c/new").empty());
  }
  {
    // Never prepared (or its Prepare failed).
    Quarantine q(root_ + "/d");
    std::string path;
    EXPECT_FALSE(q.Store(StringBlockReader("m"), Record(), &path, &error));
    EXPECT_EQ(error, "the quarantine folder " + root_ + "/d was not opened");
  }
}

TEST(QuarantineVerdictTest, NamesTheFindingWhenThereIsOne) {
  EXPECT_EQ(QuarantineVerdict(true, "Eicar"), "infected (Eicar)");
  EXPECT_EQ(QuarantineVerdict(true, ""), "infected");
  EXPECT_EQ(QuarantineVerdict(false, "time-out"), "not checked (time-out)");
  EXPECT_EQ(QuarantineVerdict(false, ""), "not checked");
}

TEST_F(QuarantineTest, TheRecordLineHoldsPrintableBoundedValuesOnly) {
  QuarantineRecord record;
  record.route = "main\r\nX-Injected: yes";
  record.user = "al;ice=1\t\xc3\xa9";
  record.uidl = std::string(500, 'u');
  record.time = 0;
  const std::string line = Quarantine::RecordLine(record);
  EXPECT_EQ(line, "X-Pop3guard-Quarantine: route=main??X-Injected: yes; user=al?ice?1???; uidl=" +
                      std::string(Quarantine::kMaxValueBytes, 'u') +
                      "...; verdict=unknown; time=1970-01-01T00:00:00Z\r\n");
}

}  // namespace
}  // namespace checker
