#include "checker/scanner_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace checker {
namespace {

using std::chrono::milliseconds;

// A folder of small scanner scripts, removed at the end.
class ScriptDir {
 public:
  // If no folder could be made, path_ stays empty and the destructor removes nothing.
  ScriptDir() {
    char pattern[] = "/tmp/scanner_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~ScriptDir() {
    if (!path_.empty()) {
      const std::string cmd = "rm -rf '" + path_ + "'";
      [[maybe_unused]] const int rc = std::system(cmd.c_str());
    }
  }
  // A copy would remove the same folder a second time, possibly while the first object still uses
  // it.
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // Writes an executable /bin/sh script and answers its path.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // script is run, because Linux refuses to execute a file that is still open for writing.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Hands out `total` bytes of a repeating pattern, block by block.
BlockReader Generated(uint64_t total, uint64_t* handedOut = nullptr) {
  // The position is on the heap, so copies of the reader continue one sequence instead of each
  // starting again.
  auto sent = std::make_shared<uint64_t>(0);
  return [total, sent, handedOut](char* buffer, size_t size) -> int64_t {
    // Once everything is handed out this is 0, which tells the caller that the input has ended.
    const uint64_t n = std::min<uint64_t>(size, total - *sent);
    // Counting from the start of the message keeps the pattern unbroken across blocks: after 26
    // bytes the next block starts with 'a' again.
    for (uint64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (*sent + i) % 26);
    *sent += n;
    // The caller's counter is updated on each call, so it must outlive the reader.
    if (handedOut != nullptr) *handedOut = *sent;
    return static_cast<int64_t>(n);
  };
}

BlockReader FromString(std::string text) {
  // Text and position are both shared by copies of the reader, and the text lives as long as any
  // of them.
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<size_t>(0);
  return [data, at](char* buffer, size_t size) -> int64_t {
    const size_t n = std::min(size, data->size() - *at);
    data->copy(buffer, n, *at);
    *at += n;
    return static_cast<int64_t>(n);
  };
}

struct ExitCase {
  const char* name;
  std::string body;
  CheckVerdict verdict;
  // Only a part of the detail is compared, so a row need not repeat the full wording.
  std::string detailPart;
};

TEST(ScannerProcessTest, ExitCodeIsTheVerdict) {
  ScriptDir dir;
  // Each script first reads all its input with cat. Otherwise the run with exit 0 could not count
  // as clean, and the others would mix in the case of unread input, which has a test of its own.
  const std::vector<ExitCase> cases = {
      {"clean", "cat >/dev/null; echo 'stdin: OK'; exit 0", CheckVerdict::kClean, "stdin: OK"},
      {"infected", "cat >/dev/null; echo 'stdin: Test-Sig FOUND'; exit 1", CheckVerdict::kInfected,
       "stdin: Test-Sig FOUND"},
      {"finding on stderr after noise", "cat >/dev/null; echo noise; echo 'x FOUND' >&2; exit 1",
       CheckVerdict::kInfected, "x FOUND"},
      {"infected, silent", "cat >/dev/null; exit 1", CheckVerdict::kInfected, "infection"},
      {"error code 2", "cat >/dev/null; echo 'cannot open db'; exit 2", CheckVerdict::kError,
       "code 2: cannot open db"},
      {"error code 127", "cat >/dev/null; exit 127", CheckVerdict::kError, "code 127"},
      {"killed by a signal", "cat >/dev/null; kill -9 $$", CheckVerdict::kError, "signal 9"},
  };
  for (const ExitCase& c : cases) {
    // The same file is overwritten for each row, which is possible because Run has returned and
    // the previous script has ended.
    const std::string script = dir.Script("s", c.body);
    const ScanOutcome out =
        ScannerProcess::Run({script}, milliseconds(20000), FromString("Subject: x\r\n\r\nbody"));
    EXPECT_EQ(out.verdict, c.verdict) << c.name;
    EXPECT_NE(out.detail.find(c.detailPart), std::string::npos) << c.name << ": " << out.detail;
    EXPECT_FALSE(out.timedOut) << c.name;
  }
}

TEST(ScannerProcessTest, ArgumentsArePassedWithoutAShell) {
  ScriptDir dir;
  // Each argument arrives whole; nothing is expanded.
  const std::string script =
      dir.Script("args",
                 "cat >/dev/null; [ \"$#\" = 3 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;x' ] "
                 "&& [ \"$3\" = '*' ] && exit 0; echo \"got $# args\"; exit 2");
  const ScanOutcome out =
      ScannerProcess::Run({script, "a b", "$HOME;x", "*"}, milliseconds(20000), FromString("m"));
  EXPECT_EQ(out.verdict, CheckVerdict::kClean) << out.detail;
}

// A script without a "#!" line runs under the shell, arguments and all.
TEST(ScannerProcessTest, ScriptWithoutAnInterpreterLineRunsUnderTheShell) {
  ScriptDir dir;
  const std::string script = dir.path() + "/plain";
  std::ofstream(script) << "cat >/dev/null; [ \"$1\" = 'a b' ] && echo 'stdin: X FOUND' && exit 1\n"
                        << "exit 2\n";
  ::chmod(script.c_str(), 0755);
  const ScanOutcome out =
      ScannerProcess::Run({script, "a b"}, milliseconds(20000), FromString("m"));
  EXPECT_EQ(out.verdict, CheckVerdict::kInfected) << out.detail;
  EXPECT_NE(out.detail.find("X FOUND"), std::string::npos) << out.detail;
}

TEST(ScannerProcessTest, ProgramIsFoundOnThePath) {
  // This program reads nothing, but the message is empty, so no input is left unread and exit 0
  // still counts as clean.
  const ScanOutcome out = ScannerProcess::Run({"true"}, milliseconds(20000), FromString(""));
  EXPECT_EQ(out.verdict, CheckVerdict::kClean) << out.detail;
}

TEST(ScannerProcessTest, MissingProgramIsAnError) {
  const ScanOutcome out =
      ScannerProcess::Run({"/nonexistent/scanner-program"}, milliseconds(20000), FromString("m"));
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
  // A program that cannot be started must be told apart from one that ran and returned an error
  // code.
  EXPECT_NE(out.detail.find("could not be started"), std::string::npos) << out.detail;
}

TEST(ScannerProcessTest, TimeOutKillsTheWholeProcessGroup) {
  ScriptDir dir;
  // The script writes the process id of its background sleep here, so that the test can look for
  // that process after the time-out.
  const std::string pidFile = dir.path() + "/child.pid";
  const std::string script =
      dir.Script("slow", "sleep 120 & echo $! > '" + pidFile + "'; wait; exit 0");
  const auto start = std::chrono::steady_clock::now();
  const ScanOutcome out = ScannerProcess::Run({script}, milliseconds(500), FromString("m"));
  // The bound lies far above the 500 ms limit, to allow for a slow machine, but below the 120
  // seconds of the sleep. A Run that waited for the sleep to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
  EXPECT_NE(out.detail.find("timed out"), std::string::npos) << out.detail;

  // The background sleep was in the scanner's group: it is gone or a zombie.
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  // Looks up to 500 times with 10 ms between, about 5 seconds in all. In a line such as "1234
  // (sleep) Z" the third field is the state; if the file is gone, the read fails and that counts
  // as ended too.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pidField, comm, state;
    gone = !(stat >> pidField >> comm >> state) || state == "Z";
    if (!gone) ::usleep(10000);  // the kill is sent; the kernel finishes it
  }
  EXPECT_TRUE(gone);
}

TEST(ScannerProcessTest, ScannerThatDoesNotReadItsInput) {
  ScriptDir dir;
  const std::string quietClean = dir.Script("noread0", "exit 0");
  const std::string quietInfected = dir.Script("noread1", "echo 'early FOUND'; exit 1");

  // A message larger than any pipe buffer: writing it meets a closed pipe,
  // which must cost neither the process (SIGPIPE) nor the verdict.
  const uint64_t big = 8 * 1024 * 1024;
  // The finding holds although the input was cut short, since a scanner may stop at the first hit.
  ScanOutcome out = ScannerProcess::Run({quietInfected}, milliseconds(20000), Generated(big));
  EXPECT_EQ(out.verdict, CheckVerdict::kInfected) << out.detail;
  EXPECT_EQ(out.detail, "early FOUND");

  // "Clean" about a message it never read is no verdict.
  out = ScannerProcess::Run({quietClean}, milliseconds(20000), Generated(big));
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
  EXPECT_NE(out.detail.find("without reading"), std::string::npos) << out.detail;

  // And the process still takes SIGPIPE as before (nothing left pending).
  sigset_t pending;
  sigpending(&pending);
  // A blocked SIGPIPE left pending would strike later, when the caller unblocks it.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ScannerProcessTest, ScannerThatNeverReadsNorExitsTimesOut) {
  ScriptDir dir;
  // exec replaces the shell, so the sleeping program is the direct child. It never reads, so the 4
  // MiB message fills the pipe and the time limit must also work while input is still waiting to
  // be written.
  const std::string stuck = dir.Script("stuck", "exec sleep 120");
  const ScanOutcome out =
      ScannerProcess::Run({stuck}, milliseconds(300), Generated(4 * 1024 * 1024));
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
}

TEST(ScannerProcessTest, LargeMessageIsStreamedWhole) {
  ScriptDir dir;
  const std::string counter = dir.Script("count", "wc -c | tr -d ' '");
  // The extra 7 bytes make the last block a partial one, so a lost or padded tail changes the
  // count.
  const uint64_t total = 20 * 1024 * 1024 + 7;
  uint64_t handedOut = 0;
  const ScanOutcome out =
      ScannerProcess::Run({counter}, milliseconds(60000), Generated(total, &handedOut));
  EXPECT_EQ(out.verdict, CheckVerdict::kClean) << out.detail;
  // The script prints how many bytes reached it, 20971527, and that line comes back as the detail.
  EXPECT_EQ(out.detail, std::to_string(total));
  EXPECT_EQ(handedOut, total);
}

TEST(ScannerProcessTest, FloodOfOutputWhileReadingDoesNotDeadlock) {
  ScriptDir dir;
  // The script writes 2,000,000 bytes before it reads anything. If Run wrote the whole message
  // first and read the output afterwards, both sides would wait on full pipes until the time
  // limit.
  const std::string noisy =
      dir.Script("noisy", "head -c 2000000 /dev/zero | tr '\\0' 'n'; cat >/dev/null; exit 0");
  const ScanOutcome out =
      ScannerProcess::Run({noisy}, milliseconds(60000), Generated(2 * 1024 * 1024));
  EXPECT_EQ(out.verdict, CheckVerdict::kClean) << out.detail;
  EXPECT_LE(out.detail.size(), 200u);
}

TEST(ScannerProcessTest, UnreadableMessageIsAnError) {
  ScriptDir dir;
  const std::string reader = dir.Script("reader", "cat >/dev/null; exit 0");
  int calls = 0;
  const ScanOutcome out =
      ScannerProcess::Run({reader}, milliseconds(20000), [&calls](char* b, size_t) -> int64_t {
        // The first call delivers one byte and the second fails, so the scanner has already
        // received part of the message. Its exit code 0 must not turn that into a clean verdict.
        if (++calls == 1) {
          b[0] = 'x';
          return 1;
        }
        return -1;
      });
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
  EXPECT_NE(out.detail.find("could not be read"), std::string::npos) << out.detail;
}

TEST(ScannerProcessTest, ScannerSeesOnlyItsStandardDescriptors) {
  ScriptDir dir;
  // A descriptor of ours without close-on-exec, as a careless caller might
  // leave one (a client socket, say).
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in the scanner anyway, so only a higher one can show a leak.
  ASSERT_GE(leaked, 3);
  const std::string probe =
      dir.Script("fds", "cat >/dev/null; [ -e /proc/self/fd/" + std::to_string(leaked) +
                            " ] && { echo leaked; exit 2; }; exit 0");
  const ScanOutcome out = ScannerProcess::Run({probe}, milliseconds(20000), FromString("m"));
  ::close(leaked);
  // The script exits 0 only if that descriptor number does not exist on its side; otherwise the
  // detail shows "leaked".
  EXPECT_EQ(out.verdict, CheckVerdict::kClean) << out.detail;
}

// pop3guard killed outright (no handler runs, no destructor) while a scanner
// hangs on a message: the scanner must go too, since nothing would ever
// read its verdict or reap it.
TEST(ScannerProcessTest, AScannerDoesNotOutliveItsCaller) {
  ScriptDir dir;
  const std::string fifo = dir.path() + "/pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int pidReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pidReader, 0);
  // Tells its pid, then neither reads nor ends.
  const std::string hanging = dir.Script("hang", "echo $$ > '" + fifo + "'; exec sleep 600");

  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // pop3guard's stand-in: one check that would last ten minutes.
    ScannerProcess::Run({hanging}, std::chrono::minutes(10), FromString("Subject: x\r\n\r\n"));
    ::_exit(0);
  }
  // The scanner's pid, once it runs.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pidReader, POLLIN, 0};
    if (::poll(&ready, 1, 1000) > 0) {
      char buffer[32];
      const ssize_t n = ::read(pidReader, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(pidReader);
  const pid_t scanner = static_cast<pid_t>(std::atol(text.c_str()));
  ::kill(caller, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ASSERT_GT(scanner, 0) << "the scanner did not start";

  // The scanner is not our child: its end is watched through a pidfd.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, scanner, 0));
  if (watch < 0 && errno == ESRCH) {
    return;  // gone already
  }
  ASSERT_GE(watch, 0) << std::strerror(errno);
  pollfd ended{watch, POLLIN, 0};
  const int rc = ::poll(&ended, 1, 30000);
  ::close(watch);
  if (rc != 1) {
    ::kill(scanner, SIGKILL);
  }
  EXPECT_EQ(rc, 1) << "the scanner " << scanner << " still runs after its caller was killed";
}

// A stop's EndAll ends a scan in progress at once, the scanner's whole
// group with it; the scans after it run as usual.
TEST(ScannerProcessTest, EndAllEndsTheScansRunningNow) {
  ScriptDir dir;
  const std::string pidFile = dir.path() + "/child.pid";
  const std::string started = dir.path() + "/started";
  const std::string hung = dir.Script(
      "hung", "sleep 600 & echo $! > '" + pidFile + "'; touch '" + started + "'; wait; exit 0");
  ScanOutcome out;
  std::thread check([&] {
    out = ScannerProcess::Run({hung}, std::chrono::minutes(10), FromString("Subject: x\r\n\r\n"));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t killed = 0;
  while (killed == 0 && std::chrono::steady_clock::now() < deadline) {
    if (::access(started.c_str(), F_OK) == 0) {
      killed = ScannerProcess::EndAll();
    } else {
      ::usleep(10000);  // polling for the scanner's start
    }
  }
  check.join();
  EXPECT_EQ(killed, 1U);
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(out.verdict, CheckVerdict::kError);
  EXPECT_EQ(out.detail, "the scanner was killed: pop3guard is stopping");

  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pidField, comm, state;
    gone = !(stat >> pidField >> comm >> state) || state == "Z";
    if (!gone) ::usleep(10000);  // the kill is sent; the kernel finishes it
  }
  EXPECT_TRUE(gone) << "the scanner's child " << child << " still runs";

  EXPECT_EQ(ScannerProcess::EndAll(), 0U);
  const ScanOutcome after = ScannerProcess::Run({dir.Script("clean", "cat >/dev/null; exit 0")},
                                                std::chrono::minutes(1), FromString("m"));
  EXPECT_EQ(after.verdict, CheckVerdict::kClean) << after.detail;
  EXPECT_FALSE(after.stopped);
}

}  // namespace
}  // namespace checker
