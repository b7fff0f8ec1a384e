// Scanner daemon addresses, from tables.
#include "checker/scanner_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

// A socket address fills only path, leaving host empty and port 0; a TCP address fills host and
// port and leaves path empty. Brackets around an IPv6 host are syntax and not stored, so
// "tcp:[::1]:783" gives the host "::1".
TEST(ScannerAddressTest, GoodAddresses) {
  struct Case {
    std::string text;
    ScannerAddress::Kind kind;
    std::string path;
    std::string host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"unix:/run/clamav/clamd.ctl", ScannerAddress::Kind::kUnix, "/run/clamav/clamd.ctl", "", 0},
      {"unix:relative.sock", ScannerAddress::Kind::kUnix, "relative.sock", "", 0},
      {"tcp:127.0.0.1:3310", ScannerAddress::Kind::kTcp, "", "127.0.0.1", 3310},
      {"tcp:localhost:783", ScannerAddress::Kind::kTcp, "", "localhost", 783},
      {"tcp:[::1]:783", ScannerAddress::Kind::kTcp, "", "::1", 783},
      {"tcp:h:65535", ScannerAddress::Kind::kTcp, "", "h", 65535},
  };
  for (const Case& c : cases) {
    ScannerAddress address;
    std::string error;
    ASSERT_TRUE(ScannerAddress::Parse("--clamd", c.text, &address, &error)) << c.text << error;
    EXPECT_EQ(address.kind, c.kind) << c.text;
    EXPECT_EQ(address.path, c.path) << c.text;
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    // Describe must give back the text that was parsed, which means putting the brackets around an
    // IPv6 host again.
    EXPECT_EQ(address.Describe(), c.text);
  }
}

TEST(ScannerAddressTest, BadAddresses) {
  // The path of 201 bytes is over 107, the room a Linux socket address has beside its closing NUL.
  // Ports 0 and 65536 lie just outside the range on either side, and "78x" shows that trailing
  // characters are not ignored. "tcp:::1:783" is refused because the colons of a bare IPv6 address
  // cannot be told from the one before the port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/run/clamd.ctl", "--spamd: wants unix:PATH or tcp:HOST:PORT, not '/run/clamd.ctl'"},
      {"", "--spamd: wants unix:PATH or tcp:HOST:PORT, not ''"},
      {"unix:", "--spamd: unix: wants the socket's path"},
      {"unix:/" + std::string(200, 'p'), "--spamd: the socket path is longer than 107 bytes"},
      {"tcp:", "--spamd: tcp: wants HOST:PORT"},
      {"tcp:host", "--spamd: tcp: wants HOST:PORT"},
      {"tcp::783", "--spamd: tcp: wants a host before the port"},
      {"tcp:h:", "--spamd: the port must be a number from 1 to 65535, not ''"},
      {"tcp:h:0", "--spamd: the port must be a number from 1 to 65535, not '0'"},
      {"tcp:h:65536", "--spamd: the port must be a number from 1 to 65535, not '65536'"},
      {"tcp:h:78x", "--spamd: the port must be a number from 1 to 65535, not '78x'"},
      {"tcp:::1:783", "--spamd: an IPv6 address goes in brackets: tcp:[ADDRESS]:PORT"},
      {"tcp:[::1]783", "--spamd: tcp: wants [IPV6]:PORT"},
      {"tcp:[::1", "--spamd: tcp: wants [IPV6]:PORT"},
      {"udp:h:1", "--spamd: wants unix:PATH or tcp:HOST:PORT, not 'udp:h:1'"},
  };
  for (const auto& [text, expected] : cases) {
    ScannerAddress address;
    std::string error;
    EXPECT_FALSE(ScannerAddress::Parse("--spamd", text, &address, &error)) << text;
    // Compares the whole message, including the option name given to Parse, so a user can see
    // which option is wrong.
    EXPECT_EQ(error, expected) << text;
  }
}

}  // namespace
}  // namespace checker
