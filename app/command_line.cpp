#include "app/command_line.h"

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "app/setting_docs.h"
#include "protocol/ascii_text.h"

namespace app {
namespace {

// What separates a command's words: blanks and line breaks alike, since a
// command may be written over several lines.
bool IsWhitespace(char c) { return pop3::ascii::IsBlank(c) || c == '\n' || c == '\r'; }

}  // namespace

bool SplitCommand(const std::string& text, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsWhitespace(c)) {
      if (inWord) {
        words->push_back(word);
        word.clear();
        inWord = false;
      }
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        *error = "unterminated ' in the scanner command";
        return false;
      }
      word.append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) {
          ++j;
        }
        word += text[j];
      }
      if (j >= text.size()) {
        *error = "unterminated \" in the scanner command";
        return false;
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        *error = "the scanner command ends with a backslash";
        return false;
      }
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (inWord) {
    words->push_back(word);
  }
  if (words->empty()) {
    *error = "the scanner command is empty";
    return false;
  }
  return true;
}

namespace {

// An argument "--name=value" (GNU style): true with the two parts apart.
bool SplitInlineValue(const std::string& arg, std::string* option, std::string* value) {
  const size_t equals = arg.find('=');
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) {
    return false;
  }
  *option = arg.substr(0, equals);
  *value = arg.substr(equals + 1);
  return true;
}

// An option of one value that a command takes itself (--plugin of
// --version, --as-user of check-config), as "--name VALUE" or
// "--name=VALUE" at args[*next]. Nullopt when args[*next] is another
// argument; else moves `next` past it and answers true with *value, or
// false with *error for a missing or empty value.
std::optional<bool> ReadOwnOption(const std::vector<std::string>& args, size_t* next,
                                  const std::string& option, const std::string& wants,
                                  std::string* value, std::string* error) {
  std::string name;
  std::string inlineValue;
  const bool hasInline = SplitInlineValue(args[*next], &name, &inlineValue);
  if ((hasInline ? name : args[*next]) != option) {
    return std::nullopt;
  }
  if (hasInline) {
    *value = inlineValue;
    *next += 1;
  } else {
    *value = *next + 1 < args.size() ? args[*next + 1] : std::string();
    *next += 2;
  }
  if (value->empty()) {
    *error = option + " wants " + wants;
    return false;
  }
  return true;
}

// pop3guard --version [--plugin PATH]; `next` is past "--version".
bool ParseVersionCommand(const std::vector<std::string>& args, size_t next, Options* out,
                         std::string* error) {
  out->command = Command::kVersion;
  if (next < args.size() &&
      ReadOwnOption(args, &next, "--plugin", "a path", &out->pluginPath, error) == false) {
    return false;
  }
  if (next < args.size()) {
    *error = "--version takes only --plugin PATH, not '" + args[next] + "'";
    return false;
  }
  return true;
}

// pop3guard check-config [--as-user NAME] FILE; `next` is past "check-config".
bool ParseCheckConfigCommand(const std::vector<std::string>& args, size_t next, Options* out,
                             std::string* error) {
  out->command = Command::kCheckConfig;
  if (next < args.size() && (args[next] == "--help" || args[next] == "-h")) {
    out->command = Command::kHelp;
    return true;
  }
  if (next < args.size() &&
      ReadOwnOption(args, &next, "--as-user", "a user name", &out->checkAsUser, error) == false) {
    return false;
  }
  if (next >= args.size() || args[next].empty()) {
    *error = "check-config needs a configuration file";
    return false;
  }
  out->configFile = args[next++];
  if (next < args.size()) {
    *error = args[next] == "--help" || args[next] == "-h"
                 ? "--help stands alone"
                 : "check-config takes only the file, not '" + args[next] + "'";
    return false;
  }
  return true;
}

// pop3guard config [FILE]; `next` is past "config".
bool ParseConfigCommand(const std::vector<std::string>& args, size_t next, Options* out,
                        std::string* error) {
  out->command = Command::kConfig;
  out->configFile = kDefaultConfigFile;
  if (next < args.size() && (args[next] == "--help" || args[next] == "-h")) {
    out->command = Command::kHelp;
    return true;
  }
  if (next < args.size()) {
    if (args[next].empty() || args[next].front() == '-') {
      *error = "config takes only a file, not '" + args[next] + "'";
      return false;
    }
    out->configFile = args[next++];
  }
  if (next < args.size()) {
    *error = "config takes only the file, not '" + args[next] + "'";
    return false;
  }
  return true;
}

// pop3guard status|reload [--control PATH]; `next` is past the command.
bool ParseControlCommand(const std::vector<std::string>& args, size_t next, Command command,
                         Options* out, std::string* error) {
  out->command = command;
  const std::string name = command == Command::kStatus ? "status" : "reload";
  if (next < args.size() && (args[next] == "--help" || args[next] == "-h")) {
    out->command = Command::kHelp;
    return true;
  }
  if (next < args.size() && args[next] == "--control") {
    if (next + 1 >= args.size() || args[next + 1].empty()) {
      *error = "--control wants the control socket's path";
      return false;
    }
    out->control = args[next + 1];
    next += 2;
  }
  if (next < args.size()) {
    *error = name + " takes only --control PATH, not '" + args[next] + "'";
    return false;
  }
  return true;
}

// Maps a command to its bit in SettingInfo::commands. Whatever is not serve or intercept becomes
// demo, which holds because ParseCommandLine calls ReadOption for these three commands alone.
uint8_t CommandBit(Command command) {
  return command == Command::kServe       ? kForServe
         : command == Command::kIntercept ? kForIntercept
                                          : kForDemo;
}

// "serve", "serve and intercept", ...: the commands of a setting.
std::string CommandNames(uint8_t commands) {
  // Used for the message about an option given to the wrong command. The order is fixed by the
  // list below and not by the bits of the setting.
  std::string text;
  // The first entry names its pair type, and the braced entries after it take theirs from it.
  for (const auto& [bit, name] : {std::pair<uint8_t, const char*>{kForServe, "serve"},
                                  {kForIntercept, "intercept"},
                                  {kForDemo, "demo"}}) {
    if ((commands & bit) != 0) {
      // The joining word goes before each name but the first, so three bits would read "serve and
      // intercept and demo".
      text += (text.empty() ? "" : " and ") + std::string(name);
    }
  }
  return text;
}

// Reads the option at args[*next] and its values into `value`, checking
// that the command takes it and that its values are good. Moves `next` past
// what it read.
bool ReadOption(const std::vector<std::string>& args, size_t* next, Command command,
                SettingValue* value, std::string* error) {
  const uint8_t commandBit = CommandBit(command);
  std::string option = args[(*next)++];
  std::string inlineValue;
  const bool hasInline = SplitInlineValue(std::string(option), &option, &inlineValue);
  const SettingInfo* setting = option.rfind("--", 0) == 0 ? FindSetting(option.substr(2)) : nullptr;
  const std::string name = setting != nullptr ? setting->name : "";
  const bool routeAddress = name == "listen" || name == "upstream";
  if (setting == nullptr || (name == "verbose" && (setting->commands & commandBit) == 0)) {
    *error = "unknown option '" + option + "'";
    return false;
  }
  if ((setting->commands & commandBit) == 0 && !routeAddress) {
    *error = option + " is an option of " + CommandNames(setting->commands) + " only";
    return false;
  }
  value->setting = setting;
  if (hasInline && setting->values != 1) {
    *error = setting->values == 0 ? option + " is a flag: it takes no value"
                                  : option + " takes " + std::to_string(setting->values) +
                                        " values, given apart (" + option + " CERT KEY)";
    return false;
  }
  if (hasInline) {
    value->values = {inlineValue};
  } else if (setting->values == 0) {
    value->values = {"yes"};
  } else {
    if (*next + setting->values > args.size()) {
      *error = name == "listen-tls" ? "--listen-tls needs a certificate file and a key file"
                                    : option + " needs a value";
      return false;
    }
    value->values.assign(args.begin() + static_cast<std::ptrdiff_t>(*next),
                         args.begin() + static_cast<std::ptrdiff_t>(*next + setting->values));
    *next += setting->values;
  }
  if ((setting->commands & commandBit) == 0) {
    *error = command == Command::kIntercept
                 ? option +
                       " is not an option of intercept (each connection goes where its "
                       "client sent it)"
                 : option + " is not an option of demo (it chooses its own loopback ports)";
    return false;
  }
  // Checked here, in the order given: the first bad value is the one told.
  Options scratch;
  return ApplySetting(*value, &scratch, error);
}

// What a command needs once all its options are read.
bool CheckCommandNeeds(const Options& options, bool listenGiven,
                       const std::map<std::string, std::string>& origins, std::string* error) {
  // Rules that concern several options at once, or an option that is absent, belong here:
  // ReadOption sees one option at a time and cannot judge them.
  if (options.command == Command::kIntercept) {
    // Whether --listen was given is passed in separately, because the listen address has a default
    // and its value alone would not show if the user chose it. A gateway has to be told where the
    // redirected connections arrive.
    if (!listenGiven) {
      *error = "intercept needs --listen ADDR:PORT (where the firewall redirects to)";
      return false;
    }
    return CheckRouteSettings(options, origins, "", error);
  }
  // demo leaves here as well, without an upstream, since it starts its own mailbox and picks its
  // own ports.
  if (options.command != Command::kServe || !options.configFile.empty()) {
    // A configuration file's routes are checked once these are put over them.
    return true;
  }
  // Tested before the route check, so that a plain "serve" gets the message that names the one
  // option it lacks.
  if (options.upstream.empty()) {
    *error = "serve needs --upstream HOST:PORT";
    return false;
  }
  return CheckRouteSettings(options, origins, "", error);
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, Options* out, std::string* error) {
  *out = Options{};
  if (args.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out->command = Command::kHelp;
    return true;
  }
  for (const auto& [word, help] : {std::pair<const char*, Command>{"--help-all", Command::kHelpAll},
                                   {"--help-man", Command::kHelpMan}}) {
    if (command == word) {
      out->command = help;
      if (args.size() > 1) {
        *error = command + " stands alone";
        return false;
      }
      return true;
    }
  }
  if (command == "--version" || command == "-V") {
    return ParseVersionCommand(args, 1, out, error);
  }
  if (command == "check-config") {
    return ParseCheckConfigCommand(args, 1, out, error);
  }
  if (command == "config") {
    return ParseConfigCommand(args, 1, out, error);
  }
  if (command == "status" || command == "reload") {
    return ParseControlCommand(args, 1, command == "status" ? Command::kStatus : Command::kReload,
                               out, error);
  }
  if (command == "serve") {
    out->command = Command::kServe;
  } else if (command == "intercept") {
    out->command = Command::kIntercept;
  } else if (command == "demo") {
    out->command = Command::kDemo;
  } else {
    *error = "unknown command '" + command + "'";
    return false;
  }

  SettingLayer layer;
  bool listenGiven = false;
  for (size_t next = 1; next < args.size();) {
    if (args[next] == "--help" || args[next] == "-h") {
      out->command = Command::kHelp;
      return true;
    }
    SettingValue value;
    if (!ReadOption(args, &next, out->command, &value, error)) {
      return false;
    }
    listenGiven = listenGiven || value.setting->name == std::string("listen");
    layer.push_back(std::move(value));
  }
  std::vector<std::string> errors;
  std::map<std::string, std::string> origins;
  if (!ApplyLayer(layer, out, &errors, &origins)) {
    *error = errors.front();
    return false;
  }
  out->commandLine = std::move(layer);
  return CheckCommandNeeds(*out, listenGiven, origins, error);
}

std::string UsageText() {
  return std::string() +
         R"(pop3guard - a local POP3 proxy in which no mail reaches the client unchecked

Usage:
  pop3guard serve --upstream HOST:PORT [--listen HOST:PORT] [TLS options]
                  [--proxy-protocol [--proxy-protocol-from CIDR,...]] [options]
  pop3guard serve --config FILE [options]
  pop3guard intercept --listen ADDR:PORT [intercept options] [TLS options] [options]
  pop3guard check-config [--as-user NAME] FILE
  pop3guard config [FILE]
  pop3guard status [--control PATH]
  pop3guard reload [--control PATH]
  pop3guard demo [options] [--verbose]
  pop3guard -V|--version [--plugin PATH]
  pop3guard -h|--help|--help-all

Commands:
  serve                   Listens for POP3 clients (default 127.0.0.1:1110) and
                          connects each one to the upstream POP3 server. The
                          dialogue passes through the POP3 protocol handler
                          plug-in, which holds back every multi-line answer (a
                          retrieved message, TOP, LIST, UIDL, CAPA) until the
                          mail checker has examined it, and then delivers it.
                          While a check runs, the plug-in sends NOOP to the
                          server and a keep-alive header line to the client
                          every 10 seconds. Each upstream server is tried once
                          at start-up and when a reload adds or changes it; one
                          that cannot be reached (refused, timed out) stops only
                          its route: it listens, tells each client "-ERR
                          [SYS/TEMP] pop3guard cannot reach the mail server" at
                          once, and the server is tried again in the background
                          (after 1 s, then twice as long each time up to a
                          minute) until it answers. On SIGINT or SIGTERM the
                          plug-in's task is stopped (which ends the open
                          sessions; a client waiting for the answer to a command
                          is told "-ERR [SYS/TEMP] pop3guard is stopping") and
                          the program exits (see the exit status below). Every
                          connection is POP3 to pop3guard: the plug-in holds
                          each session from its first byte, and one it does not
                          take is ended with "-ERR"; nothing is ever relayed
                          unchecked. With TLS on either side, pop3guard
                          terminates it and the plug-in sees plain POP3.
                          Whatever the sides speak, CAPA answers reaching the
                          client never list the server's STLS or PIPELINING,
                          and a client's STLS never reaches the server:
                          pop3guard answers it "-ERR" itself, or takes it
                          (--client-tls-cert, below). With --config the settings come
                          from a configuration file (below), which may name
                          several routes: one local port per mail account or
                          provider, each with its own upstream and TLS
                          settings, all in one process.
  intercept               A gateway: takes the connections that the firewall
                          redirected to --listen (nftables "redirect",
                          iptables REDIRECT), finds where each client sent its
                          connection (its original destination, from the
                          kernel's connection tracking) and connects there, so
                          that no client changes anything. Sessions go through
                          the plug-in as with serve (checks, keep-alives,
                          bounds, CAPA filtering, STLS answered "-ERR"); what
                          becomes of a connection that is not POP3 is set by
                          --unrecognised (below). Loops are refused: an
                          original destination that is the listener itself (a
                          client that connected to --listen without being
                          redirected), and a connection of pop3guard's own to a
                          server that a firewall rule redirected back to it.
  check-config [--as-user NAME] FILE
                          Reads FILE as serve --config would and reports each
                          error with its line number, or "configuration OK" and
                          the routes; exits 0 or 1. Every value and every file
                          it names is prepared as serve prepares it (TLS
                          certificates and keys loaded, the quarantine's
                          folders made), as the user running it can read them;
                          names are not resolved and nothing is connected to.
                          With --as-user (root only) the checks run in a
                          process with NAME's user, group and groups, as the
                          service (User=pop3guard) has them; without it, root
                          is warned when that user exists, since a file only
                          root can read passes here and fails in the service.
  config [FILE]           Prints the configuration FILE (default
                          /etc/pop3guard/pop3guard.conf) puts in force, its
                          included files taken in: every setting of the
                          global part and of each route with its value, each
                          below a comment telling where the value comes from
                          ("# FILE:LINE", or "# default" for one nobody set,
                          printed as a comment as well). Values set in the
                          global part for every route are shown in each
                          route as comments. The text is a configuration
                          file check-config accepts, with the same settings.
                          Exits 1 (with the errors) for a file check-config
                          refuses.
  status [--control PATH]
                          Asks the running pop3guard, through its control
                          socket (--control of serve; default
                          $RUNTIME_DIRECTORY/control.sock, else
                          /run/pop3guard/control.sock), for its routes (listen
                          address, upstream, up or down) and its live sessions
                          (id, route, client, user, state, bytes to the client
                          and to the server, age) and prints them. Exits 0, or
                          3 when nothing answers there.
  reload [--control PATH]
                          Has the running pop3guard read its configuration
                          file again, as SIGHUP does, and prints how that
                          went; exits 0 when the new settings are in place, 1
                          when they were refused (the old ones stay), 3 when
                          nothing answers.
  demo                    Starts a built-in POP3 mailbox with four sample
                          messages on a loopback port, runs the proxy in front
                          of it, fetches every message through the proxy (USER,
                          PASS, STAT, LIST, UIDL, RETR, QUIT) and prints what
                          the client received and what the checker decided.
                          Exits 0 when everything came through as it should, 1
                          otherwise. The checker's options (--scanner, --clamd,
                          --spamd, --quarantine, ...) work here as in serve:
                          with --spamd the account shows spamd's tags on each
                          message.
  -V, --version [--plugin PATH]
                          Prints the version, and the plug-in serve would load
                          (or the one PATH names) with its metadata: its ids,
                          the task interface's version and instance size, and
                          whether the metadata's MD5 digest matches. Exits 1
                          when the plug-in cannot be loaded.

Options:
)" + SettingsUsage(SettingSection::kMain) +
         R"(An option's value may also follow it after an equals sign, as in
--listen=127.0.0.1:1110 (not for flags, nor for --listen-tls, which takes two).

Intercept options (intercept only):
  --listen ADDR:PORT      where the firewall redirects connections to
                          (required), such as 0.0.0.0:1110, or [::]:1110 for
                          IPv4 and IPv6 at once
)" + SettingsUsage(SettingSection::kIntercept) +
         R"(Toward the original destination, --upstream-starttls (with --ca-file or
--insecure-upstream) works as with serve; the server's certificate is then
checked against the destination's IP address, the only name pop3guard knows of
it. The bounds and the checker's options apply as with serve; in close mode the
server's first bytes are waited for --server-reply-timeout, and a relayed TLS
connection ends after --idle-timeout without traffic, counts toward
--max-sessions and is closed when pop3guard stops.

TLS options (serve; intercept: --upstream-starttls, --ca-file, --insecure-upstream):
)" + SettingsUsage(SettingSection::kTls) +
         R"(
Bounds (serve and intercept; each log line about a bound names its option):
)" + SettingsUsage(SettingSection::kBounds) +
         R"(T is in seconds (60, 60s) or milliseconds (500ms), from 1 ms to a day; SIZE in
bytes or with K, M or G (binary multiples: 64K, 256M, 4G), at least 64K.

Signals and exit status of serve and intercept:
  SIGINT, SIGTERM         stop accepting, end the open sessions and exit; a
                          second one exits at once
)" +
         HelpEntry(
             "SIGHUP",
             "with --config: read the file again; new sessions use the new settings "
             "(routes added, changed or removed, the checker's settings, " +
                 SettingNames([](const SettingInfo& setting) {
                   return setting.scope == SettingScope::kGlobal && !setting.restartOnly &&
                          (setting.commands & kForServe) != 0;
                 }) +
                 "), open sessions end with theirs. A file with errors, or one whose new "
                 "routes cannot be made ready (a name that does not resolve, a new "
                 "upstream that cannot be reached, an address in use, a TLS file that "
                 "cannot be used), is refused: the reasons are logged and the old "
                 "settings stay. These take effect at the next start (a change is logged): " +
                 SettingNames([](const SettingInfo& setting) { return setting.restartOnly; }) +
                 "; after --user the "
                 "file and what it names are read with that user's rights. Without "
                 "--config: logged, nothing else.") +
         R"(  exit 0                  stopped, every session ended by the stop in time
  exit 1                  could not start (the log says why)
  exit 2                  a bad command line or configuration file
  exit 3                  stopped, but sessions had to be cut off at the
                          --stop-timeout
  exit 4                  a second signal ended pop3guard at once
At every exit no scanner command is left running, nor anything it started.

Behind a load balancer (serve only):
)" + SettingsUsage(SettingSection::kProxyProtocol) +
         R"(
Other options:
)" + SettingsUsage(SettingSection::kOther) +
         R"(  -h, --help              the commands and the options most used
  --help-all              this text

An infected message is replaced (--action replace) by a short plain-text
notice that keeps the original's From, To, Date, Subject and Message-ID
headers, except a field in which the scanner finds the signature again (such
as a Subject carrying the test string). The virus check comes first, spam
tagging after it.

Configuration file:
  KEY = VALUE             a setting: KEY is the name of a command-line option
                          without its "--" (listen, upstream, upstream-tls,
                          clamd, max-sessions, metrics, ...); every option of
                          serve but --config is one. Flags take yes or no;
                          listen-tls takes the certificate file and the key
                          file (quoted as a shell would where a path holds
                          blanks); any other value is the rest of the line,
                          blanks around it removed. A relative path is taken
                          from the file's folder.
  [route NAME]            starts the settings of one route: listen, upstream,
                          upstream-tls, upstream-starttls, ca-file,
                          insecure-upstream, listen-tls, client-tls-cert,
                          client-tls-key, proxy-protocol,
                          proxy-protocol-from, and the checker's: scanner,
                          clamd, scanner-timeout, on-scanner-error, spamd,
                          spamd-timeout, max-spam-size, quarantine, action and
                          tag-subject-prefix (routes whose checker settings
                          are the same share one checker). NAME (printable
                          characters, at most 64) names the route in the log
                          and the metrics.
  # text                  a comment, on a line of its own (a # after a value is
                          part of the value)
  include = PATTERN       reads the files PATTERN names in place of the line,
                          in the order of their names (bytewise); PATTERN is a
                          path with the wildcards * ? [...] (a relative one is
                          taken from the including file's folder), such as
                          /etc/pop3guard/conf.d/*.conf. A missing folder or a
                          pattern that matches nothing is no error, a folder
                          that cannot be read is; a path without wildcards
                          must name a file. An included
                          file starts in the part of the include line (the
                          global part or its route), may open [route]
                          sections of its own, and the including file goes
                          on in its own part after it. Errors name the
                          included file and its line; includes nest at most
                          8 deep, at most 256 files in all, and a file that
                          includes itself (directly or not) is an error.
The settings before the first [route] are global: the bounds, metrics,
trace-level, plugin; route settings there (the checker's among them) are the
default of every route. A file without [route] whose global part sets
upstream has one route, "default". An unknown key, a key given twice in one
section, a global key in a route and two routes on one address are errors,
each told with the file's name and the line (a key is given twice in one
section also when an included file sets it again).

Metrics (with --metrics; GET and HEAD /metrics only, one request per connection):
  pop3guard_sessions_open{route}, pop3guard_sessions_total{route}
                          sessions open now, and opened
  pop3guard_sessions_refused_total{route}
                          clients turned away at --max-sessions
  pop3guard_upstream_unreachable_total{route}
                          clients whose upstream could not be reached
  pop3guard_route_up{route}
                          1 when the route's upstream could be reached when
                          last tried, 0 while it is tried again
  pop3guard_bytes_total{route,direction}
                          bytes written to_client and to_server
  pop3guard_tls_failures_total{route,side,reason}
                          side client or upstream; reason handshake,
                          certificate, timeout or stls
  pop3guard_messages_checked_total{route,kind,verdict}
                          held answers checked, by kind (message: RETR, TOP;
                          listing: LIST, UIDL, CAPA) and verdict: clean, tagged
                          (clean, with spamd's tags), infected (replaced,
                          tagged or logged, as --action says), scanner_error
                          (replaced or passed as --on-scanner-error says),
                          deferred (left on the server)
  pop3guard_messages_infected_total{route,action}
                          infected messages delivered or replaced, by what
                          was done: replace, tag or log (--action)
  pop3guard_messages_spam_total{route}
                          messages spamd or rspamd tagged as spam
  pop3guard_scanner_errors_total{route,scanner}
                          failures of the virus scanner, of spamd and of
                          rspamd
  pop3guard_check_duration_seconds{route}
                          a histogram of the time each check took
  pop3guard_sessions_max  the most sessions served at once (--max-sessions)
  pop3guard_checks{state}
                          checks running now and waiting for their turn
                          (--max-concurrent-checks)
  pop3guard_config_reloads_total{result}
                          reloads accepted and refused
  pop3guard_config_last_reload_successful
                          whether the last reload was accepted
  pop3guard_routes, pop3guard_build_info{version}, pop3guard_start_time_seconds
                          the routes configured, the version, the start time
Labels never hold a user name, an address or anything of a message; route
names are the operator's.

Logs go to standard error, one line each with a timestamp; under systemd
(when standard error is the journal) without it, each line with its priority
instead. They never show message text, chunk contents or passwords. With
systemd's Type=notify, serve tells the service manager when its listeners are
up (READY=1), when it reloads and when it stops, over $NOTIFY_SOCKET.
)";
}

}  // namespace app
