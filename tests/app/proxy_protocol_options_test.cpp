// --proxy-protocol and --proxy-protocol-from on pop3guard's command line.
#include "app/proxy_protocol_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace app_test {
namespace {

using Words = std::vector<std::string>;

monitor::SocketAddress Address(const std::string& text) {
  monitor::SocketAddress address;
  std::string error;
  EXPECT_EQ(monitor::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
  return address;
}

TEST(ProxyProtocolOptionsTest, OffUnlessAsked) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1"}, &options, &error)) << error;
  EXPECT_FALSE(options.proxyProtocol.enabled);
  EXPECT_EQ(options.proxyProtocol.from.ToString(), "127.0.0.0/8,::1/128");
}

TEST(ProxyProtocolOptionsTest, GoodCommandLines) {
  struct Case {
    Words args;
    const char* from;
  };
  const Case cases[] = {
      {{"serve", "--proxy-protocol", "--upstream", "h:1"}, "127.0.0.0/8,::1/128"},
      {{"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from",
        "10.0.0.0/8,192.0.2.7,2001:db8::/32"},
       "10.0.0.0/8,192.0.2.7/32,2001:db8::/32"},
      // The order does not matter.
      {{"serve", "--proxy-protocol-from", "::1", "--upstream", "h:1", "--proxy-protocol"},
       "::1/128"},
  };
  for (const Case& c : cases) {
    app::Options options;
    std::string error;
    ASSERT_TRUE(app::ParseCommandLine(c.args, &options, &error)) << error;
    EXPECT_TRUE(options.proxyProtocol.enabled);
    EXPECT_EQ(options.proxyProtocol.from.ToString(), c.from);
  }
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from", "10.0.0.0/8"},
      &options, &error));
  EXPECT_TRUE(options.proxyProtocol.from.Contains(Address("10.9.8.7:1")));
  EXPECT_FALSE(options.proxyProtocol.from.Contains(Address("127.0.0.1:1")))
      << "a list given replaces the default";
}

TEST(ProxyProtocolOptionsTest, BadCommandLines) {
  struct Case {
    Words args;
    const char* error;
  };
  const Case cases[] = {
      {{"serve", "--upstream", "h:1", "--proxy-protocol-from", "10.0.0.0/8"},
       "--proxy-protocol-from needs --proxy-protocol"},
      {{"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from"},
       "--proxy-protocol-from needs a value"},
      {{"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from", "10.0.0.1/8"},
       "--proxy-protocol-from wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): "
       "'10.0.0.1/8' has address bits set past its prefix length"},
      {{"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from", "lb.example"},
       "--proxy-protocol-from wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): "
       "'lb.example' is not an IPv4 or IPv6 address or CIDR range"},
      {{"serve", "--upstream", "h:1", "--proxy-protocol", "--proxy-protocol-from", ""},
       "--proxy-protocol-from wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): "
       "an empty address range"},
      {{"demo", "--proxy-protocol"}, "--proxy-protocol is an option of serve only"},
      {{"demo", "--proxy-protocol-from", "::1"},
       "--proxy-protocol-from is an option of serve only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    app::Options options;
    std::string error;
    EXPECT_FALSE(app::ParseCommandLine(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ProxyProtocolOptionsTest, HelpTellsBoth) {
  const std::string usage = app::UsageText();
  for (const char* text : {"--proxy-protocol ", "--proxy-protocol-from CIDR[,CIDR...]",
                           "127.0.0.0/8,::1/128", "send-proxy-v2", "v2 LOCAL"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace app_test
