// pop3guard's command line and the scanner command's splitting.
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace app_test {
namespace {

using Words = std::vector<std::string>;

// A command line that must be refused, with the one-line error it gets.
struct RefusedCase {
  // The words as ParseCommandLine takes them: the command comes first and there is no program name
  // in front.
  Words args;
  // Compared as a whole, so a change of wording in the parser must be repeated in the tables.
  std::string error;
};

// Shared by the plain and the TLS tests. Each case gets fresh options and an empty error, so
// nothing carries over from the one before. The checks are non-fatal and the rest of the table
// still runs after a failure. The trace carries the expected message because the reported line
// lies in this helper and would not tell which case failed.
void ExpectRefused(const std::vector<RefusedCase>& cases) {
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.error);
    app::Options options;
    std::string error;
    EXPECT_FALSE(app::ParseCommandLine(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(SplitCommandTest, QuotingRules) {
  struct Case {
    // The command as the splitter sees it once C++ has removed its own escapes: the literal "\"a
    // \\\" b\"" is the text "a \" b", which must come out as the single word a " b.
    const char* text;
    Words words;
  };
  // Quotes group characters but do not end a word, so x'y'"z" joins into xyz. A quoted nothing is
  // still a word: '' gives one empty word, whereas the blanks around a and b give none. Shell
  // operators such as ; and | are ordinary characters, so a;b|c stays one word.
  const Case cases[] = {
      {"clamdscan -", {"clamdscan", "-"}},
      {"  a \t b  ", {"a", "b"}},
      {"'a b' c", {"a b", "c"}},
      {"\"a \\\" b\"", {"a \" b"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"\"a\\nb\"", {"a\\nb"}},  // other escapes stay as they are in "..."
      {"'a\\nb'", {"a\\nb"}},    // nothing is special in '...'
      {"a\\ b", {"a b"}},
      {"a\\'b", {"a'b"}},
      {"''", {""}},
      {"x'y'\"z\"", {"xyz"}},
      {"\"$HOME\" `id` *", {"$HOME", "`id`", "*"}},  // no expansion of any kind
      {"a;b|c", {"a;b|c"}},
      {"/usr/bin/clamscan --no-summary --database=/tmp/db -",
       {"/usr/bin/clamscan", "--no-summary", "--database=/tmp/db", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Words words;
    std::string error;
    // Stops at a command that fails to split, as its words would mean nothing.
    ASSERT_TRUE(app::SplitCommand(c.text, &words, &error)) << error;
    EXPECT_EQ(words, c.words);
  }
}

// Asks just for a refusal with some message. The exact texts for an unterminated single quote and
// for an empty command are checked through --scanner in BadCommandLines.
TEST(SplitCommandTest, BadCommands) {
  const char* const cases[] = {
      "'abc",       // unterminated single quote
      "\"abc",      // unterminated double quote
      "\"abc\\\"",  // the closing quote is escaped
      "abc\\",      // trailing backslash
      "",           // nothing
      "   \t ",     // only blanks
  };
  // Blank-only text is refused like empty text, although the splitter accepts '' as a word: a
  // command needs at least one word, even if that word is empty.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Words words;
    std::string error;
    EXPECT_FALSE(app::SplitCommand(text, &words, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(CommandLineTest, GoodCommandLines) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--listen", "127.0.0.1:2110", "--upstream", "mail.example:110", "--scanner",
       "clamdscan --stdout -", "--scanner-timeout", "30", "--on-scanner-error", "pass",
       "--trace-level", "500", "--plugin", "/opt/p.so", "--max-concurrent-checks", "4"},
      &options, &error))
      << error;
  EXPECT_EQ(options.command, app::Command::kServe);
  EXPECT_EQ(options.listen, "127.0.0.1:2110");
  EXPECT_EQ(options.upstream, "mail.example:110");
  EXPECT_EQ(options.checker.scannerArgv, (Words{"clamdscan", "--stdout", "-"}));
  EXPECT_EQ(options.checker.scannerTimeoutSeconds, 30u);
  EXPECT_EQ(options.checker.onScannerError, checker::OnScannerError::kPass);
  EXPECT_EQ(options.traceLevel, 500u);
  EXPECT_EQ(options.pluginPath, "/opt/p.so");
  EXPECT_EQ(options.checker.maxConcurrentChecks, 4u);

  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1"}, &options, &error));
  EXPECT_EQ(options.listen, "127.0.0.1:1110");
  EXPECT_TRUE(options.checker.scannerArgv.empty());
  EXPECT_EQ(options.checker.onScannerError, checker::OnScannerError::kDefer);
  EXPECT_TRUE(options.checker.clamdAddress.empty());
  EXPECT_EQ(options.checker.maxConcurrentChecks, 0u);  // no limit
  EXPECT_TRUE(options.checker.spamdAddress.empty());
  EXPECT_TRUE(options.checker.quarantineDir.empty());
  EXPECT_EQ(options.checker.maxSpamBytes, 512u * 1024u);
  EXPECT_EQ(options.checker.spamdTimeoutSeconds, 30u);
  EXPECT_EQ(options.traceLevel, 300u);

  ASSERT_TRUE(app::ParseCommandLine({"demo", "--verbose", "--trace-level", "0"}, &options, &error));
  EXPECT_EQ(options.command, app::Command::kDemo);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.traceLevel, 0u);

  ASSERT_TRUE(
      app::ParseCommandLine({"serve", "--upstream", "h:1", "--clamd", "unix:/run/clamav/clamd.ctl",
                             "--spamd", "tcp:[::1]:783", "--spamd-timeout", "5", "--max-spam-size",
                             "2M", "--quarantine", "/var/q", "--on-scanner-error", "reject"},
                            &options, &error))
      << error;
  EXPECT_EQ(options.checker.clamdAddress, "unix:/run/clamav/clamd.ctl");
  EXPECT_TRUE(options.checker.icapUrl.empty());
  EXPECT_EQ(options.checker.spamdAddress, "tcp:[::1]:783");
  EXPECT_EQ(options.checker.spamdTimeoutSeconds, 5u);
  EXPECT_EQ(options.checker.maxSpamBytes, 2u * 1024u * 1024u);
  EXPECT_EQ(options.checker.quarantineDir, "/var/q");
  EXPECT_EQ(options.checker.onScannerError, checker::OnScannerError::kReject);
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--icap", "icap://127.0.0.1/virus_scan"}, &options, &error))
      << error;
  EXPECT_EQ(options.checker.icapUrl, "icap://127.0.0.1/virus_scan");
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--max-spam-size", "1000", "--on-scanner-error", "defer"},
      &options, &error))
      << error;
  EXPECT_EQ(options.checker.maxSpamBytes, 1000u);
  EXPECT_EQ(options.checker.onScannerError, checker::OnScannerError::kDefer);

  EXPECT_EQ(options.logOutput, app::LogOutput::kAuto);
  EXPECT_EQ(options.logLevel, app::LogLevel::kInfo);
  EXPECT_FALSE(options.logLevelGiven);
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--log", "syslog", "--log-level", "warning"}, &options,
      &error))
      << error;
  EXPECT_EQ(options.logOutput, app::LogOutput::kSyslog);
  EXPECT_EQ(options.logLevel, app::LogLevel::kWarning);
  EXPECT_TRUE(options.logLevelGiven);

  for (const Words& help : {Words{"--help"}, Words{"-h"}, Words{"serve", "--help"}}) {
    ASSERT_TRUE(app::ParseCommandLine(help, &options, &error));
    EXPECT_EQ(options.command, app::Command::kHelp);
  }
}

TEST(CommandLineTest, BadCommandLines) {
  ExpectRefused({
      {{}, "no command given"},
      {{"proxy"}, "unknown command 'proxy'"},
      {{"serve"}, "serve needs --upstream HOST:PORT"},
      {{"serve", "--upstream"}, "--upstream needs a value"},
      {{"serve", "--upstream", "h:1", "--fast"}, "unknown option '--fast'"},
      {{"serve", "--upstream", "h:1", "--verbose"}, "unknown option '--verbose'"},
      {{"serve", "--upstream", "h:1", "--scanner-timeout", "0"},
       "--scanner-timeout wants whole seconds from 1 to 86400, not '0'"},
      {{"serve", "--upstream", "h:1", "--scanner-timeout", "1.5"},
       "--scanner-timeout wants whole seconds from 1 to 86400, not '1.5'"},
      {{"serve", "--upstream", "h:1", "--max-concurrent-checks", "-1"},
       "--max-concurrent-checks wants a count from 0 (no limit) to 100000, not '-1'"},
      {{"serve", "--upstream", "h:1", "--max-concurrent-checks", "100001"},
       "--max-concurrent-checks wants a count from 0 (no limit) to 100000, not '100001'"},
      {{"serve", "--upstream", "h:1", "--on-scanner-error", "ignore"},
       "--on-scanner-error wants defer, reject or pass, not 'ignore'"},
      {{"serve", "--upstream", "h:1", "--clamd", "/run/clamd.ctl"},
       "--clamd: wants unix:PATH or tcp:HOST:PORT, not '/run/clamd.ctl'"},
      {{"serve", "--upstream", "h:1", "--clamd", "tcp:127.0.0.1"}, "--clamd: tcp: wants HOST:PORT"},
      {{"serve", "--upstream", "h:1", "--spamd", "unix:"},
       "--spamd: unix: wants the socket's path"},
      {{"serve", "--upstream", "h:1", "--spamd"}, "--spamd needs a value"},
      {{"serve", "--upstream", "h:1", "--clamd", "unix:/c", "--scanner", "clamdscan -"},
       "--clamd and --scanner exclude each other"},
      {{"serve", "--upstream", "h:1", "--clamd", "unix:/c", "--icap", "icap://h/s"},
       "--clamd and --icap exclude each other"},
      {{"serve", "--upstream", "h:1", "--icap", "icap://h/s", "--scanner", "clamdscan -"},
       "--icap and --scanner exclude each other"},
      {{"serve", "--upstream", "h:1", "--icap", "http://h/s"},
       "--icap: wants icap://HOST[:PORT]/SERVICE, not 'http://h/s'"},
      {{"serve", "--upstream", "h:1", "--icap", "icap://h:1344"},
       "--icap: names no service: wants icap://HOST[:PORT]/SERVICE, not 'icap://h:1344'"},
      {{"serve", "--upstream", "h:1", "--spamd-timeout", "0"},
       "--spamd-timeout wants whole seconds from 1 to 86400, not '0'"},
      {{"serve", "--upstream", "h:1", "--max-spam-size", "1G"},
       "--max-spam-size wants bytes (or a number with K or M) up to 256M, not '1G'"},
      {{"serve", "--upstream", "h:1", "--max-spam-size", "257M"},
       "--max-spam-size wants bytes (or a number with K or M) up to 256M, not '257M'"},
      {{"serve", "--upstream", "h:1", "--quarantine", ""}, "--quarantine wants a folder"},
      {{"serve", "--upstream", "h:1", "--trace-level", "high"},
       "--trace-level wants a number, not 'high'"},
      {{"serve", "--upstream", "h:1", "--log", "file"},
       "--log wants syslog, stderr or journal, not 'file'"},
      {{"serve", "--upstream", "h:1", "--log-level", "notice"},
       "--log-level wants error, warning, info or debug, not 'notice'"},
      {{"demo", "--log-level", "debug"}, "--log-level is an option of serve and intercept only"},
      {{"serve", "--upstream", "h:1", "--scanner", "'clamscan"},
       "unterminated ' in the scanner command"},
      {{"serve", "--upstream", "h:1", "--scanner", ""}, "the scanner command is empty"},
      {{"demo", "--listen", "127.0.0.1:1"},
       "--listen is not an option of demo (it chooses its own loopback ports)"},
  });
}

// A folder with a readable certificate, key and CA file (contents are not
// checked by the parser), removed at the end.
class TlsCommandLineTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one has its own folder and may change the files
  // in it freely.
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X characters, so this must be a writable array
    // and not a pointer to a literal. The path is complete only after the call, and folder_ is set
    // from it then.
    char pattern[] = "/tmp/pop3guard-cl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const char* name : {"cert.pem", "key.pem", "ca.pem"}) {
      // The stream is a temporary that is flushed and closed at the end of the statement, so the
      // file is complete before a test hands its path to the parser.
      std::ofstream(folder_ + "/" + name) << "-----BEGIN-----\n";
    }
  }
  // Also works after a test has taken all permissions from key.pem, since deleting a file depends
  // on the rights of its folder.
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Just joins the names and does not look at the disk, so it can also name a file that is not
  // there, such as missing.pem.
  std::string Path(const char* name) const { return folder_ + "/" + name; }

  // Also serves as a bad value itself: BadTlsOptions passes it as the CA file to show that a
  // folder is refused.
  std::string folder_;
};

TEST_F(TlsCommandLineTest, GoodTlsOptions) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "pop.example:995", "--upstream-tls", "--ca-file", Path("ca.pem"),
       "--listen-tls", Path("cert.pem"), Path("key.pem")},
      &options, &error))
      << error;
  EXPECT_EQ(options.upstreamSecurity, net::UpstreamSecurity::kImplicitTls);
  EXPECT_EQ(options.caFile, Path("ca.pem"));
  EXPECT_FALSE(options.insecureUpstream);
  EXPECT_EQ(options.listenCertFile, Path("cert.pem"));
  EXPECT_EQ(options.listenKeyFile, Path("key.pem"));

  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream-starttls", "--insecure-upstream", "--upstream", "pop.example:110"},
      &options, &error))
      << error;
  EXPECT_EQ(options.upstreamSecurity, net::UpstreamSecurity::kStls);
  EXPECT_TRUE(options.insecureUpstream);
  EXPECT_TRUE(options.caFile.empty());
  EXPECT_TRUE(options.listenCertFile.empty());

  // Saying the same twice is no conflict.
  ASSERT_TRUE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--upstream-tls", "--upstream-tls"}, &options, &error));
  EXPECT_EQ(options.upstreamSecurity, net::UpstreamSecurity::kImplicitTls);

  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1"}, &options, &error));
  EXPECT_EQ(options.upstreamSecurity, net::UpstreamSecurity::kPlain);
  EXPECT_TRUE(options.clientTlsCertFile.empty());

  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1", "--client-tls-key",
                                     Path("key.pem"), "--client-tls-cert", Path("cert.pem")},
                                    &options, &error))
      << error;
  EXPECT_EQ(options.clientTlsCertFile, Path("cert.pem"));
  EXPECT_EQ(options.clientTlsKeyFile, Path("key.pem"));
}

TEST_F(TlsCommandLineTest, BadTlsOptions) {
  const std::string missing = Path("missing.pem");
  ExpectRefused({
      {{"serve", "--upstream", "h:1", "--upstream-tls", "--upstream-starttls"},
       "--upstream-tls and --upstream-starttls exclude each other"},
      {{"serve", "--upstream", "h:1", "--upstream-starttls", "--upstream-tls"},
       "--upstream-tls and --upstream-starttls exclude each other"},
      {{"serve", "--upstream", "h:1", "--upstream-tls", "--ca-file", missing},
       "--ca-file: cannot read '" + missing + "'"},
      {{"serve", "--upstream", "h:1", "--upstream-tls", "--ca-file", folder_},  // a folder
       "--ca-file: cannot read '" + folder_ + "'"},
      {{"serve", "--upstream", "h:1", "--upstream-tls", "--ca-file"}, "--ca-file needs a value"},
      {{"serve", "--upstream", "h:1", "--listen-tls", missing, Path("key.pem")},
       "--listen-tls certificate: cannot read '" + missing + "'"},
      {{"serve", "--upstream", "h:1", "--listen-tls", Path("cert.pem"), missing},
       "--listen-tls key: cannot read '" + missing + "'"},
      {{"serve", "--upstream", "h:1", "--listen-tls", Path("cert.pem")},
       "--listen-tls needs a certificate file and a key file"},
      {{"serve", "--upstream", "h:1", "--ca-file", Path("ca.pem")},
       "--ca-file needs --upstream-tls or --upstream-starttls"},
      {{"serve", "--upstream", "h:1", "--insecure-upstream"},
       "--insecure-upstream needs --upstream-tls or --upstream-starttls"},
      {{"serve", "--upstream", "h:1", "--upstream-tls", "--insecure-upstream", "--ca-file",
        Path("ca.pem")},
       "--ca-file and --insecure-upstream exclude each other"},
      {{"serve", "--upstream", "h:1", "--client-tls-cert", Path("cert.pem")},
       "--client-tls-cert needs --client-tls-key"},
      {{"serve", "--upstream", "h:1", "--client-tls-key", Path("key.pem")},
       "--client-tls-key needs --client-tls-cert"},
      {{"serve", "--upstream", "h:1", "--client-tls-cert", missing},
       "--client-tls-cert: cannot read '" + missing + "'"},
      {{"serve", "--upstream", "h:1", "--client-tls-cert", Path("cert.pem"), "--client-tls-key",
        Path("key.pem"), "--listen-tls", Path("cert.pem"), Path("key.pem")},
       "--client-tls-cert offers STLS to plain clients, which --listen-tls leaves none of "
       "(clients speak implicit TLS)"},
      {{"intercept", "--listen", "127.0.0.1:1", "--client-tls-cert", Path("cert.pem")},
       "--client-tls-cert is an option of serve only"},
      {{"demo", "--upstream-tls"}, "--upstream-tls is an option of serve only"},
      {{"demo", "--listen-tls", Path("cert.pem"), Path("key.pem")},
       "--listen-tls is an option of serve only"},
  });
}

// Covers a file that exists but may not be opened, which a mere test for existence would let
// through.
TEST_F(TlsCommandLineTest, UnreadableFilesAreRefused) {
  // The effective user decides about file access. As root the key would stay readable even with
  // mode 0, and the expected refusal would not come.
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their mode";
  }
  const std::string key = Path("key.pem");
  // Mode 0 takes the read right from the owner too. The certificate stays readable, so the error
  // must name the key.
  ASSERT_EQ(chmod(key.c_str(), 0), 0);
  app::Options options;
  std::string error;
  EXPECT_FALSE(app::ParseCommandLine(
      {"serve", "--upstream", "h:1", "--listen-tls", Path("cert.pem"), key}, &options, &error));
  EXPECT_EQ(error, "--listen-tls key: cannot read '" + key + "'");
}

TEST(CommandLineTest, HelpNamesEveryOption) {
  const std::string usage = app::UsageText();
  for (const char* option : {"serve",
                             "demo",
                             "--listen",
                             "--upstream",
                             "--scanner ",
                             "--scanner-timeout",
                             "--on-scanner-error",
                             "--trace-level",
                             "--plugin",
                             "--verbose",
                             "--help",
                             "SIGTERM",
                             "--upstream-tls",
                             "--upstream-starttls",
                             "--ca-file",
                             "--insecure-upstream",
                             "--listen-tls CERT KEY",
                             "--log syslog|stderr|journal",
                             "--log-level error|warning|info|debug",
                             "--client-tls-cert FILE",
                             "--client-tls-key FILE",
                             "sslproto ''"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// Here the placeholders and choices are part of the searched text, so the help must also show what
// each option takes. A new choice for --on-scanner-error or another order of the three breaks this
// test until its text is adapted.
TEST(CommandLineTest, HelpNamesEveryScannerOption) {
  const std::string usage = app::UsageText();
  for (const char* option :
       {"--clamd unix:PATH|tcp:HOST:PORT", "--spamd unix:PATH|tcp:HOST:PORT", "--spamd-timeout S",
        "--max-spam-size N", "--quarantine DIR", "--on-scanner-error defer|reject|pass"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// GNU style: --name=VALUE is --name VALUE, for the settings and for the
// options of --version and check-config.
TEST(CommandLineTest, AValueAfterAnEqualsSign) {
  struct Case {
    Words args;
    Words apart;  // the same, written apart
  };
  const Case cases[] = {
      {{"serve", "--upstream=h:110"}, {"serve", "--upstream", "h:110"}},
      {{"serve", "--upstream=h:110", "--listen=127.0.0.1:2110", "--max-sessions=7"},
       {"serve", "--upstream", "h:110", "--listen", "127.0.0.1:2110", "--max-sessions", "7"}},
      // Only the first '=' splits: the rest is the value's.
      {{"serve", "--upstream=h:1", "--scanner=scan --opt=1"},
       {"serve", "--upstream", "h:1", "--scanner", "scan --opt=1"}},
      {{"serve", "--config=/etc/x.conf", "--on-scanner-error=pass"},
       {"serve", "--config", "/etc/x.conf", "--on-scanner-error", "pass"}},
      {{"--version", "--plugin=/lib/p.so"}, {"--version", "--plugin", "/lib/p.so"}},
      {{"-V", "--plugin=/lib/p.so"}, {"--version", "--plugin", "/lib/p.so"}},
      {{"check-config", "--as-user=pop3guard", "f"},
       {"check-config", "--as-user", "pop3guard", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    app::Options joined;
    app::Options apart;
    std::string error;
    ASSERT_TRUE(app::ParseCommandLine(c.args, &joined, &error)) << error;
    ASSERT_TRUE(app::ParseCommandLine(c.apart, &apart, &error)) << error;
    EXPECT_EQ(joined.command, apart.command);
    EXPECT_EQ(joined.upstream, apart.upstream);
    EXPECT_EQ(joined.listen, apart.listen);
    EXPECT_EQ(joined.bounds.maxSessions, apart.bounds.maxSessions);
    EXPECT_EQ(joined.checker.scannerArgv, apart.checker.scannerArgv);
    EXPECT_EQ(joined.checker.onScannerError, apart.checker.onScannerError);
    EXPECT_EQ(joined.configFile, apart.configFile);
    EXPECT_EQ(joined.pluginPath, apart.pluginPath);
    EXPECT_EQ(joined.checkAsUser, apart.checkAsUser);
  }
}

TEST(CommandLineTest, AValueAfterAnEqualsSignIsCheckedLikeAnyOther) {
  ExpectRefused({
      {{"serve", "--upstream=h:1", "--upstream-tls=yes"},
       "--upstream-tls is a flag: it takes no value"},
      {{"serve", "--upstream=h:1", "--listen-tls=c.pem"},
       "--listen-tls takes 2 values, given apart (--listen-tls CERT KEY)"},
      {{"serve", "--upstream=h:1", "--max-sessions="},
       "--max-sessions wants a number from 1 to 1000000, not ''"},
      {{"serve", "--upstream=h:1", "--on-scanner-error=later"},
       "--on-scanner-error wants defer, reject or pass, not 'later'"},
      {{"serve", "--upstream=h:1", "--bogus=1"}, "unknown option '--bogus'"},
      {{"serve", "--upstream=h:1", "--ports=110"}, "--ports is an option of intercept only"},
      {{"--version", "--plugin="}, "--plugin wants a path"},
      {{"check-config", "--as-user=", "f"}, "--as-user wants a user name"},
  });
}

TEST(CommandLineTest, ShortOptionsAndTheHelpTexts) {
  struct Case {
    Words args;
    app::Command command;
  };
  const Case cases[] = {
      {{"-h"}, app::Command::kHelp},
      {{"--help"}, app::Command::kHelp},
      {{"serve", "-h"}, app::Command::kHelp},
      {{"config", "-h"}, app::Command::kHelp},
      {{"--help-all"}, app::Command::kHelpAll},
      {{"--help-man"}, app::Command::kHelpMan},
      {{"-V"}, app::Command::kVersion},
      {{"--version"}, app::Command::kVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    app::Options options;
    std::string error;
    ASSERT_TRUE(app::ParseCommandLine(c.args, &options, &error)) << error;
    EXPECT_EQ(options.command, c.command);
  }
  ExpectRefused({
      {{"--help-all", "serve"}, "--help-all stands alone"},
      {{"-V", "x"}, "--version takes only --plugin PATH, not 'x'"},
      {{"-v"}, "unknown command '-v'"},
  });
}

TEST(CommandLineTest, ConfigTakesAFileOrTheServicesOwn) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine({"config"}, &options, &error)) << error;
  EXPECT_EQ(options.command, app::Command::kConfig);
  EXPECT_EQ(options.configFile, "/etc/pop3guard/pop3guard.conf");
  ASSERT_TRUE(app::ParseCommandLine({"config", "my.conf"}, &options, &error)) << error;
  EXPECT_EQ(options.configFile, "my.conf");
  ExpectRefused({
      {{"config", "a.conf", "b.conf"}, "config takes only the file, not 'b.conf'"},
      {{"config", "--upstream=h:1"}, "config takes only a file, not '--upstream=h:1'"},
  });
}

}  // namespace
}  // namespace app_test
