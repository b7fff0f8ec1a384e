// include = PATTERN in the configuration file: the files taken in name
// order, in the part of the include line, with their own file and line in
// every origin and error; what matches nothing; loops and depth.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/service_config.h"

namespace app_test {
namespace {

// A folder of files, removed at the end; in expected texts D stands for it.
class ConfigIncludeTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pop3guard-include-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void Write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = folder_ + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // Reads main.conf; the errors with the folder shown as D.
  bool Read(app::ConfigFile* file, std::vector<std::string>* errors) {
    const bool read = app::ReadConfigFile(Path("main.conf"), file, errors);
    for (std::string& error : *errors) {
      for (size_t at = error.find(folder_); at != std::string::npos; at = error.find(folder_)) {
        error.replace(at, folder_.size(), "D");
      }
    }
    return read;
  }

 protected:
  std::string folder_;
};

// "name=value@FILE:LINE" for each setting of a layer, the folder shown as D.
std::vector<std::string> Shown(const app::SettingLayer& layer, const std::string& folder) {
  std::vector<std::string> out;
  for (const app::SettingValue& value : layer) {
    std::string line =
        std::string(value.setting->name) + "=" + value.values[0] + "@" + value.origin;
    for (size_t at = line.find(folder); at != std::string::npos; at = line.find(folder)) {
      line.replace(at, folder.size(), "D");
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(ConfigIncludeTest, FilesAreTakenInNameOrderInThePartOfTheLine) {
  Write("main.conf",
        "max-sessions = 5\n"
        "include = conf.d/*.conf\n"
        "idle-timeout = 60\n"
        "[route main]\n"
        "listen = 127.0.0.1:1110\n"
        "upstream = main.example:110\n");
  // Written out of order: name order decides, bytewise (digits, then
  // capitals, then small letters).
  Write("conf.d/c.conf", "handshake-timeout = 4\n");
  Write("conf.d/20-b.conf", "[route b]\nlisten = 127.0.0.1:1112\nupstream = b.example:110\n");
  Write("conf.d/10-a.conf",
        "stop-timeout = 9\n[route a]\nupstream = a.example:110\nlisten = 127.0.0.1:1111\n");
  Write("conf.d/B.conf", "connect-timeout = 3\n");
  Write("conf.d/ignored.txt", "this is not read\n");
  app::ConfigFile file;
  std::vector<std::string> errors;
  ASSERT_TRUE(Read(&file, &errors)) << errors.front();
  // The global lines after the include are the including file's global
  // part again, though the included files opened routes.
  EXPECT_EQ(Shown(file.global, folder_),
            (std::vector<std::string>{
                "max-sessions=5@D/main.conf:1", "stop-timeout=9@D/conf.d/10-a.conf:1",
                "connect-timeout=3@D/conf.d/B.conf:1", "handshake-timeout=4@D/conf.d/c.conf:1",
                "idle-timeout=60@D/main.conf:3"}));
  ASSERT_EQ(file.routes.size(), 3u);
  EXPECT_EQ(file.routes[0].name, "a");
  EXPECT_EQ(file.routes[0].file, Path("conf.d/10-a.conf"));
  EXPECT_EQ(file.routes[0].line, 2);
  EXPECT_EQ(Shown(file.routes[0].settings, folder_),
            (std::vector<std::string>{"upstream=a.example:110@D/conf.d/10-a.conf:3",
                                      "listen=127.0.0.1:1111@D/conf.d/10-a.conf:4"}));
  EXPECT_EQ(file.routes[1].name, "b");
  EXPECT_EQ(file.routes[2].name, "main");
  EXPECT_EQ(file.routes[2].file, Path("main.conf"));

  // The routes as serve takes them, each with its own origin.
  app::ServiceConfig config;
  ASSERT_TRUE(app::LoadServiceConfig(Path("main.conf"), {}, &config, &errors)) << errors.front();
  ASSERT_EQ(config.routes.size(), 3u);
  EXPECT_EQ(config.routes[0].origin, Path("conf.d/10-a.conf") + ":2");
  EXPECT_EQ(config.routes[0].options.bounds.stopTimeout.count(), 9000);
}

TEST_F(ConfigIncludeTest, AnIncludeInARouteAddsToIt) {
  Write("main.conf", "[route main]\ninclude = main.d/*\nlisten = 127.0.0.1:1110\n");
  Write("main.d/upstream", "upstream = main.example:995\nupstream-tls = yes\n");
  app::ConfigFile file;
  std::vector<std::string> errors;
  ASSERT_TRUE(Read(&file, &errors)) << errors.front();
  ASSERT_EQ(file.routes.size(), 1u);
  EXPECT_EQ(Shown(file.routes[0].settings, folder_),
            (std::vector<std::string>{"upstream=main.example:995@D/main.d/upstream:1",
                                      "upstream-tls=yes@D/main.d/upstream:2",
                                      "listen=127.0.0.1:1110@D/main.conf:3"}));
}

TEST_F(ConfigIncludeTest, PathsInAnIncludedFileAreTakenFromItsFolder) {
  Write("main.conf", "include = " + Path("sub/checker.conf") + "\n");
  Write("sub/checker.conf", "quarantine = q\ninclude = more/*.conf\n");
  Write("sub/more/1.conf", "temp-dir = spill\n");
  app::ConfigFile file;
  std::vector<std::string> errors;
  ASSERT_TRUE(Read(&file, &errors)) << errors.front();
  EXPECT_EQ(Shown(file.global, folder_),
            (std::vector<std::string>{"quarantine=D/sub/q@D/sub/checker.conf:1",
                                      "temp-dir=D/sub/more/spill@D/sub/more/1.conf:1"}));
}

TEST_F(ConfigIncludeTest, NothingToIncludeIsNoError) {
  Write("main.conf", "include = conf.d/*.conf\ninclude = " + Path("nowhere/*.conf") +
                         "\ninclude = empty.d/*.conf\nmax-sessions = 5\n");
  std::filesystem::create_directories(Path("empty.d"));
  app::ConfigFile file;
  std::vector<std::string> errors;
  ASSERT_TRUE(Read(&file, &errors)) << errors.front();
  EXPECT_EQ(file.global.size(), 1u);
}

TEST_F(ConfigIncludeTest, ErrorsNameTheIncludedFileAndItsLine) {
  struct Case {
    const char* name;
    std::string main;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a bad line in an included file",
       "include = conf.d/*.conf\n",
       {{"conf.d/a.conf", "# fine\nmax-sessions = 5\nnonsense\n"}},
       {"D/conf.d/a.conf:3: expected KEY = VALUE, a [route NAME] header or a # comment"}},
      {"an unknown key",
       "\n\ninclude = conf.d/*.conf\n",
       {{"conf.d/a.conf", "bogus = 1\n"}},
       {"D/conf.d/a.conf:1: unknown key 'bogus'"}},
      {"a key set again in the same part names the first place",
       "max-sessions = 5\ninclude = conf.d/*.conf\n",
       {{"conf.d/a.conf", "max-sessions = 6\n"}},
       {"D/conf.d/a.conf:1: 'max-sessions' is set twice in this section (first on "
        "D/main.conf:1)"}},
      {"a route defined twice",
       "[route x]\nupstream = h:1\ninclude = x.d/*\n",
       {{"x.d/again", "[route x]\n"}},
       {"D/x.d/again:1: route x is already defined on D/main.conf:1"}},
      {"a global key where the include stands in a route",
       "[route x]\ninclude = x.d/*\n",
       {{"x.d/global", "upstream = h:1\nmax-sessions = 5\n"}},
       {"D/x.d/global:2: 'max-sessions' is a global setting: put it before the first [route] "
        "section"}},
      {"a file named without wildcards that is not there",
       "max-sessions = 5\ninclude = missing.conf\n",
       {},
       {"D/main.conf:2: include D/missing.conf: no such file"}},
      {"an include without a value",
       "include =\n",
       {},
       {"D/main.conf:1: include wants a file or a pattern such as conf.d/*.conf"}},
      {"a device, which could be read for ever",
       "include = /dev/null\n",
       {},
       {"D/main.conf:1: include /dev/null: not a regular file"}},
      {"a file that includes itself",
       "include = main.conf\n",
       {},
       {"D/main.conf:1: include D/main.conf: it includes itself (an include loop)"}},
      {"a loop through another file",
       "include = b.conf\n",
       {{"b.conf", "max-sessions = 5\ninclude = main.conf\n"}},
       {"D/b.conf:2: include D/main.conf: it includes itself (an include loop)"}},
      {"a loop through a pattern",
       "include = loop.d/*.conf\n",
       {{"loop.d/a.conf", "include = *.conf\n"},
        {"loop.d/b.conf", "# taken in twice, and empty\n"}},
       {"D/loop.d/a.conf:1: include D/loop.d/a.conf: it includes itself (an include loop)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    Write("main.conf", c.main);
    for (const auto& [name, text] : c.files) {
      Write(name, text);
    }
    app::ConfigFile file;
    std::vector<std::string> errors;
    EXPECT_FALSE(Read(&file, &errors));
    std::vector<std::string> expected;
    for (const std::string& error : c.errors) {
      expected.push_back(error);
    }
    EXPECT_EQ(errors, expected);
  }
}

// A folder that cannot be read may hold settings: an error, not nothing.
TEST_F(ConfigIncludeTest, AFolderThatCannotBeReadIsAnError) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads folders whatever their mode";
  }
  Write("main.conf", "include = locked/*.conf\n");
  Write("locked/a.conf", "max-sessions = 5\n");
  ASSERT_EQ(chmod(Path("locked").c_str(), 0), 0);
  app::ConfigFile file;
  std::vector<std::string> errors;
  EXPECT_FALSE(Read(&file, &errors));
  chmod(Path("locked").c_str(), 0700);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "D/main.conf:1: include D/locked/*.conf: a folder it names cannot be "
                        "read (its permissions?)"}));
}

// A chain of files each including the next: the first past the depth is
// refused at the line that would include it.
TEST_F(ConfigIncludeTest, IncludesNestBoundedly) {
  Write("main.conf", "include = 1.conf\n");
  for (int n = 1; n <= app::kMaxIncludeDepth + 1; ++n) {
    Write(std::to_string(n) + ".conf", "include = " + std::to_string(n + 1) + ".conf\n");
  }
  Write(std::to_string(app::kMaxIncludeDepth + 2) + ".conf", "max-sessions = 5\n");
  app::ConfigFile file;
  std::vector<std::string> errors;
  EXPECT_FALSE(Read(&file, &errors));
  EXPECT_EQ(errors, (std::vector<std::string>{"D/" + std::to_string(app::kMaxIncludeDepth) +
                                              ".conf:1: includes nest deeper than " +
                                              std::to_string(app::kMaxIncludeDepth) + " files"}));
}

TEST_F(ConfigIncludeTest, IncludedFilesAreBoundedInAll) {
  std::string main;
  for (size_t n = 0; n <= app::kMaxIncludedFiles / 8; ++n) {
    main += "include = many.d/*.conf\n";
  }
  Write("main.conf", main);
  for (int n = 0; n < 8; ++n) {
    Write("many.d/" + std::to_string(n) + ".conf", "# nothing\n");
  }
  app::ConfigFile file;
  std::vector<std::string> errors;
  EXPECT_FALSE(Read(&file, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "D/main.conf:" + std::to_string(app::kMaxIncludedFiles / 8 + 1) +
                           ": more than " + std::to_string(app::kMaxIncludedFiles) +
                           " included files in all");
}

}  // namespace
}  // namespace app_test
