// The command line of `pop3guard intercept`: its options, what it shares
// with serve and what it refuses.
#include "app/intercept_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace app_test {
namespace {

using Words = std::vector<std::string>;

// Puts the command and its required --listen in front, so a case spells out only the words it is
// about. Intercept({"--ports", "0"}) gives five words, of which the last two are under test.
Words Intercept(Words more) {
  Words args = {"intercept", "--listen", "[::]:1110"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(InterceptOptionsTest, DefaultsAndGoodValues) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine(Intercept({}), &options, &error)) << error;
  EXPECT_EQ(options.command, app::Command::kIntercept);
  EXPECT_EQ(options.listen, "[::]:1110");
  EXPECT_TRUE(options.intercept.ports.empty());
  EXPECT_EQ(options.intercept.unrecognised, app::Unrecognised::kClose);
  EXPECT_EQ(options.intercept.tlsPorts, net::TlsPortsPolicy::kRefuse);

  ASSERT_TRUE(app::ParseCommandLine(
      Intercept({"--ports", "2110,110,110", "--unrecognised", "relay", "--tls-ports", "relay",
                 "--upstream-starttls", "--insecure-upstream", "--max-sessions", "5",
                 "--server-reply-timeout", "500ms", "--on-scanner-error", "reject"}),
      &options, &error))
      << error;
  EXPECT_EQ(options.intercept.ports, (std::vector<uint16_t>{110, 2110}));
  EXPECT_EQ(options.intercept.unrecognised, app::Unrecognised::kRelay);
  EXPECT_EQ(options.intercept.tlsPorts, net::TlsPortsPolicy::kRelay);
  EXPECT_EQ(options.upstreamSecurity, net::UpstreamSecurity::kStls);
  EXPECT_TRUE(options.insecureUpstream);
  EXPECT_EQ(options.bounds.maxSessions, 5u);
  EXPECT_EQ(options.bounds.serverReplyTimeout.count(), 500);
  EXPECT_EQ(options.checker.onScannerError, checker::OnScannerError::kReject);

  ASSERT_TRUE(app::ParseCommandLine(
      Intercept({"--unrecognised", "close", "--tls-ports", "refuse", "--ports", "65535"}), &options,
      &error))
      << error;
  EXPECT_EQ(options.intercept.unrecognised, app::Unrecognised::kClose);
  EXPECT_EQ(options.intercept.tlsPorts, net::TlsPortsPolicy::kRefuse);
  EXPECT_EQ(options.intercept.ports, (std::vector<uint16_t>{65535}));
}

TEST(InterceptOptionsTest, BadCommandLinesAreRefused) {
  // Ends in an open quote: a case adds the refused value and the closing quote, so ports + "0'" is
  // the whole message for --ports 0. The refused values include 0 and 65536, the nearest ones
  // outside the range.
  const std::string ports =
      "--ports wants ports from 1 to 65535 separated by commas (110,2110), "
      "not '";
  // Cases that name a file get one that exists and can be read, so the expected error is about the
  // option and not about a missing file.
  const std::string ca = "/tmp/intercept-options-test-ca.pem";
  {
    // The inner block closes the stream, which puts the text on disk before the parser runs.
    std::ofstream file(ca);
    file << "not really a certificate, but readable\n";
  }
  const struct {
    // The whole command line. Cases for serve and demo, and the one without --listen, write it out
    // because Intercept would add its own command and address.
    Words args;
    std::string error;
  } cases[] = {
      {{"intercept"}, "intercept needs --listen ADDR:PORT (where the firewall redirects to)"},
      {Intercept({"--upstream", "h:110"}),
       "--upstream is not an option of intercept (each connection goes where its client sent "
       "it)"},
      {Intercept({"--upstream-tls"}), "--upstream-tls is an option of serve only"},
      {Intercept({"--listen-tls", ca, ca}), "--listen-tls is an option of serve only"},
      {Intercept({"--ca-file", ca}), "--ca-file needs --upstream-starttls"},
      {Intercept({"--insecure-upstream"}), "--insecure-upstream needs --upstream-starttls"},
      {Intercept({"--ports"}), "--ports needs a value"},
      {Intercept({"--ports", ""}), ports + "'"},
      {Intercept({"--ports", "0"}), ports + "0'"},
      {Intercept({"--ports", "65536"}), ports + "65536'"},
      {Intercept({"--ports", "110,"}), ports + "110,'"},  // an empty item
      {Intercept({"--ports", ",110"}), ports + ",110'"},
      {Intercept({"--ports", "110;995"}), ports + "110;995'"},
      {Intercept({"--ports", "pop3"}), ports + "pop3'"},  // no service names
      {Intercept({"--ports", "110 995"}), ports + "110 995'"},
      {Intercept({"--unrecognised", "pass"}), "--unrecognised wants close or relay, not 'pass'"},
      {Intercept({"--unrecognised"}), "--unrecognised needs a value"},
      {Intercept({"--tls-ports", "995"}), "--tls-ports wants relay or refuse, not '995'"},
      {{"serve", "--upstream", "h:110", "--ports", "110"},
       "--ports is an option of intercept only"},
      {{"serve", "--upstream", "h:110", "--unrecognised", "relay"},
       "--unrecognised is an option of intercept only"},
      {{"demo", "--tls-ports", "relay"}, "--tls-ports is an option of intercept only"},
      {{"demo", "--upstream-starttls"},
       "--upstream-starttls is an option of serve and intercept only"},
      {{"demo", "--idle-timeout", "5"}, "--idle-timeout is an option of serve and intercept only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Fresh for each case, so nothing set by an earlier command line can affect the next.
    app::Options options;
    std::string error;
    EXPECT_FALSE(app::ParseCommandLine(c.args, &options, &error));
    // The whole message is compared, not just its start, so a change of wording in the parser must
    // be made here too.
    EXPECT_EQ(error, c.error);
  }
  std::remove(ca.c_str());
}

// The ports are joined by commas without blanks, the form that --ports itself accepts. An empty
// list is put into words, since it would otherwise print as nothing.
TEST(InterceptOptionsTest, PortsAreDescribed) {
  EXPECT_EQ(app::DescribePorts({}), "every port");
  EXPECT_EQ(app::DescribePorts({110}), "110");
  EXPECT_EQ(app::DescribePorts({110, 995, 2110}), "110,995,2110");
}

TEST(InterceptOptionsTest, HelpNamesEveryInterceptOption) {
  const std::string usage = app::UsageText();
  for (const char* text :
       {"pop3guard intercept --listen ADDR:PORT", "--ports P,P,...", "--unrecognised close|relay",
        "--tls-ports relay|refuse", "Intercept options (intercept only)"}) {
    // The texts are searched for as they stand, so a line break put inside one of them in the
    // usage text fails the test.
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace app_test
