// The retrier of upstream servers that could not be reached: a server that
// starts listening is taken for up (its flag cleared, its gauge 1, one log
// line); one no longer watched is left alone; Stop returns while a pause
// or a try is under way.
#include "app/upstream_retrier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app_test {
namespace {

constexpr std::chrono::seconds kWait(60);

// A socket bound to a loopback port: connections are refused until Listen.
class LatePort {
 public:
  LatePort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LatePort() { close(fd_); }
  LatePort(const LatePort&) = delete;
  LatePort& operator=(const LatePort&) = delete;

  bool Listen() { return listen(fd_, 4) == 0; }
  net::SocketAddress Address() const {
    net::SocketAddress address;
    std::string error;
    net::ResolveAddress("127.0.0.1:" + std::to_string(port_), false, &address, &error);
    return address;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class UpstreamRetrierTest : public ::testing::Test {
 protected:
  app::UpstreamRetrier::Target Down(const LatePort& port, const std::string& route) {
    app::UpstreamRetrier::Target target;
    target.prefix = "route " + route + ": ";
    target.address = port.Address();
    target.connectTimeoutMs = 1000;
    target.down = std::make_shared<std::atomic<bool>>(true);
    target.counters = std::make_shared<net::ProxyCounters>();
    target.counters->upstreamUp.store(0);
    return target;
  }
  void Log(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  }
  bool WaitForLines(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST_F(UpstreamRetrierTest, AServerThatStartsListeningIsTakenForUp) {
  LatePort bob;
  LatePort carol;
  app::UpstreamRetrier retrier([this](const std::string& line) { Log(line); },
                               std::chrono::milliseconds(5), std::chrono::milliseconds(40));
  const app::UpstreamRetrier::Target bobTarget = Down(bob, "bob");
  const app::UpstreamRetrier::Target carolTarget = Down(carol, "carol");
  ASSERT_TRUE(retrier.Watch({bobTarget, carolTarget}));
  ASSERT_TRUE(bob.Listen());
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(Lines()[0], "route bob: the upstream server " + bob.Address().ToString() +
                            " can be reached again; its clients are served");
  EXPECT_FALSE(bobTarget.down->load());
  EXPECT_EQ(bobTarget.counters->upstreamUp.load(), 1u);
  // The other one is still tried, and comes up in its turn.
  EXPECT_TRUE(carolTarget.down->load());
  ASSERT_TRUE(carol.Listen());
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_EQ(Lines()[1].rfind("route carol: the upstream server ", 0), 0u) << Lines()[1];
  EXPECT_FALSE(carolTarget.down->load());
  retrier.Stop();
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(UpstreamRetrierTest, ATargetNoLongerWatchedIsLeftAloneAndStopReturns) {
  LatePort gone;
  LatePort kept;
  app::UpstreamRetrier retrier([this](const std::string& line) { Log(line); },
                               std::chrono::milliseconds(5), std::chrono::milliseconds(40));
  const app::UpstreamRetrier::Target goneTarget = Down(gone, "gone");
  const app::UpstreamRetrier::Target keptTarget = Down(kept, "kept");
  ASSERT_TRUE(retrier.Watch({goneTarget, keptTarget}));
  // A reload drops "gone": once "kept" is seen up, "gone" (listening as
  // long) was no longer tried.
  ASSERT_TRUE(retrier.Watch({keptTarget}));
  ASSERT_TRUE(gone.Listen());
  ASSERT_TRUE(kept.Listen());
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(Lines()[0].rfind("route kept: ", 0), 0u) << Lines()[0];
  EXPECT_TRUE(goneTarget.down->load());
  // A pause of an hour does not hold Stop up.
  app::UpstreamRetrier slow([this](const std::string& line) { Log(line); }, std::chrono::hours(1),
                            std::chrono::hours(1));
  LatePort never;
  ASSERT_TRUE(slow.Watch({Down(never, "never")}));
  slow.Stop();
  retrier.Stop();
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace app_test
