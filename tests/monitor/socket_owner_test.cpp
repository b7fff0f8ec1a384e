// Finding the process behind a loopback client, and address parsing.
#include "monitor/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/socket_util.h"
#include "test_sockets.h"

namespace monitor_test {
namespace {

using monitor::SocketAddress;

SocketAddress Parse(const std::string& text) {
  SocketAddress address;
  std::string error;
  // EXPECT is used because ASSERT can't return from a function with a result; after a failure the
  // caller goes on with whatever the address holds. Port 0 is allowed here.
  EXPECT_EQ(monitor::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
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
  // Rows with an error check only the result code and that some error text was set; their printed
  // and loopback values are not read. 65536 is one past the largest 16-bit port.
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
    EXPECT_EQ(monitor::ResolveAddress(c.text, c.allowZero, &address, &error), c.result);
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
  // htonl gives network byte order, and copying those bytes into a word reproduces how the kernel
  // reads them: a little-endian machine prints 0100007F, a big-endian one 7F000001. Computing the
  // text here keeps the test right on both.
  const in_addr loopback = {htonl(INADDR_LOOPBACK)};
  std::memcpy(&word, &loopback, 4);
  std::snprintf(v4, sizeof v4, "%08X", word);
  // The port is printed as a plain number, without the byte swap of the address: 1110 is 0x456,
  // hence 0456.
  EXPECT_EQ(monitor::ProcNetAddress(Parse("127.0.0.1:1110"), false), std::string(v4) + ":0456");
  // IPv4 in the tcp6 table is shown mapped.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::string expected;
  // Bytes are swapped within each 32-bit word, not across all sixteen. On a little-endian machine
  // the words become 00000000, 00000000, FFFF0000 and 0100007F.
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&word, mapped + 4 * i, 4);
    // Eight hex digits and the closing null.
    char part[9];
    std::snprintf(part, sizeof part, "%08X", word);
    expected += part;
  }
  EXPECT_EQ(monitor::ProcNetAddress(Parse("127.0.0.1:1110"), true), expected + ":0456");
  // A pure IPv6 address has no tcp form.
  EXPECT_EQ(monitor::ProcNetAddress(Parse("[::1]:1"), false), "");
}

TEST(SocketOwnerTest, FindsTheInodeInATable) {
  // Row 0 is a listening socket and rows 1 and 2 are the two ends of one connection. Rows 0 and 2
  // share a local address, so a lookup must match the remote address too. D431 is port 54321.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0456 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:0456 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:0456 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 20 4 30 10 -1\n";
  EXPECT_EQ(monitor::FindSocketInode(table, "0100007F:D431", "0100007F:0456"), 2222u);
  EXPECT_EQ(monitor::FindSocketInode(table, "0100007F:0456", "0100007F:D431"), 3333u);
  // Hex digits match in either case.
  EXPECT_EQ(monitor::FindSocketInode(table, "0100007f:d431", "0100007f:0456"), 2222u);
  // Zero stands for not found, both for a port one off and for an empty table.
  EXPECT_EQ(monitor::FindSocketInode(table, "0100007F:D432", "0100007F:0456"), 0u);
  EXPECT_EQ(monitor::FindSocketInode("", "0100007F:D431", "0100007F:0456"), 0u);
}

TEST(SocketOwnerTest, FindsTheOwnerInAProcTree) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/proc-tree-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  const SocketAddress local = Parse("127.0.0.1:54321");
  const SocketAddress remote = Parse("127.0.0.1:1110");
  mkdir((root + "/net").c_str(), 0700);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the lookup reads it. As in the real table, the inode is the tenth field, here 98765.
  std::ofstream(root + "/net/tcp")
      << "header\n   1: " << monitor::ProcNetAddress(local, false) << " "
      << monitor::ProcNetAddress(remote, false) << " 01 0:0 0:0 0 1000 0 98765 1\n";
  std::ofstream(root + "/net/tcp6") << "header\n";
  // Two processes are listed, so the right one can only be told by what its descriptors point to.
  for (const char* pid : {"17", "4242"}) {
    mkdir((root + "/" + pid).c_str(), 0700);
    mkdir((root + "/" + pid + "/fd").c_str(), 0700);
  }
  // The links lead nowhere; only their text counts, in the form Linux uses for sockets under
  // /proc. Process 17 holds a different inode and must be passed over, while 98765 leads to 4242.
  symlink("socket:[11111]", (root + "/17/fd/3").c_str());
  symlink("socket:[98765]", (root + "/4242/fd/5").c_str());
  EXPECT_EQ(monitor::FindSocketOwnerPid(local, remote, root), 4242u);
  // The other direction is another socket, which nobody holds here.
  EXPECT_EQ(monitor::FindSocketOwnerPid(remote, local, root), 0u);
  std::filesystem::remove_all(root);
}

TEST(SocketOwnerTest, FindsThisProcessForALiveConnection) {
  TestUpstream upstream([](int fd) { WaitForEnd(fd); });
  const int client = ConnectLoopback(upstream.Port());
  ASSERT_GE(client, 0);
  SocketAddress local, remote;
  // The client's own address goes first in the lookup, which selects its end of the connection;
  // the reverse order would name the accepted end.
  ASSERT_EQ(monitor::LocalAddressOf(client, &local), ERR_OK);
  ASSERT_EQ(monitor::PeerAddressOf(client, &remote), ERR_OK);
  // No root is given here, so the lookup runs against the live system, and this process made the
  // socket.
  EXPECT_EQ(monitor::FindSocketOwnerPid(local, remote), static_cast<uint32_t>(getpid()));
  close(client);
}

std::string ReadTable(const char* path) {
  // Reading to the end of the stream needs no file size, which matters as files under /proc report
  // zero. A file that can't be opened gives an empty string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SocketOwnerTest, DiagnosticsFindTheInodeTheTableShows) {
  TestUpstream upstream([](int fd) { WaitForEnd(fd); });
  const int client = ConnectLoopback(upstream.Port());
  ASSERT_GE(client, 0);
  SocketAddress local, remote;
  ASSERT_EQ(monitor::LocalAddressOf(client, &local), ERR_OK);
  ASSERT_EQ(monitor::PeerAddressOf(client, &remote), ERR_OK);
  const uint64_t inode = monitor::DiagSocketInode(local, remote);
  // Checked first, because two failed lookups would both give 0 and pass the comparison below.
  EXPECT_NE(inode, 0u);
  EXPECT_EQ(inode, monitor::FindSocketInode(ReadTable("/proc/net/tcp"),
                                            monitor::ProcNetAddress(local, false),
                                            monitor::ProcNetAddress(remote, false)));
  // A pair nobody holds has none. (The accepted end is not asked for: until
  // the upstream's thread has accepted it, its socket has no inode.)
  EXPECT_EQ(monitor::DiagSocketInode(local, Parse("127.0.0.1:1")), 0u);
  // The socket stays open until now, since both lookups need the connection to be live.
  close(client);
}

}  // namespace
}  // namespace monitor_test
