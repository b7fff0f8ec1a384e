// The TCP front end behind a load balancer, with real loopback sockets: the
// PROXY protocol header names the client in the log and in the process
// lookup, a connection without a valid header or from a peer outside the
// trusted ranges is closed before any session, and without the option a
// header is a POP3 line like any other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/host.h"
#include "host/traffic_records.h"
#include "net/tcp_proxy.h"
#include "net/tls_context.h"
#include "net/tls_stream.h"
#include "tests/net/test_certificates.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::ProxyOptions;
using net::TcpProxy;

// The length is given because the fifth byte is zero: built from the bare literal, the string
// would end after "\r\n\r\n" instead of holding all 12 bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 PROXY header for a TCP client at `source` that connected to
// `destination` (both "ADDR" and a port; IPv4 or IPv6 alike).
std::string V2Header(const std::string& source, uint16_t sourcePort, const std::string& destination,
                     uint16_t destinationPort) {
  // Only an IPv6 address contains a colon, so this alone picks the family for both addresses;
  // source and destination must therefore be of the same family.
  const bool v6 = source.find(':') != std::string::npos;
  uint8_t from[16] = {};
  uint8_t to[16] = {};
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, source.c_str(), from), 1);
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, destination.c_str(), to), 1);
  // The address block is both addresses, then both ports: 4 + 4 + 2 + 2 = 12 bytes for IPv4, 16 +
  // 16 + 2 + 2 = 36 for IPv6.
  const size_t size = v6 ? 16 : 4;
  std::string block(reinterpret_cast<const char*>(from), size);
  block.append(reinterpret_cast<const char*>(to), size);
  // Ports go high byte first whatever the machine's own order: 40003 is 0x9C43 and becomes 9C,
  // then 43.
  for (const uint16_t port : {sourcePort, destinationPort}) {
    block += static_cast<char>(port >> 8);
    block += static_cast<char>(port & 0xFF);
  }
  std::string header = kV2Signature;
  // The high half is version 2, the low half the PROXY command. The next byte gives the family and
  // transport: 0x11 for TCP over IPv4, 0x21 for TCP over IPv6.
  header += '\x21';
  header += v6 ? '\x21' : '\x11';
  // The block length is a 16-bit number, high byte first. The high byte can stay zero because the
  // block is at most 36 bytes.
  header += '\0';
  header += static_cast<char>(block.size());
  return header + block;
}

// Version 2 with the LOCAL command, no family and a block length of 0, so nothing follows these 16
// bytes. The explicit 4 keeps the zero bytes in the string.
const std::string kV2Local = kV2Signature + std::string("\x20\x00\x00\x00", 4);

// The addresses of a connected socket, as the proxy logs them.
std::string LocalOf(int fd) {
  // Called on the client's end of a connection, this gives the address that the proxy sees as its
  // peer. The descriptor must still be open, so the tests ask before they close it.
  net::SocketAddress address;
  EXPECT_EQ(net::LocalAddressOf(fd, &address), ERR_OK);
  return address.ToString();
}

// The port as a plain number: V2Header splits it into bytes itself, and the v1 header prints it in
// decimal.
uint16_t LocalPortOf(int fd) {
  net::SocketAddress address;
  EXPECT_EQ(net::LocalAddressOf(fd, &address), ERR_OK);
  return address.Port();
}

// Greets, then answers every line with "+OK " and the line; each line it
// got goes to *lines.
void RecordingEcho(int fd, std::mutex* mutex, std::vector<std::string>* lines) {
  if (!SendText(fd, "+OK echo ready\r\n")) {
    return;
  }
  for (;;) {
    const std::string line = ReadUntil(fd, "\n");
    // Without a newline at its end the line never completed, so it is neither recorded nor
    // answered.
    if (line.empty() || line.back() != '\n') {
      return;
    }
    {
      // The line is recorded before it is answered, so a client that has read the echo can count
      // on finding it in the list. The lock ends with this block and is not held while sending.
      std::lock_guard<std::mutex> lock(*mutex);
      lines->push_back(line);
    }
    if (!SendText(fd, "+OK " + line)) {
      return;
    }
  }
}

class ProxyProtocolTest : public ::testing::Test {
 protected:
  ProxyProtocolTest() : upstream_([this](int fd) { RecordingEcho(fd, &linesMutex_, &lines_); }) {
    // Each session's message target, to ask for its client's process.
    listener_ = host_.NewObject(nullptr, 0);
    host_.AddHandler(
        listener_, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
        [this](uint32_t, uint32_t id, HostObject*, HostObject* context, void* buffer, int32_t) {
          // Both the message and the kind of its record are checked before the context is kept.
          // The handler only observes and returns ERR_OK.
          if (id == MSG_SESSION_CREATED && IsRecordOfKind(buffer, SER_SESSION)) {
            std::lock_guard<std::mutex> lock(targetsMutex_);
            targets_.push_back(context);
          }
          return ERR_OK;
        });
  }
  ~ProxyProtocolTest() override {
    // The handler captures this fixture, so it is removed before its listener is closed. Both
    // happen while host_ still exists, since members are destroyed after this body.
    host_.RemoveHandlers(listener_, MSGCLS_TRAFFIC_PROTOCOLLER);
    host::CloseObject(listener_);
  }

  ProxyOptions Options(bool proxyProtocol) const {
    ProxyOptions options;
    std::string error;
    EXPECT_EQ(net::ResolveAddress("127.0.0.1:0", true, &options.listen, &error), ERR_OK);
    EXPECT_EQ(net::ResolveAddress(upstream_.Address(), false, &options.upstream, &error), ERR_OK);
    options.connectTimeoutMs = 30000;
    options.proxyHeaderTimeoutMs = 30000;
    options.maxSessionsSetting = "--max-sessions";
    options.proxyProtocol = proxyProtocol;
    return options;
  }

  std::string Log() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::string all;
    // Every line gets its newline, so a search cannot match text that runs from one entry into the
    // next.
    for (const std::string& line : log_) {
      all += line + "\n";
    }
    return all;
  }
  // The log is never emptied between the cases of a test, so a match may come from an earlier
  // case. The searched texts hold an address of their own to tell the cases apart.
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Waits until the log holds `text` (the proxy logs from its own threads).
  bool WaitForLog(const std::string& text) const {
    // The log is looked at before the deadline is checked, so text that is already there is found
    // at once. Use this while the proxy still runs; after Stop() the tests read the log directly.
    const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
    while (!LogHas(text)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> ServerLines() const {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }

  // Sends `header` and a command; the greeting and the echoed command come
  // back unchanged and the server saw the command alone. Answers the
  // process of the session's client, as a check would ask for it.
  uint32_t ExpectServed(int client, const std::string& header) {
    EXPECT_TRUE(SendText(client, header));
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK echo ready\r\n");
    EXPECT_TRUE(SendText(client, "USER bob\r\n"));
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK USER bob\r\n");
    // The whole list is compared, so a header passed on to the server would show up as an extra
    // line. Callers that loop must empty lines_ before each case.
    EXPECT_EQ(ServerLines(), std::vector<std::string>{"USER bob\r\n"});
    std::lock_guard<std::mutex> lock(targetsMutex_);
    // The last target belongs to the newest session, as targets_ keeps those of earlier cases too.
    // The lookup runs while the client is still open, because a closed socket has no process to
    // find.
    return targets_.empty() ? 0 : monitor_.ClientProcessOf(targets_.back());
  }

  // Declared first and so destroyed last: monitor_ is built on it.
  framework::Host host_;
  HostObject* listener_ = nullptr;  // owned
  std::mutex targetsMutex_;
  std::vector<HostObject*> targets_;
  // Mutable, so that the const readers of the log can lock it.
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  mutable std::mutex linesMutex_;
  std::vector<std::string> lines_;
  // Declared after lines_ and linesMutex_, which its handler writes to, so they exist before it
  // starts and outlive it.
  TestUpstream upstream_;
  // Declared last and so destroyed first, while the log and its mutex that the callback uses are
  // still there.
  monitor::TrafficMonitor monitor_{host_,
                                   [this](const std::string& line) {
                                     std::lock_guard<std::mutex> lock(logMutex_);
                                     log_.push_back(line);
                                   },
                                   [] {
                                     monitor::MonitorOptions options;
                                     options.relayUnclaimed = true;
                                     return options;
                                   }()};
};

TEST_F(ProxyProtocolTest, TheHeaderNamesTheClient) {
  struct Case {
    const char* name;
    std::string header;
    const char* client;  // as logged
  };
  // The client addresses come from ranges reserved for documentation, so no socket of this machine
  // should match them. An IPv6 client is logged in brackets to set its port apart.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 40001 110\r\n", "203.0.113.7:40001"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40002 110\r\n", "[2001:db8::7]:40002"},
      {"v2 INET", V2Header("203.0.113.8", 40003, "192.0.2.1", 110), "203.0.113.8:40003"},
      {"v2 INET6", V2Header("2001:db8::8", 40004, "2001:db8::1", 110), "[2001:db8::8]:40004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ExpectServed compares the complete list, so the previous case's command has to go.
    lines_.clear();
    TcpProxy proxy(&monitor_, Options(true));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    // A client on another machine has no process here.
    EXPECT_EQ(ExpectServed(client, c.header), 0u);
    const std::string balancer = LocalOf(client);
    close(client);
    proxy.Stop();
    EXPECT_TRUE(LogHas(": client " + std::string(c.client) + " via " + balancer + " connected to " +
                       upstream_.Address()))
        << Log();
  }
}

TEST_F(ProxyProtocolTest, AHeaderThatNamesNobodyLeavesTheConnectionsOwn) {
  struct Case {
    const char* name;
    std::string header;
    const char* kind;
  };
  const Case cases[] = {
      {"v2 LOCAL (a health check)", kV2Local, "v2 LOCAL"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "v1 UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    TcpProxy proxy(&monitor_, Options(true));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    // The connection's own peer, whose process is this test.
    EXPECT_EQ(ExpectServed(client, c.header), static_cast<uint32_t>(getpid()));
    // With no client named by the header, the log shows the connection's own address and the kind
    // of header, with no "via" part.
    const std::string own = LocalOf(client);
    close(client);
    proxy.Stop();
    EXPECT_TRUE(LogHas(": client " + own + " (" + c.kind + ") connected to")) << Log();
  }
}

TEST_F(ProxyProtocolTest, TheProcessLookupFollowsTheHeader) {
  // A client of this test connected to a balancer's front end on this
  // machine: its socket is found from the header's two addresses.
  TestUpstream front([](int fd) { WaitForEnd(fd); });
  // This connection stays open through all the cases, since the lookup can only find a living
  // socket.
  const int behind = ConnectLoopback(front.Port());
  ASSERT_GE(behind, 0);
  struct Case {
    const char* name;
    std::string header;
    uint32_t process;
  };
  // The header's source is the local end of `behind` and its destination the port of `front`;
  // together they identify that one socket.
  const Case cases[] = {
      {"a local client's socket",
       V2Header("127.0.0.1", LocalPortOf(behind), "127.0.0.1", front.Port()),
       static_cast<uint32_t>(getpid())},
      {"the same in v1",
       "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(LocalPortOf(behind)) + " " +
           std::to_string(front.Port()) + "\r\n",
       static_cast<uint32_t>(getpid())},
      // No socket has these addresses, though the connection itself is ours.
      {"loopback addresses of nobody", V2Header("127.0.0.2", 1, "127.0.0.3", 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    TcpProxy proxy(&monitor_, Options(true));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    // In the last case a lookup that fell back on the connection itself would answer this process,
    // so the expected 0 shows that it does not.
    EXPECT_EQ(ExpectServed(client, c.header), c.process);
    close(client);
    proxy.Stop();
  }
  close(behind);
}

TEST_F(ProxyProtocolTest, NoValidHeaderClosesTheConnectionBeforeAnySession) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;  // the client closes after sending
    const char* logged;
  };
  const Case cases[] = {
      {"a POP3 client", "USER bob\r\n", false, "(not a PROXY protocol header); closed"},
      {"a TLS client", std::string("\x16\x03\x01\x00\xa5", 5), false,
       "(not a PROXY protocol header); closed"},
      {"a bad address", "PROXY TCP4 203.0.113.300 192.0.2.1 1 110\r\n", false,
       "(an address of the v1 header is not an IPv4 address); closed"},
      {"a header cut off", "PROXY TCP4 203.0.113.7 ", true,
       "(the peer closed the connection inside the PROXY protocol header); closed"},
      {"silence", "", false,
       "(no PROXY protocol header came in time (--proxy-header-timeout)); closed"},
      {"half a header, then silence", kV2Signature, false,
       "(the PROXY protocol header did not end in time (--proxy-header-timeout)); closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyOptions options = Options(true);
    // The silent ones are dropped after it (not after the connect time-out).
    options.proxyHeaderTimeoutMs = 300;
    options.proxyHeaderTimeoutSetting = "--proxy-header-timeout";
    TcpProxy proxy(&monitor_, options);
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    if (!c.sent.empty()) {
      ASSERT_TRUE(SendText(client, c.sent));
    }
    if (c.close) {
      shutdown(client, SHUT_WR);
    }
    // Not a byte comes back: no greeting, no refusal.
    EXPECT_EQ(ReadUntil(client, "\n"), "");
    const std::string peer = LocalOf(client);
    close(client);
    EXPECT_TRUE(WaitForLog("peer " + peer + ": no valid PROXY protocol header " + c.logged))
        << Log();
    proxy.Stop();
  }
  EXPECT_EQ(upstream_.Accepted(), 0) << "the server was never reached";
  EXPECT_FALSE(LogHas("connected to")) << Log();
}

TEST_F(ProxyProtocolTest, PeersOutsideTheTrustedRangesAreRefused) {
  ProxyOptions options = Options(true);
  std::string error;
  ASSERT_TRUE(net::AddressRanges::Parse("10.0.0.0/8,::1", &options.proxyProtocolFrom, &error));
  TcpProxy proxy(&monitor_, options);
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  // The result is not checked, because the proxy may close the connection before the header is
  // sent.
  SendText(client, "PROXY TCP4 10.1.1.1 192.0.2.1 40001 110\r\n");
  EXPECT_EQ(ReadUntil(client, "\n"), "");
  const std::string peer = LocalOf(client);
  close(client);
  EXPECT_TRUE(WaitForLog("peer " + peer +
                         ": refused, PROXY protocol headers are taken only from "
                         "10.0.0.0/8,::1/128 (--proxy-protocol-from)"))
      << Log();
  proxy.Stop();
  EXPECT_EQ(upstream_.Accepted(), 0);
  EXPECT_FALSE(LogHas("10.1.1.1")) << "nothing is taken from the header";
}

TEST_F(ProxyProtocolTest, WithoutTheOptionAHeaderIsAPop3Line) {
  TcpProxy proxy(&monitor_, Options(false));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  const std::string header = "PROXY TCP4 203.0.113.7 192.0.2.1 40001 110\r\n";
  ASSERT_TRUE(SendText(client, header));
  // Reading up to the complete echo collects both answers in one string, the greeting and the
  // header sent back as a command.
  EXPECT_EQ(ReadUntil(client, "+OK " + header), "+OK echo ready\r\n+OK " + header);
  const std::string own = LocalOf(client);
  close(client);
  proxy.Stop();
  EXPECT_EQ(ServerLines(), std::vector<std::string>{header});
  EXPECT_TRUE(LogHas(": client " + own + " connected to")) << Log();
  EXPECT_FALSE(LogHas("203.0.113.7")) << Log();
}

TEST_F(ProxyProtocolTest, ATlsClientSendsTheHeaderBeforeItsHandshake) {
  TestCertificates certs;
  ASSERT_EQ(certs.Error(), "");
  std::string error;
  ProxyOptions options = Options(true);
  options.clientTls = net::TlsContext::ForClients(certs.CertFile(), certs.KeyFile(), &error);
  ASSERT_NE(options.clientTls, nullptr) << error;
  TcpProxy proxy(&monitor_, options);
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int fd = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(fd, 0);
  const std::string balancer = LocalOf(fd);
  // The header goes out as plain bytes on the bare socket before the TLS stream is made on it, so
  // it precedes the first handshake byte.
  ASSERT_TRUE(SendText(fd, V2Header("2001:db8::9", 40009, "2001:db8::1", 995)));
  net::UpstreamTlsSettings settings;
  // The test certificate serves as its own authority, so the client accepts the proxy's
  // certificate.
  settings.caFile = certs.CertFile();
  std::unique_ptr<net::TlsStream> client =
      net::TlsStream::Make(net::TlsContext::ForUpstream(settings, &error), fd, 30000, &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->Handshake("localhost", 30000, -1, &error)) << error;
  const std::string line = "NOOP\r\n";
  ASSERT_TRUE(client->Write(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  // Both answers are read before the client ends, so the proxy writes to
  // no closed socket.
  std::string received;
  const std::string expected = "+OK echo ready\r\n+OK NOOP\r\n";
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd in = {client->Fd(), POLLIN, 0};
    // Data already buffered in the TLS stream does not make the socket readable, so Buffered() is
    // asked before poll. A poll that times out after a second goes back to the deadline check.
    if (!client->Buffered() && poll(&in, 1, 1000) <= 0) {
      continue;
    }
    uint8_t buffer[256];
    // Reset for each read, so a read that brings no data adds nothing and the loop goes on.
    size_t got = 0;
    const auto result = client->Read(buffer, sizeof buffer, &got, &error);
    if (result == net::ConnectionStream::ReadResult::kEnd ||
        result == net::ConnectionStream::ReadResult::kError) {
      break;
    }
    received.append(reinterpret_cast<const char*>(buffer), got);
  }
  EXPECT_EQ(received, expected);
  // The text stops after "TLSv1." so that either 1.2 or 1.3 matches.
  ASSERT_TRUE(
      WaitForLog("client [2001:db8::9]:40009 via " + balancer + ": TLS with the client: TLSv1."))
      << Log();
  client->Shutdown();
  client.reset();
  proxy.Stop();
  EXPECT_TRUE(LogHas(": client [2001:db8::9]:40009 via " + balancer + " connected to")) << Log();
}

TEST_F(ProxyProtocolTest, ARefusalBeyondMaxSessionsNamesTheHeadersClient) {
  ProxyOptions options = Options(true);
  options.maxSessions = 1;
  TcpProxy proxy(&monitor_, options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int first = ConnectLoopback(proxy.ListenPort());
  ExpectServed(first, V2Header("203.0.113.1", 1111, "192.0.2.1", 110));
  const int second = ConnectLoopback(proxy.ListenPort());
  ASSERT_TRUE(SendText(second, V2Header("203.0.113.2", 2222, "192.0.2.1", 110)));
  EXPECT_EQ(ReadUntil(second, "\r\n"),
            "-ERR [SYS/TEMP] pop3guard is serving as many sessions as it may, try again later\r\n");
  EXPECT_TRUE(WaitForEnd(second));
  const std::string balancer = LocalOf(second);
  close(second);
  EXPECT_TRUE(WaitForLog("client 203.0.113.2:2222 via " + balancer +
                         ": turned away, already serving the most sessions allowed, 1 "
                         "(--max-sessions)"))
      << Log();
  EXPECT_EQ(proxy.RefusedConnections(), 1u);
  close(first);
  proxy.Stop();
}

TEST_F(ProxyProtocolTest, StopEndsAWaitForAHeader) {
  ProxyOptions options = Options(true);
  options.proxyHeaderTimeoutMs = 600000;  // only the stop can end this wait
  TcpProxy proxy(&monitor_, options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  while (proxy.ActiveConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(proxy.ActiveConnections(), 1u);
  proxy.Stop();
  EXPECT_TRUE(LogHas("no valid PROXY protocol header (the proxy is stopping); closed")) << Log();
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
}

}  // namespace
}  // namespace monitor_test
