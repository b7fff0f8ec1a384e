#include "app/setting_docs.h"

#include "app/command_line.h"
#include "app/settings.h"

namespace app {

const std::vector<SettingDoc>& AllSettingDocs() {
  static const std::vector<SettingDoc> docs = {
      // The route.
      {"listen", "HOST:PORT", "127.0.0.1:1110", "where clients connect"},
      {"upstream", "HOST:PORT", "", "the POP3 server behind (required)"},
      {"upstream-tls", "", "no", "connect to the upstream with implicit TLS (port 995)"},
      {"upstream-starttls", "", "no", "connect in plain, then STLS (port 110)"},
      {"ca-file", "FILE", "", "also trust the CA certificates in FILE (PEM)"},
      {"insecure-upstream", "", "no", "do not check the upstream's certificate at all"},
      {"listen-tls", "CERT KEY", "", "clients connect with implicit TLS (PEM files)"},
      {"client-tls-cert", "FILE", "", "with client-tls-key: plain clients are offered STLS"},
      {"client-tls-key", "FILE", "", "the private key of client-tls-cert"},
      {"proxy-protocol", "", "no", "every connection begins with a PROXY protocol header"},
      {"proxy-protocol-from", "CIDR[,CIDR...]", "127.0.0.0/8,::1/128",
       "the balancers whose PROXY headers are taken"},
      // Interception.
      {"ports", "P,P,...", "", "intercept: the destination ports served (unset: all)"},
      {"unrecognised", "close|relay", "close", "intercept: what becomes of one that is not POP3"},
      {"tls-ports", "relay|refuse", "refuse", "intercept: what becomes of connections to port 995"},
      // Bounds.
      {"server-reply-timeout", "T", "60", "how long the server may keep a session waiting"},
      {"idle-timeout", "T", "600", "how long a session may go without traffic"},
      {"max-message-size", "SIZE", "256M", "the largest message held for a check"},
      {"max-temp-space", "SIZE", "4G", "what all sessions together may hold"},
      {"temp-dir", "DIR", "", "where large messages spill (unset: $TMPDIR or /tmp)"},
      {"max-sessions", "N", "1000", "sessions served at once"},
      {"stop-timeout", "T", "30", "how long a stop waits for open sessions"},
      {"connect-timeout", "T", "10", "the longest connecting to the upstream may take"},
      {"handshake-timeout", "T", "10", "the longest a TLS handshake may take"},
      {"proxy-header-timeout", "T", "10", "the longest a balancer's PROXY header may take"},
      {"metrics-max-connections", "N", "16", "metrics scrapes served at once"},
      {"metrics-timeout", "T", "10", "the longest one metrics scrape may take"},
      // The mail checker.
      {"scanner", "'CMD ARGS'", "", "check each message with a scanner command"},
      {"clamd", "unix:PATH|tcp:HOST:PORT", "", "check each message with clamd"},
      {"icap", "icap://HOST[:PORT]/SERVICE", "", "check each message with an ICAP service"},
      {"scanner-timeout", "S", "60", "seconds one scan may take"},
      {"on-scanner-error", "defer|reject|pass", "defer",
       "what a message the scanner failed on becomes"},
      {"spamd", "unix:PATH|tcp:HOST:PORT", "", "tag each message with spamd"},
      {"spamd-timeout", "S", "30", "seconds spamd may take for one message"},
      {"max-spam-size", "N", "512K", "larger messages pass untagged"},
      {"rspamd", "http://HOST:PORT|unix:PATH", "", "check each message with rspamd"},
      {"rspamd-password-file", "FILE", "", "rspamd's controller password, read from FILE"},
      {"rspamd-reject", "tag|replace", "tag", "what rspamd's reject becomes"},
      {"rspamd-timeout", "S", "30", "seconds rspamd may take for one message"},
      {"rspamd-max-reply", "N", "256K", "the largest reply taken from rspamd"},
      {"quarantine", "DIR", "", "a Maildir for every message replaced by a notice"},
      {"max-concurrent-checks", "N", "0", "checks that run at once (0: no limit)"},
      {"action", "replace|tag|log", "replace", "what becomes of an infected message"},
      {"tag-subject-prefix", "TEXT", "", "with action tag: put TEXT before the Subject"},
      // The service.
      {"metrics", "HOST:PORT", "", "serve Prometheus metrics on http://HOST:PORT/"},
      {"control", "PATH", "", "answer pop3guard status and reload on socket PATH"},
      {"user", "NAME", "", "started as root: serve as NAME once bound"},
      {"trace-level", "N", "300", "log the plug-in's trace lines up to level N"},
      {"plugin", "PATH", "", "the plug-in library (unset: the one installed)"},
      {"config", "FILE", "", "read the settings and routes from FILE"},
      {"log", "syslog|stderr|journal", "", "where log lines go (unset: journal or stderr)"},
      {"log-level", "error|warning|info|debug", "info", "the least level logged"},
      {"verbose", "", "no", "demo: also log what the proxy does"},
  };
  return docs;
}

const SettingDoc* FindSettingDoc(const std::string& name) {
  for (const SettingDoc& doc : AllSettingDocs()) {
    if (name == doc.name) {
      return &doc;
    }
  }
  return nullptr;
}

const std::vector<std::string>& CommonOptions() {
  static const std::vector<std::string> names = {
      "config", "listen",           "upstream", "upstream-tls", "upstream-starttls",
      "clamd",  "on-scanner-error", "spamd",    "quarantine",   "metrics",
  };
  return names;
}

namespace {

// "  --listen HOST:PORT      where clients connect": the term in a column
// of 24, on a line of its own when longer.
std::string Entry(const std::string& term, const std::string& text) {
  constexpr size_t kColumn = 26;
  std::string line = "  " + term;
  if (term.empty()) {
    line = std::string(kColumn, ' ');
  } else if (line.size() + 2 > kColumn) {
    line += "\n" + std::string(kColumn, ' ');
  } else {
    line.append(kColumn - line.size(), ' ');
  }
  return line + text + "\n";
}

const char* ScopeName(SettingScope scope) {
  switch (scope) {
    case SettingScope::kGlobal:
      return "global";
    case SettingScope::kRoute:
      return "route";
    case SettingScope::kCommandLine:
      break;
  }
  return "command-line";
}

}  // namespace

std::string ShortUsageText() {
  std::string text =
      R"(pop3guard - a local POP3 proxy in which no mail reaches the client unchecked

Usage:
  pop3guard serve --upstream HOST:PORT [--listen HOST:PORT] [options]
  pop3guard serve --config FILE [options]
  pop3guard intercept --listen ADDR:PORT [options]
  pop3guard check-config [--as-user NAME] FILE
  pop3guard config [FILE]
  pop3guard status|reload [--control PATH]
  pop3guard demo [options]
  pop3guard -V|--version [--plugin PATH]
  pop3guard -h|--help|--help-all

Commands:
)";
  text += Entry("serve", "proxy POP3 clients, checking every message");
  text += Entry("intercept", "the same for connections a firewall redirects");
  text += Entry("check-config FILE", "check a configuration file without starting anything");
  text += Entry("config [FILE]", "print the configuration in force, defaults marked");
  text += Entry("", std::string("(FILE: ") + kDefaultConfigFile + " by default)");
  text += Entry("status", "the running pop3guard's routes and live sessions");
  text += Entry("reload", "have the running pop3guard read its configuration");
  text += Entry("demo", "a demonstration on loopback ports");
  text += "\nOptions most used (--name VALUE or --name=VALUE):\n";
  for (const std::string& name : CommonOptions()) {
    const SettingDoc* doc = FindSettingDoc(name);
    if (doc == nullptr) {
      continue;
    }
    const std::string term = "--" + name + (*doc->argument != '\0' ? " " : "") + doc->argument;
    text += Entry(term, doc->summary);
  }
  text += Entry("-h, --help", "this text");
  text += Entry("-V, --version", "the version and the plug-in's metadata");
  text += R"(
Every option, the configuration file, the metrics, the signals and the exit
status: pop3guard --help-all, and the manual pages pop3guard(8) and
pop3guard.conf(5).
)";
  return text;
}

std::string HelpManText() {
  std::string text = "pop3guard-settings 1\n";
  for (const SettingInfo& setting : AllSettings()) {
    const SettingDoc* doc = FindSettingDoc(setting.name);
    std::string commands;
    for (const auto& [bit, name] : {std::pair<uint8_t, const char*>{kForServe, "serve"},
                                    {kForIntercept, "intercept"},
                                    {kForDemo, "demo"}}) {
      if ((setting.commands & bit) != 0) {
        commands += (commands.empty() ? "" : ",") + std::string(name);
      }
    }
    text += std::string("setting\t") + setting.name + "\t" + (doc ? doc->argument : "") + "\t" +
            ScopeName(setting.scope) + "\t" + commands + "\t" + (doc ? doc->defaultValue : "") +
            "\t" + (doc ? doc->summary : "") + "\n";
  }
  return text;
}

}  // namespace app
