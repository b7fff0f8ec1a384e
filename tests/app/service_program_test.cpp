// The program as a service: --version, check-config, serve --config with
// its errors, readiness and reloads told over $NOTIFY_SOCKET, SIGHUP with a
// broken and a good file, and the log lines for the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/demo_mailbox_server.h"
#include "app/service_runner.h"
#include "line_client.h"
#include "program_run.h"

#ifndef POP3GUARD_PATH
#error "POP3GUARD_PATH names the program under test"
#endif

namespace app_test {
namespace {

// Upper limit handed to each wait on the program's exit or on one of its log lines.
constexpr std::chrono::seconds kWait(60);

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A free loopback port (nothing listens on it once this returns).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so bind lets the kernel pick an unused one and
  // getsockname reads back which it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket has to be closed before the number is used, or the program under test could not
  // bind the same port.
  close(fd);
  return ntohs(address.sin_port);
}

// The service manager's end of $NOTIFY_SOCKET, set in the environment the
// program inherits while this lives.
class ServiceManager {
 public:
  explicit ServiceManager(const std::string& path) : path_(path) {
    // A datagram socket keeps each notification a separate message. Close-on-exec keeps the
    // manager's end out of the program under test.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field holds leaves the last zero of the initialiser
    // in place, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Once bound, the socket queues what arrives, so a notification sent before the test calls
    // Next() is not lost.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A child gets its environment when it is started, so this object has to be built before the
    // ProgramRun that should notify it.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Programs started by later tests must not inherit this address. Closing the descriptor leaves
  // the socket's file behind, so it is unlinked separately.
  ~ServiceManager() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
  }
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Takes exactly one datagram, waiting up to 60 s, so a test can check the order of the states
  // one by one. A timeout or an error comes back as text in parentheses, which then shows up in
  // the failed comparison.
  std::string Next() {
    pollfd in = {fd_, POLLIN, 0};
    if (poll(&in, 1, 60000) <= 0) {
      return "(none)";
    }
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(got));
  }

 private:
  const std::string path_;
  int fd_ = -1;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// Gives each test a fresh folder and the name of a configuration file in it. The file does not
// exist until the test calls Write().
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp puts the final name over the X's in place, so this must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/pop3guard-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/pop3guard.conf";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the program is started or signalled. Each call replaces the earlier content.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::trunc) << text; }

  std::string folder_;
  std::string file_;
};

TEST_F(ServiceProgramTest, VersionTellsThePlugin) {
  ProgramRun run(POP3GUARD_PATH, {"--version"});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kWait), 0);
  EXPECT_TRUE(std::regex_search(
      run.Stdout(),
      std::regex("^pop3guard \\d+\\.\\d+\\.\\d+\n"
                 "plug-in libpop3protocoller\\.so \\(/.*/libpop3protocoller\\.so\\)\n"
                 "  plug-in id 40025, task interface 23, version 1, subtype 0, instance data 88 "
                 "bytes\n"
                 "  metadata 118 bytes, MD5 digest [0-9a-f]{32} of bytes 0\\.\\.101: checked, it "
                 "matches\n$")))
      << run.Stdout();

  // A plug-in that cannot be loaded changes the exit code to 1, but the reason is still expected
  // on stdout, as part of the version report.
  ProgramRun missing(POP3GUARD_PATH, {"--version", "--plugin", "/nonexistent/libx.so"});
  ASSERT_TRUE(missing.Started());
  EXPECT_EQ(missing.Wait(kWait), 1);
  EXPECT_NE(missing.Stdout().find("plug-in /nonexistent/libx.so: cannot be loaded: "),
            std::string::npos)
      << missing.Stdout();
}

TEST_F(ServiceProgramTest, CheckConfigTellsOkOrEveryError) {
  Write(
      "# two routes\n[route a]\nlisten = 127.0.0.1:2001\nupstream = pop.example.org:995\n"
      "upstream-tls = yes\n[route b]\nlisten = 127.0.0.1:2002\nupstream = h:110\n");
  ProgramRun good(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(good.Started());
  EXPECT_EQ(good.Wait(kWait), 0);
  EXPECT_EQ(good.Stdout(),
            "configuration OK: " + file_ +
                ", 2 routes\n"
                "  route a: 127.0.0.1:2001 -> pop.example.org:995 (implicit TLS, certificate "
                "verified against the system's store), plain clients\n"
                "  route b: 127.0.0.1:2002 -> h:110 (plain), plain clients\n");
  EXPECT_TRUE(good.StderrLines().empty());

  Write("max-sessions = none\n[route a]\nupstream = h:1\nlisten-tls = " + file_ + " " + file_ +
        "\n");
  ProgramRun bad(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(bad.Started());
  EXPECT_EQ(bad.Wait(kWait), 1);
  EXPECT_EQ(bad.Stdout(), "");
  EXPECT_EQ(bad.StderrLines(),
            std::vector<std::string>{file_ + ":1: max-sessions wants a number from 1 to 1000000, "
                                             "not 'none'"});

  // Good values, but the key is no key: check-config loads the TLS files.
  Write("[route a]\nupstream = h:1\nlisten-tls = " + file_ + " " + file_ + "\n");
  ProgramRun tls(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(tls.Started());
  EXPECT_EQ(tls.Wait(kWait), 1);
  const std::vector<std::string> lines = tls.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(file_ + ":1: route a: bad listen-tls: ", 0), 0u) << lines[0];

  ProgramRun none(POP3GUARD_PATH, {"check-config", folder_ + "/missing.conf"});
  ASSERT_TRUE(none.Started());
  EXPECT_EQ(none.Wait(kWait), 1);
  EXPECT_EQ(none.StderrLines(), std::vector<std::string>{folder_ + "/missing.conf: cannot read: "
                                                                   "No such file or directory"});
}

// check-config prepares what serve prepares: a quarantine whose folders
// cannot be made is refused by both, with the same reason.
TEST_F(ServiceProgramTest, CheckConfigRefusesWhatServeRefuses) {
  Write("quarantine = " + file_ + "/q\n[route a]\nlisten = 127.0.0.1:0\nupstream = 127.0.0.1:1\n");
  ProgramRun check(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(check.Started());
  EXPECT_EQ(check.Wait(kWait), 1);
  EXPECT_EQ(check.Stdout(), "");
  const std::vector<std::string> lines = check.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string reason = file_ + ": quarantine: ";
  EXPECT_EQ(lines[0].rfind(reason, 0), 0u) << lines[0];

  ProgramRun serve(POP3GUARD_PATH, {"serve", "--config", file_});
  ASSERT_TRUE(serve.Started());
  EXPECT_NE(serve.Wait(kWait), 0);
  EXPECT_NE(Joined(serve.StderrLines()).find(lines[0].substr(file_.size() + 2)), std::string::npos)
      << Joined(serve.StderrLines());
}

// check-config names each route's own checker, and a route's checker that
// cannot be prepared is told with the route.
TEST_F(ServiceProgramTest, CheckConfigTellsEachRoutesOwnChecker) {
  const std::string routes =
      "[route a]\nlisten = 127.0.0.1:2001\nupstream = h:110\n[route b]\nlisten = "
      "127.0.0.1:2002\nupstream = h:110\naction = log\n";
  Write(routes);
  ProgramRun good(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(good.Started());
  EXPECT_EQ(good.Wait(kWait), 0);
  EXPECT_EQ(good.Stdout(),
            "configuration OK: " + file_ +
                ", 2 routes\n"
                "  route a: 127.0.0.1:2001 -> h:110 (plain), plain clients\n"
                "  route b: 127.0.0.1:2002 -> h:110 (plain), plain clients\n"
                "  route b: checker: built-in test-string check, infected mail only logged "
                "(action log)\n");

  Write(routes + "quarantine = " + file_ + "/q\n");
  ProgramRun bad(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(bad.Started());
  EXPECT_EQ(bad.Wait(kWait), 1);
  const std::vector<std::string> lines = bad.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(file_ + ":4: route b: quarantine: ", 0), 0u) << lines[0];
}

// As root, --as-user checks with the user's rights: a quarantine in a folder
// only root may enter passes as root and is refused as the user, and so is
// a file only root can read.
TEST_F(ServiceProgramTest, CheckConfigAsTheServiceUser) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root and the user nobody";
  }
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  const std::string closed = folder_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  Write("quarantine = closed/q\n[route a]\nlisten = 127.0.0.1:0\nupstream = h:1\n");
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  ProgramRun as(POP3GUARD_PATH, {"check-config", "--as-user", "nobody", file_});
  ASSERT_TRUE(as.Started());
  EXPECT_EQ(as.Wait(kWait), 1);
  EXPECT_EQ(as.Stdout(), "checked as user nobody (uid " + std::to_string(nobody->pw_uid) +
                             ", gid " + std::to_string(nobody->pw_gid) + ")\n");
  std::vector<std::string> lines = as.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(file_ + ": quarantine: ", 0), 0u) << lines[0];

  ProgramRun root(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(root.Started());
  EXPECT_EQ(root.Wait(kWait), 0) << Joined(root.StderrLines());

  // The file itself, readable by root only.
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  ProgramRun unreadable(POP3GUARD_PATH, {"check-config", "--as-user", "nobody", file_});
  ASSERT_TRUE(unreadable.Started());
  EXPECT_EQ(unreadable.Wait(kWait), 1);
  lines = unreadable.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], file_ + ": cannot read: Permission denied");

  // Only root can take on another user's ids.
  if (access("/usr/bin/setpriv", X_OK) == 0) {
    ProgramRun notRoot(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
         "--clear-groups", POP3GUARD_PATH, "check-config", "--as-user", "nobody", file_});
    ASSERT_TRUE(notRoot.Started());
    EXPECT_EQ(notRoot.Wait(kWait), 1);
    EXPECT_EQ(notRoot.StderrLines(),
              std::vector<std::string>{
                  "check-config --as-user needs root (it takes on the user's rights)"});
  }

  ProgramRun nobodyThere(POP3GUARD_PATH, {"check-config", "--as-user", "no-such-user-x", file_});
  ASSERT_TRUE(nobodyThere.Started());
  EXPECT_EQ(nobodyThere.Wait(kWait), 1);
  EXPECT_EQ(nobodyThere.StderrLines(),
            std::vector<std::string>{"check-config --as-user: no user 'no-such-user-x'"});
}

// The new bounds are keys of the file as well, told by their file names.
TEST_F(ServiceProgramTest, CheckConfigTakesTheTimeOutsAndMetricsLimits) {
  Write(
      "connect-timeout = 2s\nhandshake-timeout = 500ms\nproxy-header-timeout = 3\n"
      "metrics-timeout = 0\nmetrics-max-connections = 4\n[route a]\nupstream = h:1\n");
  ProgramRun run(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kWait), 1);
  EXPECT_EQ(run.StderrLines(),
            std::vector<std::string>{file_ + ":4: metrics-timeout wants seconds (60, 60s) or "
                                             "milliseconds (500ms) from 1 ms to a day, not '0'"});
}

// A configured string never reaches the output with its control bytes.
TEST_F(ServiceProgramTest, CheckConfigShowsControlBytesEscaped) {
  Write("[route a]\nupstream = h:1\nupstream-tls = yes\nca-file = /nonexistent/x\x1b[2J\x7f\n");
  ProgramRun run(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kWait), 1);
  EXPECT_EQ(Joined(run.StderrLines()).find('\x1b'), std::string::npos);
  EXPECT_EQ(Joined(run.StderrLines()).find('\x7f'), std::string::npos);
  EXPECT_NE(Joined(run.StderrLines()).find("/nonexistent/x\\x1b[2J\\x7f"), std::string::npos)
      << Joined(run.StderrLines());
}

// The user check-config warns about is the one the shipped unit runs as.
TEST(ServiceUnitTest, TheServiceUserIsTheUnitsUser) {
  std::ifstream unit(std::string(POP3_SOURCE_DIR) + "/packaging/pop3guard.service");
  ASSERT_TRUE(unit.is_open());
  std::string line;
  std::string user;
  while (std::getline(unit, line)) {
    if (line.rfind("User=", 0) == 0) {
      user = line.substr(5);
    }
  }
  EXPECT_EQ(user, app::kServiceUser);
}

TEST_F(ServiceProgramTest, CheckConfigTellsTheRoutesThatTakeProxyHeaders) {
  Write(
      "[route balanced]\nlisten = 127.0.0.1:2001\nupstream = h:110\nproxy-protocol = yes\n"
      "proxy-protocol-from = 10.0.0.2/31,::1\n[route local]\nlisten = 127.0.0.1:2002\n"
      "upstream = h:110\n");
  ProgramRun good(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(good.Started());
  EXPECT_EQ(good.Wait(kWait), 0);
  // An address without a prefix length is shown as a range of one host: ::1 becomes ::1/128. The
  // route without proxy-protocol gets no such ending.
  EXPECT_EQ(good.Stdout(),
            "configuration OK: " + file_ +
                ", 2 routes\n"
                "  route balanced: 127.0.0.1:2001 -> h:110 (plain), plain clients, PROXY protocol "
                "headers from 10.0.0.2/31,::1/128\n"
                "  route local: 127.0.0.1:2002 -> h:110 (plain), plain clients\n");

  // A bad range is told with its line, and so is a range for a route that
  // takes no headers.
  Write(
      "[route balanced]\nlisten = 127.0.0.1:2001\nupstream = h:110\nproxy-protocol = yes\n"
      "proxy-protocol-from = 10.0.0.0/33\n[route local]\nlisten = 127.0.0.1:2002\n"
      "upstream = h:110\nproxy-protocol-from = 10.0.0.0/8\n");
  ProgramRun bad(POP3GUARD_PATH, {"check-config", file_});
  ASSERT_TRUE(bad.Started());
  EXPECT_EQ(bad.Wait(kWait), 1);
  EXPECT_EQ(bad.Stdout(), "");
  const std::vector<std::string> lines = bad.StderrLines();
  ASSERT_EQ(lines.size(), 2u) << bad.Stdout();
  EXPECT_EQ(lines[0].rfind(file_ + ":5: proxy-protocol-from wants CIDR[,CIDR...] (such as "
                                   "10.0.0.0/8,2001:db8::/32): '10.0.0.0/33' ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], file_ + ":9: proxy-protocol-from needs proxy-protocol");
}

TEST_F(ServiceProgramTest, ABadFileStopsTheStartWithExitTwo) {
  Write("[route a]\nupstream = h:1\nmetrics = 127.0.0.1:9100\n");
  ProgramRun run(POP3GUARD_PATH, {"serve", "--config", file_});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kWait), 2);
  const std::vector<std::string> lines = run.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" pop3guard: error: " + file_ +
                          ":3: 'metrics' is a global setting: put it before the first [route] "
                          "section"),
            std::string::npos)
      << lines[0];
}

// Readiness once the listeners are up, RELOADING and READY around each
// reload, a broken file refused (the old routes serve on), a good one put
// in place, STOPPING at the end; with stderr taken for the journal, the
// lines carry their priority instead of a timestamp.
TEST_F(ServiceProgramTest, ReadinessAndReloadsAreTold) {
  app::DemoMailboxServer alice(app::DemoMessages());
  std::string error;
  ASSERT_EQ(alice.Start(&error), ERR_OK) << error;
  const uint16_t first = FreePort();
  const uint16_t second = FreePort();
  const std::string route = "[route alice]\nlisten = " + Loopback(first) +
                            "\nupstream = " + Loopback(alice.Port()) + "\n";
  Write("trace-level = 0\n" + route);
  ServiceManager manager(folder_ + "/notify");
  ProgramRun run(POP3GUARD_PATH, {"serve", "--config", file_});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 1 route");
  {
    LineClient client(first);  // listening by the time READY came
    EXPECT_EQ(client.Read("\r\n"), "+OK pop3guard demo mailbox ready\r\n");
  }

  Write("trace-level = 0\n" + route + "bogus\n");
  run.Signal(SIGHUP);
  EXPECT_TRUE(std::regex_match(manager.Next(), std::regex("RELOADING=1\nMONOTONIC_USEC=\\d+")));
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 1 route");
  EXPECT_FALSE(run.WaitForLine("reload refused: " + file_ +
                                   ":5: expected KEY = VALUE, a [route NAME] header or a # comment",
                               kWait)
                   .empty());
  EXPECT_FALSE(run.WaitForLine("reload refused: the old settings stay", kWait).empty());

  // The largest message size waits for a restart: the bounds line shows
  // the running value and the pending one.
  Write("trace-level = 0\nmax-message-size = 2M\n" + route + "[route again]\nlisten = " +
        Loopback(second) + "\nupstream = " + Loopback(alice.Port()) + "\n");
  run.Signal(SIGHUP);
  EXPECT_TRUE(std::regex_match(manager.Next(), std::regex("RELOADING=1\nMONOTONIC_USEC=\\d+")));
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 2 routes");
  {
    LineClient client(second);
    EXPECT_EQ(client.Read("\r\n"), "+OK pop3guard demo mailbox ready\r\n");
  }
  EXPECT_FALSE(run.WaitForLine("route again: listening on " + Loopback(second), kWait).empty());
  EXPECT_FALSE(run.WaitForLine("reload: max-message-size changed; it takes effect when pop3guard "
                               "is started again, the running value stays",
                               kWait)
                   .empty());
  EXPECT_FALSE(
      run.WaitForLine("bounds: server reply time-out 60 s, idle time-out 600 s, largest message "
                      "256 MiB (2 MiB after a restart), temporary space 4 GiB in",
                      kWait)
          .empty());

  run.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(run.Wait(kWait), 0);
}

TEST_F(ServiceProgramTest, LinesForTheJournal) {
  app::DemoMailboxServer alice(app::DemoMessages());
  std::string error;
  ASSERT_EQ(alice.Start(&error), ERR_OK) << error;
  // The program's stderr is the pipe of ProgramRun; JOURNAL_STREAM names
  // its device and inode the way systemd does, read in the child.
  Write("trace-level = 0\n[route alice]\nlisten = 127.0.0.1:0\nupstream = " +
        Loopback(alice.Port()) + "\n");
  const std::string script = folder_ + "/journal.sh";
  // stat -L follows /dev/stderr to the pipe itself and prints device:inode. exec replaces the
  // shell by the program under the same process id, so the SIGTERM sent later reaches the program
  // and not a shell in between.
  std::ofstream(script) << "#!/bin/sh\nJOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \""
                        << POP3GUARD_PATH << "\" \"$@\"\n";
  // A file made by ofstream has no execute permission. The script's stream is already closed here,
  // which matters because Linux refuses to execute a file that is open for writing.
  chmod(script.c_str(), 0755);
  ProgramRun run(script, {"serve", "--config", file_});
  ASSERT_TRUE(run.Started());
  EXPECT_FALSE(run.WaitForLine("route alice: listening on", kWait).empty());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kWait), 0);
  // Collected after the exit so that the very last line is among them.
  const std::vector<std::string> lines = run.StderrLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // Priorities 3, 4 and 6 are error, warning and info. The character after the prefix may not be
    // another '<', so a doubled prefix fails, and so does a line that starts with a timestamp.
    EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>[^<].*"))) << line;
  }
  EXPECT_EQ(lines.back(), "<6>stopped");
}

}  // namespace
}  // namespace app_test
