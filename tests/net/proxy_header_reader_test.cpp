// Reading the PROXY protocol header off a socket: exactly the header's
// bytes are taken, whatever follows stays for the next reader; silence,
// a closed peer, a cancel and bad bytes end it with a reason.
#include "net/proxy_header_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::ProxyHeader;
using net::ReadProxyHeader;

// 45 bytes long; tests below cut it by position, so a change here moves their cuts.
const std::string kV1 = "PROXY TCP4 192.0.2.1 198.51.100.2 51000 110\r\n";

// Both ends of a connected stream socket pair, closed at the end.
class SocketPair {
 public:
  // Index 0 is the end the header reader gets, index 1 the end the test writes to.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    CloseWriter();
    close(fds_[0]);
  }
  // A copy would close the same two descriptors a second time.
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int Reader() const { return fds_[0]; }
  int Writer() const { return fds_[1]; }
  void CloseWriter() {
    // The -1 makes a second call harmless: the destructor calls this again after a test has closed
    // the writer itself, and by then the number might belong to another descriptor.
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// What is left in the socket after the header (waits briefly for it).
std::string Rest(int fd, const std::string& expected) {
  // If the header reader took a byte too many, the expected text never completes and the caller's
  // comparison fails.
  return ReadUntil(fd, expected, std::chrono::milliseconds(5000));
}

TEST(ProxyHeaderReaderTest, TakesTheHeaderAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string header;
    std::string after;
  };
  // The length is given because the text holds a NUL, at which a plain C string would end after 4
  // bytes. The 16 bytes are the 12 of the signature, 0x20 for version 2 with LOCAL, a family of 0
  // and a two-byte length of 0.
  const std::string v2Local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
  const Case cases[] = {
      {"v1 then a command", kV1, "USER bob\r\n"},
      {"v1 UNKNOWN then a TLS handshake", "PROXY UNKNOWN\r\n", std::string("\x16\x03\x01\x00", 4)},
      {"v2 LOCAL then a command", v2Local, "CAPA\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Header and following bytes go out together, so a reader that asked for more than the header
    // would find them and swallow them.
    ASSERT_TRUE(SendText(pair.Writer(), c.header + c.after));
    ProxyHeader header;
    std::string error;
    ASSERT_TRUE(ReadProxyHeader(pair.Reader(), 5000, -1, &header, &error)) << error;
    // A v1 header starts with the P of PROXY, a v2 header with a CR.
    EXPECT_EQ(header.version, c.header[0] == 'P' ? 1 : 2);
    EXPECT_EQ(Rest(pair.Reader(), c.after), c.after);
  }
}

TEST(ProxyHeaderReaderTest, AHeaderInPiecesIsWaitedFor) {
  SocketPair pair;
  ASSERT_TRUE(SendText(pair.Writer(), kV1.substr(0, 20)));
  // launch::async forces a thread of its own; a deferred call would run only at get(), with all
  // the pieces already there. The future is declared after the pair, so on an early return its
  // destructor waits for the reader while the sockets are still open.
  std::future<bool> read = std::async(std::launch::async, [&pair] {
    ProxyHeader header;
    std::string error;
    return ReadProxyHeader(pair.Reader(), 30000, -1, &header, &error) &&
           header.source.ToString() == "192.0.2.1:51000";
  });
  ASSERT_TRUE(SendText(pair.Writer(), kV1.substr(20, 10)));
  ASSERT_TRUE(SendText(pair.Writer(), kV1.substr(30) + "NOOP\r\n"));
  EXPECT_TRUE(read.get());
  EXPECT_EQ(Rest(pair.Reader(), "NOOP\r\n"), "NOOP\r\n");
}

TEST(ProxyHeaderReaderTest, FailuresHaveTheirReasons) {
  struct Case {
    const char* name;
    std::string sent;
    bool closeAfter;
    const char* error;
  };
  const Case cases[] = {
      {"silence", "", false, "no PROXY protocol header came in time"},
      {"half a header", kV1.substr(0, 12), false, "the PROXY protocol header did not end in time"},
      {"closed at once", "", true, "the peer closed the connection before a PROXY protocol header"},
      {"closed inside", kV1.substr(0, 12), true,
       "the peer closed the connection inside the PROXY protocol header"},
      {"a POP3 client", "USER bob\r\n", false, "not a PROXY protocol header"},
      {"a bad v1 line", "PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", false,
       "a port of the v1 header is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (!c.sent.empty()) {
      ASSERT_TRUE(SendText(pair.Writer(), c.sent));
    }
    if (c.closeAfter) {
      // Bytes already sent can still be read after the close, so the reader sees them first and
      // then the end.
      pair.CloseWriter();
    }
    ProxyHeader header;
    std::string error;
    // The time-out is short because "silence" and "half a header" have to wait it out in full.
    EXPECT_FALSE(ReadProxyHeader(pair.Reader(), 200, -1, &header, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ProxyHeaderReaderTest, ACancelEndsTheWait) {
  SocketPair pair;
  const int cancel = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  std::future<std::string> read = std::async(std::launch::async, [&pair, cancel] {
    ProxyHeader header;
    std::string error;
    ReadProxyHeader(pair.Reader(), 60000, cancel, &header, &error);
    return error;
  });
  const uint64_t one = 1;
  // An eventfd takes 8-byte writes and stays readable until it is read, so it makes no difference
  // whether this write comes before or after the reader starts to wait.
  ASSERT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(read.wait_for(kSocketWait), std::future_status::ready);
  EXPECT_EQ(read.get(), "the proxy is stopping");
  // Closed only after get(), when the reader's thread no longer uses the descriptor.
  close(cancel);
}

}  // namespace
}  // namespace monitor_test
