// `pop3guard config`: what it prints for a table of files (values where
// they were given, inherited ones and defaults as comments, each below its
// origin), and that the text read back puts the same settings in force.
#include "app/effective_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/service_config.h"

namespace app_test {
namespace {

class EffectiveConfigTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pop3guard-effective-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // pop3guard config on the file `text`: its output, the folder shown as D.
  std::string Printed(const std::string& name, const std::string& text, int* status = nullptr) {
    app::Options options;
    options.configFile = Write(name, text);
    std::ostringstream out;
    std::ostringstream err;
    const int exit = app::RunPrintConfig(options, out, err);
    if (status != nullptr) {
      *status = exit;
    }
    std::string shown = out.str() + err.str();
    for (size_t at = shown.find(folder_); at != std::string::npos; at = shown.find(folder_)) {
      shown.replace(at, folder_.size(), "D");
    }
    return shown;
  }

 protected:
  std::string folder_;
};

// The lines that are settings (given or as comments), without the origins.
std::vector<std::string> Settings(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.rfind("# ", 0) != 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(EffectiveConfigTest, EachSettingBelowItsOrigin) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> present;  // pieces of the output (D: the folder)
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a value given, a default with a value, a default not set",
       "max-sessions = 7\nupstream = h:110\n",
       {"# D/c.conf:1\nmax-sessions = 7\n", "# default\n#idle-timeout = 600\n",
        "# default: not set\n#clamd =\n",
        // Without sections the global part is the route's: every route
        // setting is shown there.
        "# D/c.conf:2\nupstream = h:110\n", "# default\n#listen = 127.0.0.1:1110\n"},
       {"[route"}},
      {"a route value of the global part, shown in the route as a comment",
       "upstream-tls = yes\n[route a]\nupstream = a:995\n",
       {"# --- the global part ---\n# D/c.conf:1\nupstream-tls = yes\n",
        "# D/c.conf:2\n[route a]\n", "# D/c.conf:3\nupstream = a:995\n",
        "# D/c.conf:1 (the global part)\n#upstream-tls = yes\n"},
       {"#upstream =\n"}},
      {"a route that turns on the other member of a group loses the global one",
       "upstream-tls = yes\n[route a]\nupstream = a:110\nupstream-starttls = yes\n",
       {"# D/c.conf:4\nupstream-starttls = yes\n", "[route a]\n"},
       {"#upstream-tls = yes\n# D/c.conf:4"}},
      {"a route's own flag turned off",
       "upstream-tls = yes\n[route a]\nupstream = a:110\nupstream-tls = no\n",
       {"# D/c.conf:4\nupstream-tls = no\n"},
       {}},
      {"two values quoted where they hold blanks",
       "[route a]\nupstream = a:110\nlisten-tls = 'my cert.pem' key.pem\n",
       {"listen-tls = 'D/my cert.pem' D/key.pem\n"},
       {}},
  };
  Write("my cert.pem", "-----BEGIN-----\n");
  Write("key.pem", "-----BEGIN-----\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string text = Printed("c.conf", c.file, &status);
    EXPECT_EQ(status, 0) << text;
    for (const std::string& piece : c.present) {
      EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin:\n" << text;
    }
    for (const std::string& piece : c.absent) {
      EXPECT_EQ(text.find(piece), std::string::npos) << piece << "\nin:\n" << text;
    }
  }
}

// An origin is a comment: a line feed in an included file's name must not
// end it (the rest would read as a line of the file).
TEST_F(EffectiveConfigTest, AnOriginCannotEndItsComment) {
  std::filesystem::create_directories(folder_ + "/conf.d");
  Write("conf.d/a\nupstream = evil:1\n.conf", "max-sessions = 5\n");
  const std::string text = Printed("c.conf", "include = conf.d/*.conf\nupstream = h:1\n");
  EXPECT_NE(text.find("# D/conf.d/a\\x0aupstream = evil:1\\x0a.conf:1\nmax-sessions = 5\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Settings(text).size(), Settings(Printed("d.conf", "upstream = h:1\n")).size());
}

TEST_F(EffectiveConfigTest, AFileWithErrorsIsToldAndNotPrinted) {
  int status = -1;
  EXPECT_EQ(Printed("c.conf", "max-sessions = none\nupstream = h:1\n", &status),
            "D/c.conf:1: max-sessions wants a number from 1 to 1000000, not 'none'\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Printed("c.conf", "max-sessions = 5\n", &status),
            "D/c.conf: no route: add a [route NAME] section with upstream = HOST:PORT (or set "
            "upstream in the global part for a single route)\n");
  EXPECT_EQ(status, 1);
}

// The printed text, read back, prints the same settings and gives the same
// routes; included files' values come along.
TEST_F(EffectiveConfigTest, TheTextReadsBackToTheSameSettings) {
  std::filesystem::create_directories(folder_ + "/conf.d");
  Write("conf.d/10.conf", "[route two]\nlisten = 127.0.0.1:2\nupstream = two:995\n");
  const std::vector<std::string> files = {
      "upstream = one:110\n",
      "clamd = unix:/run/clamd.sock\nupstream-tls = yes\nscanner-timeout = 5\n"
      "proxy-protocol-from = 10.0.0.0/8\n"
      "[route one]\nlisten = 127.0.0.1:1\nupstream = one:995\nproxy-protocol = yes\n"
      "[route three]\nlisten = 127.0.0.1:3\nupstream = three:110\nupstream-starttls = yes\n"
      "insecure-upstream = yes\n",
      "max-sessions = 3\ninclude = conf.d/*.conf\non-scanner-error = reject\n"
      "[route one]\nlisten = 127.0.0.1:1\nupstream = one:110\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string first = Printed("c.conf", file);
    std::string text = first;
    for (size_t at = text.find("D/"); at != std::string::npos; at = text.find("D/", at)) {
      text.replace(at, 1, folder_);
    }
    const std::string second = Printed("printed.conf", text);
    EXPECT_EQ(Settings(second), Settings(first)) << second;
    app::ServiceConfig original;
    app::ServiceConfig reread;
    std::vector<std::string> errors;
    ASSERT_TRUE(app::LoadServiceConfig(folder_ + "/c.conf", {}, &original, &errors));
    ASSERT_TRUE(app::LoadServiceConfig(folder_ + "/printed.conf", {}, &reread, &errors))
        << errors.front();
    EXPECT_EQ(app::DescribeRoutes(reread), app::DescribeRoutes(original));
    EXPECT_EQ(reread.global.checker.clamdAddress, original.global.checker.clamdAddress);
    EXPECT_EQ(reread.global.checker.onScannerError, original.global.checker.onScannerError);
    EXPECT_EQ(reread.global.bounds.maxSessions, original.global.bounds.maxSessions);
  }
}

}  // namespace
}  // namespace app_test
