// pop3guard's command line: commands, options and the scanner command's
// splitting into an argument vector. The options themselves are the
// settings of app/settings.h, which the configuration file shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/bounds_options.h"
#include "app/intercept_options.h"
#include "app/logger.h"
#include "app/proxy_protocol_options.h"
#include "app/settings.h"
#include "checker/mail_checker.h"
#include "host/trace.h"
#include "net/upstream_security.h"

namespace app {

enum class Command {
  kHelp,
  kServe,
  kIntercept,
  kDemo,
  kCheckConfig,
  kVersion,
  kConfig,   // pop3guard config [FILE]
  kHelpAll,  // --help-all
  kHelpMan,  // --help-man, for packaging/make_manpage.py
  kStatus,   // pop3guard status [--control PATH]
  kReload,   // pop3guard reload [--control PATH]
};

// The file `pop3guard config` prints without one named.
inline constexpr char kDefaultConfigFile[] = "/etc/pop3guard/pop3guard.conf";

struct Options {
  Command command = Command::kHelp;
  std::string listen = "127.0.0.1:1110";  // intercept: required
  std::string upstream;                   // required by serve (without --config)
  // How the connection to the upstream server is secured (serve; intercept
  // takes kStls only).
  net::UpstreamSecurity upstreamSecurity = net::UpstreamSecurity::kPlain;
  // A PEM file of more trust anchors for the upstream's certificate.
  std::string caFile;
  // The upstream's certificate is not checked (an explicit choice).
  bool insecureUpstream = false;
  // Both set: clients connect with implicit TLS, served with these.
  std::string listenCertFile;
  std::string listenKeyFile;
  // Both set: plain clients are offered STLS, served with these (PEM).
  std::string clientTlsCertFile;
  std::string clientTlsKeyFile;
  checker::CheckerOptions checker;
  // Time-outs, sizes and counts (serve and intercept).
  BoundsOptions bounds;
  // intercept only.
  InterceptSettings intercept;
  // PROXY protocol headers from a load balancer (serve only; a route
  // setting).
  ProxyProtocolOptions proxyProtocol;
  // Plug-in trace lines up to this level are logged (0: none).
  uint32_t traceLevel = host::kTraceError;
  // serve, intercept: where log lines go and the least level written.
  // Without --log-level: info, or debug when trace-level asks for more
  // than the default (trace lines are debug lines).
  LogOutput logOutput = LogOutput::kAuto;
  LogLevel logLevel = LogLevel::kInfo;
  bool logLevelGiven = false;
  // Empty: the library next to the program.
  std::string pluginPath;
  // demo: also log the proxy's lines.
  bool verbose = false;
  // serve --config FILE, check-config FILE: the configuration file.
  std::string configFile;
  // check-config --as-user NAME: the checks are made with NAME's rights.
  std::string checkAsUser;
  // serve, intercept: where the metrics are served, HOST:PORT (empty:
  // nowhere).
  std::string metrics;
  // serve, intercept: the control socket served (empty: none); status,
  // reload: the one asked (empty: DefaultControlPath()).
  std::string control;
  // serve, intercept: the user to serve as once the listening sockets are
  // bound (empty: the one that started pop3guard).
  std::string user;
  // The settings given on the command line, in their order (with --config
  // they replace the file's).
  SettingLayer commandLine;
};

// Parses the arguments after the program name. False with a one-line reason
// in *error for anything it does not understand, for TLS options that
// contradict each other, and for a certificate, key or CA file that cannot
// be read. With --config the route's options need not be whole: they are
// checked once they are put over the file's.
bool ParseCommandLine(const std::vector<std::string>& args, Options* out, std::string* error);

// Splits a command into words the way a shell would quote them, without any
// expansion: blanks separate words; '...' keeps everything literally; "..."
// keeps everything but \" and \\, which stand for " and \; outside quotes a
// backslash keeps the next character. False for an unterminated quote, a
// trailing backslash or a command with no words.
bool SplitCommand(const std::string& text, std::vector<std::string>* words, std::string* error);

// The --help-all text: every command and option (--help is ShortUsageText
// of app/setting_docs.h). The commands, the text around each section of
// options, the configuration file, the metrics, the signals and the exit
// status are written here; each option's entry comes from its row of the
// settings table (SettingsUsage).
std::string UsageText();

}  // namespace app
