// The control socket's protocol and server: request lines (whole, split,
// too long, unknown), the answers' two kinds, the status tables, and the
// server on a real socket (its mode, a stale socket replaced, a path that
// is no socket refused, a silent client timed out, the peer check).
#include "app/control_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/control_server.h"

namespace app_test {
namespace {

using app::ControlCommand;
using app::ControlParse;

TEST(ControlProtocolTest, RequestLines) {
  const struct {
    const char* received;
    ControlParse parse;
    ControlCommand command;
  } cases[] = {
      {"status\n", ControlParse::kComplete, ControlCommand::kStatus},
      {"reload\r\n", ControlParse::kComplete, ControlCommand::kReload},
      {"status\nreload\n", ControlParse::kComplete, ControlCommand::kStatus},  // the first only
      {"", ControlParse::kIncomplete, ControlCommand::kStatus},
      {"stat", ControlParse::kIncomplete, ControlCommand::kStatus},
      {"status", ControlParse::kIncomplete, ControlCommand::kStatus},  // no line end yet
      {"STATUS\n", ControlParse::kUnknown, ControlCommand::kStatus},   // our words, lower case
      {"status now\n", ControlParse::kUnknown, ControlCommand::kStatus},
      {" status\n", ControlParse::kUnknown, ControlCommand::kStatus},
      {"status\r\r\n", ControlParse::kUnknown, ControlCommand::kStatus},
      {"\n", ControlParse::kUnknown, ControlCommand::kStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    ControlCommand command = ControlCommand::kStatus;
    EXPECT_EQ(app::ParseControlRequest(c.received, &command), c.parse);
    if (c.parse == ControlParse::kComplete) {
      EXPECT_EQ(command, c.command);
    }
  }
  // Split anywhere: incomplete until the line end comes.
  const std::string whole = "reload\r\n";
  for (size_t i = 0; i < whole.size(); ++i) {
    ControlCommand command = ControlCommand::kStatus;
    EXPECT_EQ(app::ParseControlRequest(whole.substr(0, i), &command), ControlParse::kIncomplete)
        << i;
  }
  EXPECT_EQ(app::ControlRequestLine(ControlCommand::kReload), "reload\n");
  ControlCommand command = ControlCommand::kStatus;
  EXPECT_EQ(app::ParseControlRequest(app::ControlRequestLine(ControlCommand::kReload), &command),
            ControlParse::kComplete);
  EXPECT_EQ(command, ControlCommand::kReload);
}

TEST(ControlProtocolTest, RequestsAreBounded) {
  ControlCommand command = ControlCommand::kStatus;
  const std::string full(app::kMaxControlRequest, 'x');
  // A line that never ends is refused once it fills the bound.
  EXPECT_EQ(app::ParseControlRequest(full.substr(0, full.size() - 1), &command),
            ControlParse::kIncomplete);
  EXPECT_EQ(app::ParseControlRequest(full, &command), ControlParse::kTooLong);
  EXPECT_EQ(app::ParseControlRequest(full + "\n", &command), ControlParse::kTooLong);
  // The line end must come within the bound, not merely be there.
  EXPECT_EQ(
      app::ParseControlRequest(std::string(app::kMaxControlRequest - 1, 'x') + "\n", &command),
      ControlParse::kUnknown);
}

TEST(ControlProtocolTest, Answers) {
  std::string text;
  EXPECT_TRUE(app::ParseControlAnswer(app::ControlOk("reloaded"), &text));
  EXPECT_EQ(text, "reloaded\n");
  EXPECT_TRUE(app::ParseControlAnswer(app::ControlOk(""), &text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(app::ParseControlAnswer(app::ControlError("reload refused: x:1: bad"), &text));
  EXPECT_EQ(text, "reload refused: x:1: bad");
  // Control bytes in a reason are shown, never sent raw to a terminal.
  EXPECT_EQ(app::ControlError("a\x1b[2Jb").find('\x1b'), std::string::npos);
  EXPECT_FALSE(app::ParseControlAnswer("", &text));
  EXPECT_EQ(text, "the connection was closed without an answer");
  EXPECT_FALSE(app::ParseControlAnswer("HTTP/1.1 200 OK\r\n", &text));
  EXPECT_EQ(text, "an answer that is not pop3guard's");
}

TEST(ControlProtocolTest, StatusTables) {
  app::ControlStatus status;
  status.routes = {{"main", "127.0.0.1:1110", "pop.example.org:995", true},
                   {"backup", "127.0.0.1:0 (port 40000)", "10.0.0.1:110", false}};
  EXPECT_EQ(app::RenderControlStatus(status),
            "routes: 2\n"
            "  ROUTE   LISTEN                    UPSTREAM             STATE\n"
            "  main    127.0.0.1:1110            pop.example.org:995  up\n"
            "  backup  127.0.0.1:0 (port 40000)  10.0.0.1:110         down\n"
            "sessions: 0\n");
  status.routes.resize(1);
  status.sessions = {
      {7, "main", "127.0.0.1:51000", "alice", "checking", 1234, 56, std::chrono::seconds(5)},
      {12, "main", "127.0.0.1:51002", "", "greeting", 0, 0, std::chrono::seconds(3725)},
      {13, "main", "127.0.0.1:51003", "b\x01ob", "idle", 10, 20, std::chrono::seconds(61)},
  };
  EXPECT_EQ(app::RenderControlStatus(status),
            "routes: 1\n"
            "  ROUTE  LISTEN          UPSTREAM             STATE\n"
            "  main   127.0.0.1:1110  pop.example.org:995  up\n"
            "sessions: 3\n"
            "  ID  ROUTE  CLIENT           USER     STATE     TO-CLIENT  TO-SERVER  AGE\n"
            "  7   main   127.0.0.1:51000  alice    checking  1234       56         5s\n"
            "  12  main   127.0.0.1:51002  -        greeting  0          0          1h2m\n"
            "  13  main   127.0.0.1:51003  b\\x01ob  idle      10         20         1m1s\n");
}

TEST(ControlProtocolTest, PeersAllowed) {
  EXPECT_TRUE(app::ControlServer::PeerAllowed(1000, 1000));
  EXPECT_TRUE(app::ControlServer::PeerAllowed(0, 1000));
  EXPECT_FALSE(app::ControlServer::PeerAllowed(1001, 1000));
  EXPECT_TRUE(app::ControlServer::PeerAllowed(0, 0));
  EXPECT_FALSE(app::ControlServer::PeerAllowed(1000, 0));
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/control-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/control.sock";
  }
  void TearDown() override {
    server_.reset();
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  // A server answering with the command it got; its log collected.
  std::unique_ptr<app::ControlServer> Make(std::chrono::milliseconds timeout) {
    app::ControlServer::Limits limits;
    limits.timeout = timeout;
    return std::make_unique<app::ControlServer>(
        [](ControlCommand command) {
          return app::ControlOk(command == ControlCommand::kReload ? "reloading" : "all well");
        },
        [this](framework::LogLevel, const std::string& line) {
          std::lock_guard<std::mutex> lock(logMutex_);
          log_.push_back(line);
        },
        limits);
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::string text;
    for (const std::string& line : log_) {
      text += line + "\n";
    }
    return text;
  }

  // Sends `request` raw and reads the answer to the end.
  std::string Exchange(const std::string& request) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      [[maybe_unused]] const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[512];
      for (ssize_t got = 0; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
      }
    }
    close(fd);
    return answer;
  }

  std::string folder_;
  std::string path_;
  std::unique_ptr<app::ControlServer> server_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(ControlServerTest, ServesRequestsOnASocketOnlyItsOwnerMayUse) {
  server_ = Make(std::chrono::seconds(10));
  std::string error;
  ASSERT_TRUE(server_->Open(path_, &error)) << error;
  struct stat made {};
  ASSERT_EQ(lstat(path_.c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  ASSERT_TRUE(server_->Start(&error)) << error;
  std::string answer;
  ASSERT_TRUE(app::SendControlRequest(path_, ControlCommand::kStatus, std::chrono::seconds(10),
                                      &answer, &error))
      << error;
  EXPECT_EQ(answer, "ok\nall well\n");
  ASSERT_TRUE(app::SendControlRequest(path_, ControlCommand::kReload, std::chrono::seconds(10),
                                      &answer, &error));
  EXPECT_EQ(answer, "ok\nreloading\n");
  const struct {
    std::string request;
    const char* answer;
  } refused[] = {
      {"hello\n", "error: unknown request (status or reload)\n"},
      {std::string(app::kMaxControlRequest, 's'), "error: the request is longer than 64 bytes\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Exchange(c.request), c.answer);
  }
  // Pipelined: the first request is answered, the rest ignored.
  EXPECT_EQ(Exchange("status\nreload\n"), "ok\nall well\n");
  server_->Stop();
  // The socket file goes with the server: a status then finds nothing.
  EXPECT_NE(lstat(path_.c_str(), &made), 0);
  EXPECT_FALSE(app::SendControlRequest(path_, ControlCommand::kStatus, std::chrono::seconds(10),
                                       &answer, &error));
  EXPECT_NE(error.find("cannot connect to " + path_ + ": No such file or directory"),
            std::string::npos)
      << error;
}

TEST_F(ControlServerTest, ASilentClientIsTimedOutAndTheNextServed) {
  server_ = Make(std::chrono::milliseconds(100));
  std::string error;
  ASSERT_TRUE(server_->Open(path_, &error)) << error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  // Never ends its line: the server gives up on it and closes.
  EXPECT_EQ(Exchange("stat"), "");
  EXPECT_NE(Log().find("control: a request did not come within the time-out"), std::string::npos)
      << Log();
  EXPECT_EQ(Exchange("status\n"), "ok\nall well\n");
}

TEST_F(ControlServerTest, PathsThatCannotBeTaken) {
  std::string error;
  {
    // A file that is no socket is left alone.
    std::ofstream(path_) << "keep me\n";
    server_ = Make(std::chrono::seconds(10));
    EXPECT_FALSE(server_->Open(path_, &error));
    EXPECT_EQ(error, "control: " + path_ + " exists and is not a socket; it is left as it is");
    std::ifstream kept(path_);
    std::string line;
    EXPECT_TRUE(std::getline(kept, line));
    EXPECT_EQ(line, "keep me");
    unlink(path_.c_str());
  }
  {
    // A socket nothing listens on (its process ended) is replaced.
    const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    server_ = Make(std::chrono::seconds(10));
    ASSERT_TRUE(server_->Open(path_, &error)) << error;
    EXPECT_NE(Log().find("control: replaced the stale socket " + path_), std::string::npos);
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  {
    // One that a running server answers on is not taken from it.
    auto second = Make(std::chrono::seconds(10));
    EXPECT_FALSE(second->Open(path_, &error));
    EXPECT_EQ(error, "control: " + path_ + " is the socket of a process that is running");
    EXPECT_EQ(Exchange("status\n"), "ok\nall well\n");
  }
  auto tooLong = Make(std::chrono::seconds(10));
  EXPECT_FALSE(tooLong->Open("/tmp/" + std::string(200, 'x'), &error));
  EXPECT_NE(error.find("control: the path must be 1 to 107 bytes long"), std::string::npos);
}

TEST(ControlPathTest, TheRuntimeFolderOrTheServicesOwn) {
  const char* was = std::getenv("RUNTIME_DIRECTORY");
  const std::string saved = was != nullptr ? was : "";
  setenv("RUNTIME_DIRECTORY", "/run/x:/run/y", 1);
  EXPECT_EQ(app::DefaultControlPath(), "/run/x/control.sock");
  unsetenv("RUNTIME_DIRECTORY");
  EXPECT_EQ(app::DefaultControlPath(), "/run/pop3guard/control.sock");
  if (was != nullptr) {
    setenv("RUNTIME_DIRECTORY", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace app_test
