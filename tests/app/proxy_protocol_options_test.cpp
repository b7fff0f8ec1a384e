// --proxy-protocol and --proxy-protocol-from on pop3guard's command line,
// and proxy-protocol and proxy-protocol-from as route settings of the
// configuration file.
#include "app/proxy_protocol_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/service_config.h"

namespace app_test {
namespace {

using Words = std::vector<std::string>;

// Turns "host:port" text into an address for the Contains checks. EXPECT_EQ records a failure but
// does not stop the test, so the address is returned even then.
net::SocketAddress Address(const std::string& text) {
  net::SocketAddress address;
  std::string error;
  EXPECT_EQ(net::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
  return address;
}

TEST(ProxyProtocolOptionsTest, OffUnlessAsked) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1"}, &options, &error)) << error;
  EXPECT_FALSE(options.proxyProtocol.enabled);
  // The default peer list is filled in although the feature is off, so turning it on without a
  // list trusts loopback peers alone.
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
    // Options made anew for each case, so a list from one command line can't show up in the next.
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
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(error, c.error);
  }
}

TEST(ProxyProtocolOptionsTest, HelpTellsBoth) {
  const std::string usage = app::UsageText();
  // The blank after "--proxy-protocol " matters: without it the text would also be found inside
  // "--proxy-protocol-from", and the test would pass with the shorter option left out of the help.
  for (const char* text : {"--proxy-protocol ", "--proxy-protocol-from CIDR[,CIDR...]",
                           "127.0.0.0/8,::1/128", "send-proxy-v2", "v2 LOCAL"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// A configuration file in a folder of its own, loaded with a command line
// over it; "F" in expected errors stands for the file's path.
class ProxyProtocolFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. Each test gets a new folder, and TearDown removes it with the file
    // inside.
    char pattern[] = "/tmp/pop3guard-proxy-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/pop3guard.conf";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the file, parses a "serve --config" line with the extra words, and loads the file with
  // the parsed settings over it. The command line itself is expected to parse; the errors handed
  // back are those of LoadServiceConfig.
  bool Load(const std::string& text, app::ServiceConfig* config, std::vector<std::string>* errors,
            const Words& commandLine = {}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below. Truncation lets one test load several texts in turn.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    Words args = {"serve", "--config", file_};
    args.insert(args.end(), commandLine.begin(), commandLine.end());
    app::Options options;
    std::string error;
    EXPECT_TRUE(app::ParseCommandLine(args, &options, &error)) << error;
    return app::LoadServiceConfig(file_, options.commandLine, config, errors);
  }

  std::string Expand(const std::string& text) const {
    std::string out = text;
    // rfind with position 0 tests for a prefix, so just a leading F is replaced: "F:8: ..."
    // becomes the path followed by ":8: ...", and an F further on stays.
    if (out.rfind("F", 0) == 0) {
      out.replace(0, 1, file_);
    }
    return out;
  }

  std::string folder_;
  std::string file_;
};

constexpr char kTwoRoutes[] =
    "[route balanced]\nlisten = 127.0.0.1:2001\nupstream = h:1\nproxy-protocol = yes\n"
    "[route direct]\nlisten = 127.0.0.1:2002\nupstream = h:1\n";

TEST_F(ProxyProtocolFileTest, EachRouteItsOwnSetting) {
  struct Case {
    const char* name;
    std::string text;
    Words commandLine;
    // Per route, in the file's order: taking headers, and from whom.
    std::vector<std::pair<bool, const char*>> routes;
  };
  const Case cases[] = {
      {"one route on, the other off",
       kTwoRoutes,
       {},
       {{true, "127.0.0.0/8,::1/128"}, {false, "127.0.0.0/8,::1/128"}}},
      {"a route's own peers",
       std::string(kTwoRoutes) + "proxy-protocol = yes\nproxy-protocol-from = 10.0.0.0/8\n",
       {},
       {{true, "127.0.0.0/8,::1/128"}, {true, "10.0.0.0/8"}}},
      {"the global part's peers are the default of the routes that take headers",
       "proxy-protocol-from = 192.0.2.7\n" + std::string(kTwoRoutes),
       {},
       {{true, "192.0.2.7/32"}, {false, "192.0.2.7/32"}}},
      {"proxy-protocol in the global part, turned off by a route",
       "proxy-protocol = yes\n[route a]\nlisten = 127.0.0.1:1\nupstream = h:1\n"
       "[route b]\nlisten = 127.0.0.1:2\nupstream = h:1\nproxy-protocol = no\n",
       {},
       {{true, "127.0.0.0/8,::1/128"}, {false, "127.0.0.0/8,::1/128"}}},
      {"the command line over every route",
       kTwoRoutes,
       {"--proxy-protocol", "--proxy-protocol-from", "::1"},
       {{true, "::1/128"}, {true, "::1/128"}}},
      {"a file of one route",
       "upstream = h:1\nproxy-protocol = on\n",
       {},
       {{true, "127.0.0.0/8,::1/128"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(Load(c.text, &config, &errors, c.commandLine))
        << (errors.empty() ? "" : errors.front());
    // Fatal on purpose, like the size check on guard.routes: the loop indexes both lists by the
    // expected count and would read past the end of a shorter one.
    ASSERT_EQ(config.routes.size(), c.routes.size());
    // The settings are checked after conversion to GuardOptions, so a value that was read
    // correctly but lost in the conversion fails as well.
    const app::GuardOptions guard = app::ToGuardOptions(config);
    ASSERT_EQ(guard.routes.size(), c.routes.size());
    for (size_t i = 0; i < c.routes.size(); ++i) {
      SCOPED_TRACE(config.routes[i].name);
      EXPECT_EQ(guard.routes[i].proxyProtocol.enabled, c.routes[i].first);
      EXPECT_EQ(guard.routes[i].proxyProtocol.from.ToString(), c.routes[i].second);
      const std::string line = app::DescribeRoutes(config)[i];
      // Ties the description to the setting in both directions: the phrase must be there for a
      // route that takes headers and absent for one that does not.
      EXPECT_EQ(line.find(", PROXY protocol headers from ") != std::string::npos, c.routes[i].first)
          << line;
    }
  }
}

TEST_F(ProxyProtocolFileTest, BadSettingsAreToldWithTheirLine) {
  struct Case {
    std::string text;
    Words commandLine;
    Words errors;
  };
  const std::string wants =
      "proxy-protocol-from wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): ";
  // Where a list lacks its switch, the error depends on where the list stands. In a route, that
  // route must take headers. In the global part or on the command line, one route taking headers
  // is enough, so the complaint comes when none does. An error from the command line has no line
  // number and starts with "F: " alone.
  const Case cases[] = {
      {std::string(kTwoRoutes) + "proxy-protocol-from = 10.0.0.1/8\n",
       {},
       {"F:8: " + wants + "'10.0.0.1/8' has address bits set past its prefix length"}},
      {"proxy-protocol-from = lb.example\n" + std::string(kTwoRoutes),
       {},
       {"F:1: " + wants + "'lb.example' is not an IPv4 or IPv6 address or CIDR range"}},
      {std::string(kTwoRoutes) + "proxy-protocol = maybe\n",
       {},
       {"F:8: proxy-protocol wants yes or no, not 'maybe'"}},
      {std::string(kTwoRoutes) + "proxy-protocol-from = 10.0.0.0/8\n",
       {},
       {"F:8: proxy-protocol-from needs proxy-protocol"}},
      {"upstream = h:1\nproxy-protocol-from = 10.0.0.0/8\n",
       {},
       {"F:2: proxy-protocol-from needs proxy-protocol"}},
      {"proxy-protocol-from = 10.0.0.0/8\n[route a]\nupstream = h:1\n",
       {},
       {"F:1: proxy-protocol-from needs proxy-protocol in at least one route"}},
      {"[route a]\nupstream = h:1\n",
       {"--proxy-protocol-from", "10.0.0.0/8"},
       {"F: --proxy-protocol-from needs proxy-protocol in at least one route"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(Load(c.text, &config, &errors, c.commandLine));
    Words expected;
    for (const std::string& error : c.errors) {
      expected.push_back(Expand(error));
    }
    // Compares the whole list, so a follow-up error caused by the first one, or a different order,
    // fails too.
    EXPECT_EQ(errors, expected);
  }
}

}  // namespace
}  // namespace app_test
