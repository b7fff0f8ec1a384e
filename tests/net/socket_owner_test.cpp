// Finding the process behind a loopback client, and address parsing.
#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/socket_util.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::SocketAddress;

SocketAddress Parse(const std::string& text) {
  SocketAddress address;
  std::string error;
  EXPECT_EQ(net::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
  return address;
}

TEST(SocketAddressTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    bool allowZero;
    HostError result;
    const char* printed;  // for good rows
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1110", false, ERR_OK, "127.0.0.1:1110", true},
      {"[::1]:110", false, ERR_OK, "[::1]:110", true},
      {"10.1.2.3:995", false, ERR_OK, "10.1.2.3:995", false},
      {"127.0.0.1:0", true, ERR_OK, "127.0.0.1:0", true},
      {"127.0.0.1:0", false, ERR_BAD_PARAMETER, "", false},      // port 0 not allowed here
      {"127.0.0.1", false, ERR_BAD_PARAMETER, "", false},        // no port
      {":110", false, ERR_BAD_PARAMETER, "", false},             // no host
      {"127.0.0.1:65536", false, ERR_BAD_PARAMETER, "", false},  // port too large
      {"127.0.0.1:11x", false, ERR_BAD_PARAMETER, "", false},    // not a number
      {"::1:110", false, ERR_BAD_PARAMETER, "", false},          // IPv6 without brackets
      {"[::1]110", false, ERR_BAD_PARAMETER, "", false},         // no colon after ]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress address;
    std::string error;
    EXPECT_EQ(net::ResolveAddress(c.text, c.allowZero, &address, &error), c.result);
    if (c.result == ERR_OK) {
      EXPECT_EQ(address.ToString(), c.printed);
      EXPECT_EQ(address.IsLoopback(), c.loopback);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(SocketOwnerTest, ProcNetAddressMatchesTheKernelsForm) {
  // The kernel prints each 32-bit word of the address as stored in memory.
  char v4[16];
  uint32_t word = 0;
  const in_addr loopback = {htonl(INADDR_LOOPBACK)};
  std::memcpy(&word, &loopback, 4);
  std::snprintf(v4, sizeof v4, "%08X", word);
  EXPECT_EQ(net::ProcNetAddress(Parse("127.0.0.1:1110"), false), std::string(v4) + ":0456");
  // IPv4 in the tcp6 table is shown mapped.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&word, mapped + 4 * i, 4);
    char part[9];
    std::snprintf(part, sizeof part, "%08X", word);
    expected += part;
  }
  EXPECT_EQ(net::ProcNetAddress(Parse("127.0.0.1:1110"), true), expected + ":0456");
  // A pure IPv6 address has no tcp form.
  EXPECT_EQ(net::ProcNetAddress(Parse("[::1]:1"), false), "");
}

TEST(SocketOwnerTest, FindsTheInodeInATable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0456 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:0456 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:0456 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 20 4 30 10 -1\n";
  EXPECT_EQ(net::FindSocketInode(table, "0100007F:D431", "0100007F:0456"), 2222u);
  EXPECT_EQ(net::FindSocketInode(table, "0100007F:0456", "0100007F:D431"), 3333u);
  EXPECT_EQ(net::FindSocketInode(table, "0100007f:d431", "0100007f:0456"), 2222u);
  EXPECT_EQ(net::FindSocketInode(table, "0100007F:D432", "0100007F:0456"), 0u);
  EXPECT_EQ(net::FindSocketInode("", "0100007F:D431", "0100007F:0456"), 0u);
}

TEST(SocketOwnerTest, FindsTheOwnerInAProcTree) {
  char folder[] = "/tmp/proc-tree-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  const SocketAddress local = Parse("127.0.0.1:54321");
  const SocketAddress remote = Parse("127.0.0.1:1110");
  mkdir((root + "/net").c_str(), 0700);
  std::ofstream(root + "/net/tcp")
      << "header\n   1: " << net::ProcNetAddress(local, false) << " "
      << net::ProcNetAddress(remote, false) << " 01 0:0 0:0 0 1000 0 98765 1\n";
  std::ofstream(root + "/net/tcp6") << "header\n";
  for (const char* pid : {"17", "4242"}) {
    mkdir((root + "/" + pid).c_str(), 0700);
    mkdir((root + "/" + pid + "/fd").c_str(), 0700);
  }
  symlink("socket:[11111]", (root + "/17/fd/3").c_str());
  symlink("socket:[98765]", (root + "/4242/fd/5").c_str());
  EXPECT_EQ(net::FindSocketOwnerPid(local, remote, root), 4242u);
  // The other direction is another socket, which nobody holds here.
  EXPECT_EQ(net::FindSocketOwnerPid(remote, local, root), 0u);
  std::filesystem::remove_all(root);
}

// A fake /proc with processes holding sockets, and the table rows of their
// connections (the tables are what a fake root is searched by).
class FakeProcTree {
 public:
  FakeProcTree() {
    char folder[] = "/tmp/proc-tree-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    mkdir((root_ + "/net").c_str(), 0700);
    std::ofstream(root_ + "/net/tcp6") << "header\n";
    Write();
  }
  ~FakeProcTree() { std::filesystem::remove_all(root_); }
  FakeProcTree(const FakeProcTree&) = delete;
  FakeProcTree& operator=(const FakeProcTree&) = delete;

  const std::string& Root() const { return root_; }
  // A connection local -> remote whose socket is `inode`.
  void Connection(const SocketAddress& local, const SocketAddress& remote, uint64_t inode) {
    rows_ += "   1: " + net::ProcNetAddress(local, false) + " " +
             net::ProcNetAddress(remote, false) + " 01 0:0 0:0 0 1000 0 " + std::to_string(inode) +
             " 1\n";
    Write();
  }
  void Holds(int pid, int fd, uint64_t inode) {
    const std::string folder = root_ + "/" + std::to_string(pid);
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/fd").c_str(), 0700);
    symlink(("socket:[" + std::to_string(inode) + "]").c_str(),
            (folder + "/fd/" + std::to_string(fd)).c_str());
  }
  void Drops(int pid, int fd) {
    unlink((root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str());
  }

 private:
  void Write() { std::ofstream(root_ + "/net/tcp") << "header\n" << rows_; }
  std::string root_;
  std::string rows_;
};

// Whether other processes can be searched is asked of the first process's
// descriptors: without them (hidden by ProtectProc=invisible, or not
// readable to this user) the client's process is not looked up at all.
TEST(SocketOwnerFinderTest, ToldWhenOtherProcessesCannotBeSearched) {
  FakeProcTree tree;
  net::SocketOwnerFinder hidden(tree.Root());
  EXPECT_EQ(hidden.OthersUnsearchable(),
            "cannot read " + tree.Root() + "/1/fd: No such file or directory");
  tree.Holds(1, 3, 77);
  net::SocketOwnerFinder visible(tree.Root());
  EXPECT_EQ(visible.OthersUnsearchable(), "");
}

// Searching a process remembers all its sockets: the client's next
// connection is found without a search, a socket passed on is found where
// it went, and the processes that held the last ones are searched first.
TEST(SocketOwnerFinderTest, RemembersTheSocketsOfTheProcessesItSearched) {
  FakeProcTree tree;
  const SocketAddress server = Parse("127.0.0.1:1110");
  const SocketAddress first = Parse("127.0.0.1:50001");
  const SocketAddress second = Parse("127.0.0.1:50002");
  const SocketAddress third = Parse("127.0.0.1:50003");
  tree.Connection(first, server, 1001);
  tree.Connection(second, server, 1002);
  for (int pid = 100; pid < 120; ++pid) tree.Holds(pid, 3, 5000 + pid);  // bystanders
  tree.Holds(4242, 5, 1001);
  tree.Holds(4242, 6, 1002);
  net::SocketOwnerFinder finder(tree.Root());
  EXPECT_EQ(finder.Find(first, server), 4242u);
  const net::SocketOwnerFinder::Effort afterFirst = finder.Spent();
  EXPECT_GE(afterFirst.processesSearched, 1u);

  // Remembered: one link read to make sure, no process searched.
  EXPECT_EQ(finder.Find(second, server), 4242u);
  EXPECT_EQ(finder.Spent().processesSearched, afterFirst.processesSearched);
  EXPECT_EQ(finder.Spent().linksRead, afterFirst.linksRead + 1);

  // A new connection of the same client: its process is searched first.
  tree.Connection(third, server, 1003);
  tree.Holds(4242, 7, 1003);
  EXPECT_EQ(finder.Find(third, server), 4242u);
  EXPECT_EQ(finder.Spent().processesSearched, afterFirst.processesSearched + 1);

  // Passed on to another process: what was remembered no longer holds.
  tree.Drops(4242, 6);
  tree.Holds(4343, 9, 1002);
  EXPECT_EQ(finder.Find(second, server), 4343u);
  // Gone everywhere.
  tree.Drops(4343, 9);
  EXPECT_EQ(finder.Find(second, server), 0u);
}

// A client in another process is found without this process being searched
// (it holds every proxied connection); its second connection is remembered.
TEST(SocketOwnerFinderTest, FindsAClientInAnotherProcess) {
  TestUpstream upstream([](int fd) { WaitForEnd(fd); });
  // Sockets of this process's own, as a proxy holds them.
  std::vector<int> own;
  for (int i = 0; i < 50; ++i) own.push_back(ConnectLoopback(upstream.Port()));
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: connect twice, report, wait for
    // the end of the release pipe.
    close(release[1]);
    close(ready[0]);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upstream.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(1);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      if (write(ready[1], &local.sin_port, sizeof local.sin_port) != sizeof local.sin_port) {
        _exit(1);
      }
    }
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  uint16_t ports[2] = {};
  for (uint16_t& port : ports) {
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  }
  close(ready[0]);
  const SocketAddress server = Parse("127.0.0.1:" + std::to_string(upstream.Port()));
  net::SocketOwnerFinder finder;
  EXPECT_EQ(finder.Find(Parse("127.0.0.1:" + std::to_string(ntohs(ports[0]))), server),
            static_cast<uint32_t>(child));
  const uint64_t searched = finder.Spent().processesSearched;
  EXPECT_EQ(finder.Find(Parse("127.0.0.1:" + std::to_string(ntohs(ports[1]))), server),
            static_cast<uint32_t>(child));
  EXPECT_EQ(finder.Spent().processesSearched, searched);
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : own) close(fd);
}

TEST(SocketOwnerTest, FindsThisProcessForALiveConnection) {
  TestUpstream upstream([](int fd) { WaitForEnd(fd); });
  const int client = ConnectLoopback(upstream.Port());
  ASSERT_GE(client, 0);
  SocketAddress local, remote;
  ASSERT_EQ(net::LocalAddressOf(client, &local), ERR_OK);
  ASSERT_EQ(net::PeerAddressOf(client, &remote), ERR_OK);
  EXPECT_EQ(net::FindSocketOwnerPid(local, remote), static_cast<uint32_t>(getpid()));
  close(client);
}

std::string ReadTable(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SocketOwnerTest, DiagnosticsFindTheInodeTheTableShows) {
  TestUpstream upstream([](int fd) { WaitForEnd(fd); });
  const int client = ConnectLoopback(upstream.Port());
  ASSERT_GE(client, 0);
  SocketAddress local, remote;
  ASSERT_EQ(net::LocalAddressOf(client, &local), ERR_OK);
  ASSERT_EQ(net::PeerAddressOf(client, &remote), ERR_OK);
  const uint64_t inode = net::DiagSocketInode(local, remote);
  EXPECT_NE(inode, 0u);
  EXPECT_EQ(inode,
            net::FindSocketInode(ReadTable("/proc/net/tcp"), net::ProcNetAddress(local, false),
                                 net::ProcNetAddress(remote, false)));
  // A pair nobody holds has none. (The accepted end is not asked for: until
  // the upstream's thread has accepted it, its socket has no inode.)
  EXPECT_EQ(net::DiagSocketInode(local, Parse("127.0.0.1:1")), 0u);
  close(client);
}

}  // namespace
}  // namespace monitor_test
