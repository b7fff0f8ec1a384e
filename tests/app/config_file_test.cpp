// The configuration file: good files and what they set, bad files and
// every error each one gets (with its line number), and the command line
// put over a file.
#include "app/config_file.h"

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

// A folder with the configuration file and readable TLS files, removed at
// the end. In expected texts, F stands for the file's path and D for the
// folder.
class ConfigFileTest : public ::testing::Test {
 public:
  // The fatal assertion keeps the test body from running without a folder: googletest skips the
  // body when SetUp fails fatally, yet still calls TearDown.
  void SetUp() override {
    // This is an array and not a pointer to a literal, because mkdtemp writes the chosen name over
    // the six X characters in place.
    char pattern[] = "/tmp/pop3guard-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // One line of text is enough as content, since the tests ask only whether these files can be
    // read. The two names with a blank serve the quoted paths of listen-tls. Do not add
    // missing.pem here: several bad cases count on its absence.
    for (const char* name : {"ca.pem", "cert.pem", "key.pem", "my cert.pem", "my key.pem"}) {
      std::ofstream(folder_ + "/" + name) << "-----BEGIN-----\n";
    }
    file_ = folder_ + "/pop3guard.conf";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // `text` with F and D put in place.
  std::string Expand(const std::string& text) const {
    // The result is built in a second string and never scanned again, so an F or D in the random
    // folder name is not replaced in turn.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // A letter counts as a placeholder only with no letter or digit on either side. In "F:3:
      // ca-file: cannot read 'D/missing.pem'" both F and D are replaced, while the D in "HOST:PORT
      // or END" style words stays. The casts are needed because isalnum is undefined for a
      // negative char.
      const bool alone =
          (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
          (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
      if (text[i] == 'F' && alone) {
        out += file_;
      } else if (text[i] == 'D' && alone) {
        out += folder_;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // Writes `text` as the file and loads it with `commandLine` over it.
  bool Load(const std::string& text, app::ServiceConfig* config, std::vector<std::string>* errors,
            const Words& commandLine = {}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file. Binary mode keeps CR LF as the case wrote it, and truncation
    // removes the text of the case before.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    app::SettingLayer layer;
    // Without extra words the layer stays as constructed and the file alone decides. Otherwise the
    // words pass through the real parser, so a case tests the options as a user types them, and
    // only the resulting layer goes on to the loader.
    if (!commandLine.empty()) {
      Words args = {"serve", "--config", file_};
      args.insert(args.end(), commandLine.begin(), commandLine.end());
      app::Options options;
      std::string error;
      // This cannot be an ASSERT, which returns without a value and so does not compile in a
      // function that returns bool.
      EXPECT_TRUE(app::ParseCommandLine(args, &options, &error)) << error;
      layer = options.commandLine;
    }
    return app::LoadServiceConfig(file_, layer, config, errors);
  }

  // Finds a route by name, so that a check need not rely on the order of the routes. The pointer
  // leads into `config` and is valid only as long as that object and its routes stay unchanged.
  const app::RouteConfig* Route(const app::ServiceConfig& config, const std::string& name) {
    for (const app::RouteConfig& route : config.routes) {
      if (route.name == name) {
        return &route;
      }
    }
    // Records the failure without leaving the test, so callers must test for null before they use
    // the result.
    ADD_FAILURE() << "no route " << name;
    return nullptr;
  }

  // Without a slash at the end, so every use adds one. It is public, as is all of the fixture,
  // because the checks in the case table reach it through a ConfigFileTest pointer, which
  // protected access from a derived test class would not allow.
  std::string folder_;
  // SetUp only chooses this path; the file itself appears when Load or a test writes it.
  std::string file_;
};

TEST_F(ConfigFileTest, GoodFiles) {
  using UpstreamSecurity = net::UpstreamSecurity;
  struct Case {
    const char* name;
    std::string text;
    void (*check)(ConfigFileTest* test, const app::ServiceConfig& config);
  };
  const Case cases[] = {
      {"one route in the global part", "upstream = pop.example.org:995\nupstream-tls = yes\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].name, "default");
         EXPECT_EQ(c.routes[0].options.listen, "127.0.0.1:1110");
         EXPECT_EQ(c.routes[0].options.upstream, "pop.example.org:995");
         EXPECT_EQ(c.routes[0].options.upstreamSecurity, UpstreamSecurity::kImplicitTls);
       }},
      {"two routes with defaults in the global part",
       "ca-file = ca.pem\nupstream-tls = yes\nclamd = unix:/run/c\nmax-sessions = 7\n"
       "[route a]\nlisten = 127.0.0.1:2001\nupstream = a.example:995\n"
       "[route b]\nlisten = 127.0.0.1:2002\nupstream = b.example:110\nupstream-starttls = yes\n",
       [](ConfigFileTest* t, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 2u);
         const app::RouteConfig* a = t->Route(c, "a");
         const app::RouteConfig* b = t->Route(c, "b");
         ASSERT_TRUE(a != nullptr && b != nullptr);
         EXPECT_EQ(a->options.upstreamSecurity, UpstreamSecurity::kImplicitTls);
         EXPECT_EQ(a->options.caFile, t->folder_ + "/ca.pem");
         EXPECT_EQ(b->options.upstreamSecurity, UpstreamSecurity::kStls);  // the group replaced
         EXPECT_EQ(b->options.caFile, t->folder_ + "/ca.pem");             // another group: kept
         EXPECT_EQ(b->origin, t->file_ + ":8");
         EXPECT_EQ(c.global.checker.clamdAddress, "unix:/run/c");
         EXPECT_EQ(c.global.bounds.maxSessions, 7u);
       }},
      {"a route replaces the default's trust group",
       "insecure-upstream = yes\nupstream-tls = yes\n"
       "[route a]\nlisten = 127.0.0.1:1\nupstream = h:1\nca-file = ca.pem\n"
       "[route b]\nlisten = 127.0.0.1:2\nupstream = h:2\n",
       [](ConfigFileTest* t, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 2u);
         EXPECT_FALSE(c.routes[0].options.insecureUpstream);
         EXPECT_EQ(c.routes[0].options.caFile, t->folder_ + "/ca.pem");
         EXPECT_TRUE(c.routes[1].options.insecureUpstream);
         EXPECT_TRUE(c.routes[1].options.caFile.empty());
       }},
      {"a flag set to no turns only itself off",
       "upstream-starttls = yes\n[route a]\nupstream = h:1\nupstream-tls = no\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].options.upstreamSecurity, UpstreamSecurity::kStls);
       }},
      {"comments, blank lines, CR LF, tabs",
       "# a comment\r\n\t  upstream\t=\th:1  \r\n\r\n   # an indented comment\n\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].options.upstream, "h:1");
       }},
      {"flags in either case and word",
       "upstream = h:1\nupstream-tls = TRUE\ninsecure-upstream = On\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].options.upstreamSecurity, UpstreamSecurity::kImplicitTls);
         EXPECT_TRUE(c.routes[0].options.insecureUpstream);
       }},
      {"listen-tls with quoted paths holding blanks",
       "upstream = h:1\nlisten-tls = \"my cert.pem\" 'my key.pem'\n",
       [](ConfigFileTest* t, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].options.listenCertFile, t->folder_ + "/my cert.pem");
         EXPECT_EQ(c.routes[0].options.listenKeyFile, t->folder_ + "/my key.pem");
       }},
      {"client-tls-cert and -key: a global default, and a route's own",
       "client-tls-cert = my cert.pem\nclient-tls-key = my key.pem\n[route a]\nupstream = h:1\n"
       "[route b]\nupstream = h:2\nlisten = 127.0.0.1:0\nclient-tls-cert = cert.pem\n"
       "client-tls-key = key.pem\n",
       [](ConfigFileTest* t, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 2u);
         EXPECT_EQ(c.routes[0].options.clientTlsCertFile, t->folder_ + "/my cert.pem");
         EXPECT_EQ(c.routes[0].options.clientTlsKeyFile, t->folder_ + "/my key.pem");
         EXPECT_EQ(c.routes[1].options.clientTlsCertFile, t->folder_ + "/cert.pem");
         EXPECT_EQ(c.routes[1].options.clientTlsKeyFile, t->folder_ + "/key.pem");
       }},
      {"a # after a value is part of it; the scanner is split as on the command line",
       "upstream = h:1\nscanner = clamdscan '--config-file=/x y#z' -\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         EXPECT_EQ(c.global.checker.scannerArgv, (Words{"clamdscan", "--config-file=/x y#z", "-"}));
       }},
      {"every global setting",
       "server-reply-timeout = 5\nidle-timeout = 250ms\nmax-message-size = 1M\n"
       "max-temp-space = 2G\ntemp-dir = /tmp\nmax-sessions = 3\nstop-timeout = 2s\n"
       "spamd = tcp:127.0.0.1:783\nspamd-timeout = 4\nmax-spam-size = 1K\n"
       "quarantine = q\nscanner-timeout = 9\non-scanner-error = reject\n"
       "metrics = 127.0.0.1:9110\ntrace-level = 400\nplugin = /opt/p.so\n"
       "[route a]\nupstream = h:1\n",
       [](ConfigFileTest* t, const app::ServiceConfig& c) {
         const app::Options& g = c.global;
         EXPECT_EQ(g.bounds.serverReplyTimeout, std::chrono::milliseconds(5000));
         EXPECT_EQ(g.bounds.idleTimeout, std::chrono::milliseconds(250));
         EXPECT_EQ(g.bounds.maxMessageSize, uint64_t{1} << 20);
         EXPECT_EQ(g.bounds.maxTempSpace, uint64_t{2} << 30);
         EXPECT_EQ(g.bounds.tempDir, "/tmp");
         EXPECT_EQ(g.bounds.maxSessions, 3u);
         EXPECT_EQ(g.bounds.stopTimeout, std::chrono::milliseconds(2000));
         EXPECT_EQ(g.checker.spamdAddress, "tcp:127.0.0.1:783");
         EXPECT_EQ(g.checker.spamdTimeoutSeconds, 4u);
         EXPECT_EQ(g.checker.maxSpamBytes, 1024u);
         EXPECT_EQ(g.checker.quarantineDir, t->folder_ + "/q");  // relative to the file
         EXPECT_EQ(g.checker.scannerTimeoutSeconds, 9u);
         EXPECT_EQ(g.checker.onScannerError, checker::OnScannerError::kReject);
         EXPECT_EQ(g.metrics, "127.0.0.1:9110");
         EXPECT_EQ(g.traceLevel, 400u);
         EXPECT_EQ(g.pluginPath, "/opt/p.so");
       }},
      {"routes on port 0 each get a free port",
       "[route a]\nlisten = 127.0.0.1:0\nupstream = h:1\n"
       "[route b]\nlisten = 127.0.0.1:0\nupstream = h:2\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) { EXPECT_EQ(c.routes.size(), 2u); }},
      {"a route name with blanks and punctuation", "[route  work \"mail\" \\ 2 ]\nupstream = h:1\n",
       [](ConfigFileTest*, const app::ServiceConfig& c) {
         ASSERT_EQ(c.routes.size(), 1u);
         EXPECT_EQ(c.routes[0].name, "work \"mail\" \\ 2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    EXPECT_TRUE(Load(c.text, &config, &errors)) << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(config.file, file_);
    c.check(this, config);
    // Every good file makes options the guard takes as they are.
    const app::GuardOptions guard = app::ToGuardOptions(config);
    EXPECT_TRUE(guard.nameRoutes);
    EXPECT_EQ(guard.routes.size(), config.routes.size());
  }
}

TEST_F(ConfigFileTest, BadFiles) {
  struct Case {
    std::string text;
    Words errors;  // F: the file, D: its folder
  };
  const std::string time =
      " wants seconds (60, 60s) or milliseconds (500ms) from 1 ms to a day, not '5m'";
  const Case cases[] = {
      // Syntax.
      {"bogus\n", {"F:1: expected KEY = VALUE, a [route NAME] header or a # comment"}},
      {"upstream = h:1\n= x\n",
       {"F:2: expected KEY = VALUE, a [route NAME] header or a # comment"}},
      {"[route a\nupstream = h:1\n", {"F:1: a section header is [route NAME]"}},
      {"[server x]\nupstream = h:1\n",
       {"F:1: unknown section [server x]: sections are [route NAME]"}},
      {"[route]\nupstream = h:1\n", {"F:1: a route needs a name: [route NAME]"}},
      {"[route a]b]\nupstream = h:1\n",
       {"F:1: a route name holds printable characters but [ and ] only"}},
      {"[route " + std::string(65, 'x') + "]\nupstream = h:1\n",
       {"F:1: a route name has at most 64 characters"}},
      {"[route a]\nupstream = h:1\n[route a]\nupstream = h:2\n",
       {"F:3: route a is already defined on line 1"}},
      // Keys.
      {"listne = 127.0.0.1:1\nupstream = h:1\n", {"F:1: unknown key 'listne'"}},
      {"--listen = 127.0.0.1:1\nupstream = h:1\n",
       {"F:1: unknown key '--listen' (keys are written without the --)"}},
      {"config = other.conf\nupstream = h:1\n",
       {"F:1: unknown key 'config'"}},  // command line only
      {"verbose = yes\nupstream = h:1\n", {"F:1: unknown key 'verbose'"}},
      {"[route a]\nupstream = h:1\nmetrics = 127.0.0.1:9100\n",
       {"F:3: 'metrics' is a global setting: put it before the first [route] section"}},
      {"[route a]\nupstream = h:1\nupstream = h:2\n",
       {"F:3: 'upstream' is set twice in this section (first on line 2)"}},
      // Values.
      {"upstream = h:1\nupstream-tls = maybe\n",
       {"F:2: upstream-tls wants yes or no, not 'maybe'"}},
      {"upstream = nowhere\n",
       {"F:1: upstream wants HOST:PORT with a port from 1 to 65535, not 'nowhere'"}},
      {"upstream = h:0\n",
       {"F:1: upstream wants HOST:PORT with a port from 1 to 65535, not 'h:0'"}},
      {"upstream = h:1\nlisten = 127.0.0.1:70000\n",
       {"F:2: listen wants HOST:PORT with a port from 0 to 65535, not '127.0.0.1:70000'"}},
      {"upstream = h:1\nmetrics = 127.0.0.1\n",
       {"F:2: metrics wants HOST:PORT with a port from 0 to 65535, not '127.0.0.1'"}},
      {"upstream = h:1\nmax-sessions = 0\n",
       {"F:2: max-sessions wants a number from 1 to 1000000, not '0'"}},
      {"upstream = h:1\nidle-timeout = 5m\n", {"F:2: idle-timeout" + time}},
      {"upstream = h:1\ntemp-dir = /nonexistent/folder\n",
       {"F:2: temp-dir: '/nonexistent/folder' is not a folder pop3guard can write in"}},
      {"upstream = h:1\nscanner = 'clamscan\n", {"F:2: unterminated ' in the scanner command"}},
      {"upstream = h:1\nclamd = /run/clamd.ctl\n",
       {"F:2: clamd: wants unix:PATH or tcp:HOST:PORT, not '/run/clamd.ctl'"}},
      {"upstream = h:1\non-scanner-error = ignore\n",
       {"F:2: on-scanner-error wants defer, reject or pass, not 'ignore'"}},
      {"upstream = h:1\nquarantine =\n", {"F:2: quarantine wants a folder"}},
      {"upstream = h:1\nupstream-tls = yes\nca-file = missing.pem\n",
       {"F:3: ca-file: cannot read 'D/missing.pem'"}},
      {"upstream = h:1\nlisten-tls = cert.pem\n",
       {"F:2: listen-tls wants a certificate file and a key file (quote a path that holds "
        "blanks)"}},
      {"upstream = h:1\nlisten-tls = cert.pem missing.pem\n",
       {"F:2: listen-tls key: cannot read 'D/missing.pem'"}},
      {"upstream = h:1\nclient-tls-cert = cert.pem\n",
       {"F:2: client-tls-cert needs client-tls-key"}},
      // Settings that do not go together.
      {"upstream = h:1\nclamd = unix:/c\nscanner = clamdscan -\n",
       {"F:3: clamd and scanner exclude each other"}},
      {"upstream = h:1\nicap = icap://h/s\nclamd = unix:/c\n",
       {"F:3: clamd and icap exclude each other"}},
      {"upstream = h:1\nicap = icap:/h/s\n",
       {"F:2: icap: wants icap://HOST[:PORT]/SERVICE, not 'icap:/h/s'"}},
      {"upstream = h:1\nupstream-tls = yes\nupstream-starttls = yes\n",
       {"F:3: upstream-tls and upstream-starttls exclude each other"}},
      {"upstream = h:1\nupstream-tls = yes\ninsecure-upstream = yes\nca-file = ca.pem\n",
       {"F:4: ca-file and insecure-upstream exclude each other"}},
      {"upstream = h:1\nca-file = ca.pem\n",
       {"F:2: ca-file needs upstream-tls or upstream-starttls"}},
      {"[route a]\nupstream = h:1\ninsecure-upstream = yes\n",
       {"F:3: insecure-upstream needs upstream-tls or upstream-starttls"}},
      // Routes.
      {"",
       {"F: no route: add a [route NAME] section with upstream = HOST:PORT (or set upstream "
        "in the global part for a single route)"}},
      {"[route a]\nlisten = 127.0.0.1:1\n", {"F:1: route a has no upstream = HOST:PORT"}},
      {"[route a]\nupstream = h:1\n[route b]\nupstream = h:2\n",
       {"F:3: route b listens on 127.0.0.1:1110 as route a does (each route needs an address of "
        "its own)"}},
      {"[route a]\nlisten = 127.0.0.1:5\nupstream = h:1\n[route b]\nlisten = 127.0.0.1:5\n"
       "upstream = h:2\n",
       {"F:5: route b listens on 127.0.0.1:5 as route a does (each route needs an address of its "
        "own)"}},
      // Every error of a file is told, in the order of its lines where it can be.
      {"max-sessions = many\nbogus\n[route a]\nupstream = h:1\nmetrics = 127.0.0.1:9100\n[route "
       "b]\n",
       {"F:2: expected KEY = VALUE, a [route NAME] header or a # comment",
        "F:5: 'metrics' is a global setting: put it before the first [route] section",
        "F:1: max-sessions wants a number from 1 to 1000000, not 'many'",
        "F:6: route b has no upstream = HOST:PORT",
        "F:6: route b listens on 127.0.0.1:1110 as route a does (each route needs an address of "
        "its own)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(Load(c.text, &config, &errors));
    Words expected;
    for (const std::string& error : c.errors) {
      expected.push_back(Expand(error));
    }
    EXPECT_EQ(errors, expected);
  }
}

// Errors about the file as a whole carry its path but no line number. The list is cleared between
// the calls so that each comparison sees the error of one call only.
TEST_F(ConfigFileTest, FilesThatCannotBeRead) {
  std::vector<std::string> errors;
  app::ServiceConfig config;
  EXPECT_FALSE(app::LoadServiceConfig(folder_ + "/missing.conf", {}, &config, &errors));
  EXPECT_EQ(errors, Words{folder_ + "/missing.conf: cannot read: No such file or directory"});
  errors.clear();
  // On Linux a folder can be opened for reading and fails only at the first read, so this case
  // reaches a different step than the missing file does.
  EXPECT_FALSE(app::LoadServiceConfig(folder_, {}, &config, &errors));  // a folder
  EXPECT_EQ(errors, Words{folder_ + ": cannot read: Is a directory"});
  errors.clear();
  // One byte above the limit. The content is a single long comment, which has no syntax error, so
  // only the size can be the reason for the refusal.
  std::ofstream(file_) << std::string(app::kMaxConfigFileSize + 1, '#');
  EXPECT_FALSE(app::LoadServiceConfig(file_, {}, &config, &errors));
  EXPECT_EQ(errors, Words{file_ + ": larger than 1024 KiB; not a configuration file of pop3guard"});
}

TEST_F(ConfigFileTest, TheCommandLineGoesOverTheFile) {
  using UpstreamSecurity = net::UpstreamSecurity;
  const std::string oneRoute =
      "clamd = unix:/c\nmax-sessions = 7\n[route a]\nupstream = h:1\nupstream-starttls = yes\n"
      "ca-file = ca.pem\n";
  const std::string twoRoutes =
      "[route a]\nlisten = 127.0.0.1:1\nupstream = h:1\n"
      "[route b]\nlisten = 127.0.0.1:2\nupstream = h:2\n";
  struct Case {
    const char* name;
    std::string file;
    Words commandLine;
    bool (*check)(const app::ServiceConfig& config);
  };
  const Case cases[] = {
      {"a global option",
       oneRoute,
       {"--max-sessions", "5"},
       [](const app::ServiceConfig& c) { return c.global.bounds.maxSessions == 5; }},
      {"the other member of a group",
       oneRoute,
       {"--scanner", "clamdscan -"},
       [](const app::ServiceConfig& c) {
         return c.global.checker.clamdAddress.empty() &&
                c.global.checker.scannerArgv == Words{"clamdscan", "-"};
       }},
      {"the ICAP member of the scanner group",
       oneRoute,
       {"--icap", "icap://127.0.0.1/virus_scan"},
       [](const app::ServiceConfig& c) {
         return c.global.checker.clamdAddress.empty() &&
                c.global.checker.icapUrl == "icap://127.0.0.1/virus_scan";
       }},
      {"a route option, in the route",
       oneRoute,
       {"--upstream", "other:110", "--upstream-tls"},
       [](const app::ServiceConfig& c) {
         return c.routes.size() == 1 && c.routes[0].options.upstream == "other:110" &&
                c.routes[0].options.upstreamSecurity == UpstreamSecurity::kImplicitTls &&
                !c.routes[0].options.caFile.empty();
       }},
      {"the trust group of every route",
       oneRoute,
       {"--insecure-upstream"},
       [](const app::ServiceConfig& c) {
         return c.routes[0].options.insecureUpstream && c.routes[0].options.caFile.empty();
       }},
      {"a route option, in every route",
       twoRoutes,
       {"--upstream-tls"},
       [](const app::ServiceConfig& c) {
         return c.routes.size() == 2 &&
                c.routes[0].options.upstreamSecurity == UpstreamSecurity::kImplicitTls &&
                c.routes[1].options.upstreamSecurity == UpstreamSecurity::kImplicitTls;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    EXPECT_TRUE(Load(c.file, &config, &errors, c.commandLine))
        << (errors.empty() ? "" : errors.front());
    EXPECT_TRUE(c.check(config));
  }

  const struct {
    Words commandLine;
    std::string error;
  } refused[] = {
      {{"--listen", "127.0.0.1:9"},
       "--listen on the command line cannot stand for the 2 routes of F (set listen in each "
       "[route] section)"},
      {{"--upstream", "h:9"},
       "--upstream on the command line cannot stand for the 2 routes of F (set upstream in each "
       "[route] section)"},
      {{"--ca-file", folder_ + "/ca.pem"},
       "route a: --ca-file needs --upstream-tls or --upstream-starttls"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    app::ServiceConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(Load(twoRoutes, &config, &errors, c.commandLine));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), Expand(c.error));
  }
}

// The checker's settings are route settings: the global part's are the
// default of every route, a section's replace them for that route alone, and
// the command line's replace them in every route.
TEST_F(ConfigFileTest, CheckerSettingsPerRoute) {
  const std::string text =
      "clamd = unix:/run/c\naction = log\n"
      "[route plain]\nlisten = 127.0.0.1:1\nupstream = h:1\n"
      "[route tagged]\nlisten = 127.0.0.1:2\nupstream = h:2\naction = tag\n"
      "tag-subject-prefix = [VIRUS]\nspamd = tcp:127.0.0.1:783\n"
      "[route scanned]\nlisten = 127.0.0.1:3\nupstream = h:3\nscanner = scan -\n";
  app::ServiceConfig config;
  std::vector<std::string> errors;
  ASSERT_TRUE(Load(text, &config, &errors)) << errors.front();
  const app::GuardOptions guard = app::ToGuardOptions(config);
  ASSERT_EQ(guard.routes.size(), 3u);
  EXPECT_EQ(guard.checker.action, checker::CheckAction::kLog);
  ASSERT_TRUE(guard.routes[0].checker.has_value());
  EXPECT_TRUE(*guard.routes[0].checker == guard.checker);
  const checker::CheckerOptions& tagged = *guard.routes[1].checker;
  EXPECT_EQ(tagged.action, checker::CheckAction::kTag);
  EXPECT_EQ(tagged.tagSubjectPrefix, "[VIRUS]");
  EXPECT_EQ(tagged.spamdAddress, "tcp:127.0.0.1:783");
  EXPECT_EQ(tagged.clamdAddress, "unix:/run/c");
  // scanner replaces the global clamd for its route (they exclude each other).
  const checker::CheckerOptions& scanned = *guard.routes[2].checker;
  EXPECT_TRUE(scanned.clamdAddress.empty());
  EXPECT_EQ(scanned.scannerArgv, (Words{"scan", "-"}));
  EXPECT_EQ(scanned.action, checker::CheckAction::kLog);
  EXPECT_EQ(app::DescribeOwnCheckers(config),
            (Words{"route tagged: checker: clamd unix:/run/c (time-out 60 s, on error defer), "
                   "spam tags by spamd tcp:127.0.0.1:783 (up to 524288 bytes, time-out 30 s), "
                   "infected mail tagged with X-Pop3guard-Virus (action tag, Subject prefix "
                   "\"[VIRUS]\")",
                   "route scanned: checker: scanner scan (time-out 60 s, on error defer), "
                   "infected mail only logged (action log)"}));

  // The command line's action stands for every route.
  ASSERT_TRUE(Load(text, &config, &errors, {"--action", "replace"})) << errors.front();
  for (const app::GuardRoute& route : app::ToGuardOptions(config).routes) {
    EXPECT_EQ(route.checker->action, checker::CheckAction::kReplace) << route.name;
  }

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"[route a]\nupstream = h:1\naction = drop\n",
       "F:3: action wants replace, tag or log, not 'drop'"},
      {"[route a]\nupstream = h:1\ntag-subject-prefix = " + std::string(65, 'x') + "\n",
       "F:3: tag-subject-prefix wants printable ASCII of at most 64 characters"},
      {"tag-subject-prefix = caf\xc3\xa9\nupstream = h:1\n",
       "F:1: tag-subject-prefix wants printable ASCII of at most 64 characters"},
      {"[route a]\nupstream = h:1\nclamd = unix:/c\nscanner = s\n",
       "F:4: clamd and scanner exclude each other"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    errors.clear();
    EXPECT_FALSE(Load(c.text, &config, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), Expand(c.error));
  }
}

// Follows the path without a file: parse, make a service configuration, make guard options.
// Besides the values, it fixes the name "default", which a file without sections gives its route
// too.
TEST_F(ConfigFileTest, TheCommandLineAloneIsOneRouteNamedDefault) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine({"serve", "--upstream", "h:1", "--listen", "127.0.0.1:5",
                                     "--upstream-tls", "--max-sessions", "9"},
                                    &options, &error))
      << error;
  const app::ServiceConfig config = app::ServiceConfigFromCommandLine(options);
  ASSERT_EQ(config.routes.size(), 1u);
  EXPECT_EQ(config.routes[0].name, "default");
  const app::GuardOptions guard = app::ToGuardOptions(config);
  // With no file there is one unnamed route as far as the user knows, so the guard is told not to
  // name it.
  EXPECT_FALSE(guard.nameRoutes);
  ASSERT_EQ(guard.routes.size(), 1u);
  EXPECT_EQ(guard.routes[0].listen, "127.0.0.1:5");
  EXPECT_EQ(guard.routes[0].upstream, "h:1");
  EXPECT_EQ(guard.routes[0].upstreamSecurity, net::UpstreamSecurity::kImplicitTls);
  // Verification of the server's certificate is on unless asked otherwise; no --insecure-upstream
  // was given.
  EXPECT_TRUE(guard.routes[0].upstreamTls.verify);
  EXPECT_EQ(guard.bounds.maxSessions, 9u);
}

}  // namespace
}  // namespace app_test
