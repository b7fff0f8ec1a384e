// The readiness protocol toward the service manager, on real datagram
// sockets (a path and an abstract name), and the log lines' form for the
// journal.
#include "app/systemd_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>

#include "app/logger.h"

namespace app_test {
namespace {

// A bound datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  // `address`: a path, or "@name" for an abstract one.
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    // The address must not be empty and has to fit in sun_path. The zeroed structure supplies the
    // terminator that this copy leaves out.
    std::memcpy(bound.sun_path, address.data(), address.size());
    const bool abstract = address.front() == '@';
    if (abstract) {
      // An abstract name starts with a zero byte in the kernel's form, and '@' is just its
      // printable spelling.
      bound.sun_path[0] = '\0';
    }
    // The length is part of an abstract name, so a counted terminator would make it a different
    // name from the one the notifier sends to. "@ab" counts 3 bytes after the offset, while the
    // path "/ab" counts 4 with its terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (abstract ? 0 : 1));
    // Kept as a flag so that the test can stop with an assertion before it waits for a datagram
    // that could not arrive.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&bound), length) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    // An abstract name disappears with its socket, whereas a path stays in the file system until
    // it is unlinked.
    if (address_.front() == '/') {
      unlink(address_.c_str());
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  // The next datagram, "(none)" after 30 s.
  std::string Next() {
    // Waiting first with a limit keeps a lost notification from hanging the test in recv.
    pollfd in = {fd_, POLLIN, 0};
    if (poll(&in, 1, 30000) <= 0) {
      return "(none)";
    }
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(got));
  }

 private:
  const std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SystemdNotifierTest, NotifiesAPathAndAnAbstractSocket) {
  // The process id in both names keeps test runs at the same time from binding the same address.
  const std::string path = ::testing::TempDir() + "/notify-" + std::to_string(getpid());
  const std::string abstract = "@pop3guard-test-" + std::to_string(getpid());
  for (const std::string& address : {path, abstract}) {
    SCOPED_TRACE(address);
    NotifySocket manager(address);
    ASSERT_TRUE(manager.Bound());
    const app::SystemdNotifier notifier(address);
    EXPECT_TRUE(notifier.Enabled());
    std::string error;
    ASSERT_TRUE(notifier.Notify("READY=1\nSTATUS=serving 2 routes", &error)) << error;
    // The two assignments have to arrive together in one datagram, with the line feed between them
    // unchanged.
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving 2 routes");
    ASSERT_TRUE(notifier.Notify(app::SystemdNotifier::ReloadingState(), &error)) << error;
    EXPECT_TRUE(std::regex_match(manager.Next(), std::regex("RELOADING=1\nMONOTONIC_USEC=\\d+")));
  }
}

TEST(SystemdNotifierTest, FailuresAreTold) {
  std::string error;
  EXPECT_FALSE(app::SystemdNotifier("relative/path").Notify("READY=1", &error));
  EXPECT_EQ(error, "NOTIFY_SOCKET is neither a path nor an abstract name");
  // With the slash this is 201 characters, more than the 108 bytes of sun_path on Linux, so it
  // must be refused and not cut to another path.
  EXPECT_FALSE(app::SystemdNotifier("/" + std::string(200, 'x')).Notify("READY=1", &error));
  EXPECT_EQ(error, "NOTIFY_SOCKET is too long");
  // The address is well formed but no socket is bound there, so this failure comes from the system
  // and carries its error text.
  const std::string nobody = ::testing::TempDir() + "/no-manager-here";
  EXPECT_FALSE(app::SystemdNotifier(nobody).Notify("READY=1", &error));
  EXPECT_EQ(error, "cannot notify " + nobody + ": No such file or directory");
  // Nowhere to send it: nothing to do.
  EXPECT_FALSE(app::SystemdNotifier().Enabled());
  // A notifier without an address reports success, so callers can notify without asking Enabled()
  // first.
  EXPECT_TRUE(app::SystemdNotifier().Notify("READY=1", &error));
}

// A manager that reads nothing fills its socket: the notification fails
// with the reason instead of waiting for room.
TEST(SystemdNotifierTest, AManagerThatDoesNotReadNeverBlocksTheCaller) {
  const std::string path = ::testing::TempDir() + "/notify-full-" + std::to_string(getpid());
  NotifySocket manager(path);
  ASSERT_TRUE(manager.Bound());
  const app::SystemdNotifier notifier(path);
  std::string error;
  int sent = 0;
  while (sent < 100000 && notifier.Notify(app::SystemdNotifier::ReloadingState(), &error)) {
    ++sent;
  }
  EXPECT_LT(sent, 100000);
  EXPECT_EQ(error, "cannot notify " + path + ": " + std::strerror(EAGAIN));
  EXPECT_NE(manager.Next(), "(none)");  // what did fit arrived
}

TEST(SystemdNotifierTest, TheVariableIsTakenOutOfTheEnvironment) {
  setenv("NOTIFY_SOCKET", "@somewhere", 1);
  const app::SystemdNotifier notifier = app::SystemdNotifier::FromEnvironment();
  EXPECT_EQ(notifier.Address(), "@somewhere");
  EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
  // The first call has removed the variable, so a second one finds nothing. A program has to keep
  // the notifier it got and not fetch it again.
  EXPECT_FALSE(app::SystemdNotifier::FromEnvironment().Enabled());
}

TEST(LoggerTest, LinesForTheJournalCarryTheirPriority) {
  using app::LogLevel;
  // The priority is the call's level, whatever the text says.
  const struct {
    LogLevel level;
    const char* line;
    const char* journal;
  } cases[] = {
      {LogLevel::kInfo, "listening on 127.0.0.1:1110", "<6>listening on 127.0.0.1:1110\n"},
      {LogLevel::kError, "error: cannot load the plug-in", "<3>error: cannot load the plug-in\n"},
      {LogLevel::kError, "reload refused: f:3: bad", "<3>reload refused: f:3: bad\n"},
      {LogLevel::kWarning, "warning: client x: certificate NOT verified",
       "<4>warning: client x: certificate NOT verified\n"},
      {LogLevel::kWarning, "client x: turned away", "<4>client x: turned away\n"},
      {LogLevel::kInfo, "warning: only text", "<6>warning: only text\n"},
      {LogLevel::kDebug, "trace 400: a\ttab", "<7>trace 400: a tab\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::Logger::Format(c.level, c.line, app::LogOutput::kJournal), c.journal);
  }
  EXPECT_TRUE(std::regex_match(
      app::Logger::Format(LogLevel::kWarning, "x", app::LogOutput::kStderr),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} pop3guard: x\n)")));
}

TEST(LoggerTest, TheJournalIsKnownByItsStream) {
  struct stat info {};
  ASSERT_EQ(fstat(STDERR_FILENO, &info), 0);
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const char* before = getenv("JOURNAL_STREAM");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  // Afterwards the pointer is just compared with null.
  const std::string saved = before != nullptr ? before : "";
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(app::Logger::StderrIsJournal());
  setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":1").c_str(), 1);
  // The device is right and the inode is 1, which normally differs from stderr's. The expected
  // value is computed because 1 could be the real inode.
  EXPECT_EQ(app::Logger::StderrIsJournal(), info.st_ino == 1);
  setenv("JOURNAL_STREAM", "nonsense", 1);
  EXPECT_FALSE(app::Logger::StderrIsJournal());
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(app::Logger::StderrIsJournal());
  // Puts the variable back for later tests. If it was not set before, it stays unset.
  if (before != nullptr) {
    setenv("JOURNAL_STREAM", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace app_test
