#include "app/command_line.h"

#include <fstream>

#include "checker/scanner_address.h"

namespace app {
namespace {

// False with a reason when `path` names nothing that can be read (a
// missing file, a folder, one without read permission).
bool CheckReadable(const std::string& option, const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  char first = 0;
  if (path.empty() || !file.is_open() || !file.get(first)) {
    *error = option + ": cannot read '" + path + "'";
    return false;
  }
  return true;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) {
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A size in bytes, or with a K or M suffix (KiB, MiB).
bool ParseSize(const std::string& text, uint64_t max, uint64_t* out) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
    unit = 1024;
    digits.pop_back();
  } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
    unit = 1024 * 1024;
    digits.pop_back();
  }
  uint32_t value = 0;
  if (!ParseNumber(digits, 0xffffffffu, &value) || uint64_t{value} * unit > max) {
    return false;
  }
  *out = uint64_t{value} * unit;
  return true;
}

// The options of the scanners (clamd, spamd, quarantine). Answers true when
// `option` is one of them, with *ok false and *error set when its value is
// wrong; `next` moves past the value.
bool ParseScannerOption(const std::string& option, const std::vector<std::string>& args,
                        size_t* next, Options* out, bool* ok, std::string* error) {
  const bool known = option == "--clamd" || option == "--spamd" || option == "--spamd-timeout" ||
                     option == "--max-spam-size" || option == "--quarantine";
  if (!known) {
    return false;
  }
  *ok = false;
  if (*next >= args.size()) {
    *error = option + " needs a value";
    return true;
  }
  const std::string& value = args[(*next)++];
  checker::ScannerAddress address;
  if (option == "--clamd" || option == "--spamd") {
    if (!checker::ScannerAddress::Parse(option, value, &address, error)) {
      return true;
    }
    (option == "--clamd" ? out->checker.clamdAddress : out->checker.spamdAddress) = value;
  } else if (option == "--spamd-timeout") {
    if (!ParseNumber(value, 86400, &out->checker.spamdTimeoutSeconds) ||
        out->checker.spamdTimeoutSeconds == 0) {
      *error = "--spamd-timeout wants whole seconds from 1 to 86400, not '" + value + "'";
      return true;
    }
  } else if (option == "--max-spam-size") {
    if (!ParseSize(value, uint64_t{256} * 1024 * 1024, &out->checker.maxSpamBytes)) {
      *error =
          "--max-spam-size wants bytes (or a number with K or M) up to 256M, not '" + value + "'";
      return true;
    }
  } else if (option == "--quarantine") {
    if (value.empty()) {
      *error = "--quarantine wants a folder";
      return true;
    }
    out->checker.quarantineDir = value;
  }
  *ok = true;
  return true;
}

}  // namespace

bool SplitCommand(const std::string& text, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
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

bool ParseCommandLine(const std::vector<std::string>& args, Options* out, std::string* error) {
  *out = Options{};
  if (args.empty()) {
    *error = "no command given";
    return false;
  }
  size_t next = 0;
  const std::string& command = args[next++];
  if (command == "--help" || command == "-h" || command == "help") {
    out->command = Command::kHelp;
    return true;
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

  // Options of both proxying commands, and of serve alone.
  const bool proxying = out->command == Command::kServe || out->command == Command::kIntercept;
  const auto notHere = [](const std::string& option) {
    return option + " is an option of serve and intercept only";
  };
  bool listenGiven = false;
  while (next < args.size()) {
    const std::string& option = args[next++];
    if (option == "--help" || option == "-h") {
      out->command = Command::kHelp;
      return true;
    }
    if (option == "--verbose" && out->command == Command::kDemo) {
      out->verbose = true;
      continue;
    }
    const bool serveFlag = option == "--upstream-tls" || option == "--upstream-starttls" ||
                           option == "--insecure-upstream";
    if (option == "--upstream-tls" || option == "--listen-tls") {
      if (out->command != Command::kServe) {
        *error = option + " is an option of serve only";
        return false;
      }
    } else if ((serveFlag || option == "--ca-file") && !proxying) {
      *error = notHere(option);
      return false;
    }
    if (IsInterceptOption(option)) {
      if (out->command != Command::kIntercept) {
        *error = option + " is an option of intercept only";
        return false;
      }
      if (next >= args.size()) {
        *error = option + " needs a value";
        return false;
      }
      if (!ParseInterceptOption(option, args[next++], &out->intercept, error)) {
        return false;
      }
      continue;
    }
    if (serveFlag) {
      if (option == "--insecure-upstream") {
        out->insecureUpstream = true;
        continue;
      }
      const Options::UpstreamTls mode = option == "--upstream-tls" ? Options::UpstreamTls::kImplicit
                                                                   : Options::UpstreamTls::kStls;
      if (out->upstreamTls != Options::UpstreamTls::kNone && out->upstreamTls != mode) {
        *error = "--upstream-tls and --upstream-starttls exclude each other";
        return false;
      }
      out->upstreamTls = mode;
      continue;
    }
    if (option == "--listen-tls") {
      if (next + 1 >= args.size()) {
        *error = "--listen-tls needs a certificate file and a key file";
        return false;
      }
      out->listenCertFile = args[next++];
      out->listenKeyFile = args[next++];
      if (!CheckReadable("--listen-tls certificate", out->listenCertFile, error) ||
          !CheckReadable("--listen-tls key", out->listenKeyFile, error)) {
        return false;
      }
      continue;
    }
    if (bool ok = true; ParseScannerOption(option, args, &next, out, &ok, error)) {
      if (!ok) {
        return false;
      }
      continue;
    }
    if (IsProxyProtocolOption(option)) {
      if (out->command != Command::kServe) {
        *error = option + " is an option of serve only";
        return false;
      }
      bool takesValue = false;
      const std::string* value = next < args.size() ? &args[next] : nullptr;
      if (!ParseProxyProtocolOption(option, value, &out->proxyProtocol, &takesValue, error)) {
        return false;
      }
      next += takesValue ? 1 : 0;
      continue;
    }
    if (IsBoundsOption(option)) {
      if (!proxying) {
        *error = notHere(option);
        return false;
      }
      if (next >= args.size()) {
        *error = option + " needs a value";
        return false;
      }
      if (!ParseBoundsOption(option, args[next++], &out->bounds, error)) {
        return false;
      }
      continue;
    }
    const bool takesValue = option == "--listen" || option == "--upstream" ||
                            option == "--scanner" || option == "--scanner-timeout" ||
                            option == "--on-scanner-error" || option == "--trace-level" ||
                            option == "--plugin" || option == "--ca-file";
    if (!takesValue) {
      *error = "unknown option '" + option + "'";
      return false;
    }
    if (next >= args.size()) {
      *error = option + " needs a value";
      return false;
    }
    const std::string& value = args[next++];
    if ((option == "--listen" || option == "--upstream") && out->command == Command::kDemo) {
      *error = option + " is not an option of demo (it chooses its own loopback ports)";
      return false;
    }
    if (option == "--upstream" && out->command == Command::kIntercept) {
      *error =
          "--upstream is not an option of intercept (each connection goes where its client "
          "sent it)";
      return false;
    }
    if (option == "--listen") {
      out->listen = value;
      listenGiven = true;
    } else if (option == "--upstream") {
      out->upstream = value;
    } else if (option == "--scanner") {
      if (!SplitCommand(value, &out->checker.scannerArgv, error)) {
        return false;
      }
    } else if (option == "--scanner-timeout") {
      if (!ParseNumber(value, 86400, &out->checker.scannerTimeoutSeconds) ||
          out->checker.scannerTimeoutSeconds == 0) {
        *error = "--scanner-timeout wants whole seconds from 1 to 86400, not '" + value + "'";
        return false;
      }
    } else if (option == "--on-scanner-error") {
      if (value == "pass") {
        out->checker.onScannerError = checker::OnScannerError::kPass;
      } else if (value == "reject") {
        out->checker.onScannerError = checker::OnScannerError::kReject;
      } else if (value == "defer") {
        out->checker.onScannerError = checker::OnScannerError::kDefer;
      } else {
        *error = "--on-scanner-error wants defer, reject or pass, not '" + value + "'";
        return false;
      }
    } else if (option == "--trace-level") {
      if (!ParseNumber(value, 0xffffffffu, &out->traceLevel)) {
        *error = "--trace-level wants a number, not '" + value + "'";
        return false;
      }
    } else if (option == "--ca-file") {
      if (!CheckReadable("--ca-file", value, error)) {
        return false;
      }
      out->caFile = value;
    } else if (option == "--plugin") {
      if (value.empty()) {
        *error = "--plugin wants a path";
        return false;
      }
      out->pluginPath = value;
    }
  }
  if (!CheckProxyProtocolOptions(out->proxyProtocol, error)) {
    return false;
  }
  if (out->command == Command::kServe && out->upstream.empty()) {
    *error = "serve needs --upstream HOST:PORT";
    return false;
  }
  if (out->command == Command::kIntercept && !listenGiven) {
    *error = "intercept needs --listen ADDR:PORT (where the firewall redirects to)";
    return false;
  }
  if (!out->checker.clamdAddress.empty() && !out->checker.scannerArgv.empty()) {
    *error = "--clamd and --scanner exclude each other";
    return false;
  }
  if (out->upstreamTls == Options::UpstreamTls::kNone &&
      (!out->caFile.empty() || out->insecureUpstream)) {
    *error = std::string(out->insecureUpstream ? "--insecure-upstream" : "--ca-file") +
             (out->command == Command::kIntercept ? " needs --upstream-starttls"
                                                  : " needs --upstream-tls or --upstream-starttls");
    return false;
  }
  if (out->insecureUpstream && !out->caFile.empty()) {
    *error = "--ca-file and --insecure-upstream exclude each other";
    return false;
  }
  return true;
}

std::string UsageText() {
  return std::string() +
         R"(pop3guard - a local POP3 proxy in which no mail reaches the client unchecked

Usage:
  pop3guard serve --upstream HOST:PORT [--listen HOST:PORT] [TLS options]
                  [--proxy-protocol [--proxy-protocol-from CIDR,...]] [options]
  pop3guard intercept --listen ADDR:PORT [intercept options] [TLS options] [options]
  pop3guard demo [options] [--verbose]
  pop3guard --help

serve  Listens for POP3 clients (default 127.0.0.1:1110) and connects each one
       to the upstream POP3 server. The dialogue passes through the POP3
       protocol handler plug-in, which holds back every multi-line answer (a
       retrieved message, TOP, LIST, UIDL, CAPA) until the mail checker has
       examined it, and then delivers it. While a check runs, the plug-in sends
       NOOP to the server and a keep-alive header line to the client every 10
       seconds. The upstream server is tried once at start-up. On SIGINT or
       SIGTERM the plug-in's task is stopped (which ends the open sessions) and
       the program exits (see the exit status below).
       Every connection is POP3 to pop3guard: the plug-in holds each session
       from its first byte, and one it does not take is ended with "-ERR";
       nothing is ever relayed unchecked.
       With TLS on either side, pop3guard terminates it and the plug-in sees
       plain POP3. Whatever the sides speak, CAPA answers reaching the client
       never list STLS or PIPELINING, and a client's STLS is answered "-ERR"
       by pop3guard itself (it never reaches the server).
intercept
       A gateway: takes the connections that the firewall redirected to
       --listen (nftables "redirect", iptables REDIRECT), finds where each
       client sent its connection (its original destination, from the
       kernel's connection tracking) and connects there, so that no client
       changes anything. Sessions go through the plug-in as with serve
       (checks, keep-alives, bounds, CAPA filtering, STLS answered "-ERR");
       what becomes of a connection that is not POP3 is set by
       --unrecognised (below). Loops are refused: an original destination
       that is the listener itself (a client that connected to --listen
       without being redirected), and a connection of pop3guard's own to a
       server that a firewall rule redirected back to it.
demo   Starts a built-in POP3 mailbox with four sample messages on a loopback
       port, runs the proxy in front of it, fetches every message through the
       proxy (USER, PASS, STAT, LIST, UIDL, RETR, QUIT) and prints what the
       client received and what the checker decided. Exits 0 when everything
       came through as it should, 1 otherwise. The checker's options
       (--scanner, --clamd, --spamd, --quarantine, ...) work here as in
       serve: with --spamd the account shows spamd's tags on each message.

Options:
  --listen HOST:PORT      where clients connect (serve; intercept: below)
  --upstream HOST:PORT    the POP3 server to connect to (serve only, required)

)" + InterceptUsage() +
         R"(TLS options (serve; intercept takes --upstream-starttls, --ca-file and
--insecure-upstream):
  --upstream-tls          connect to the upstream server with implicit TLS
                          (usually port 995)
  --upstream-starttls     connect in plain, read the greeting, send STLS and
                          require +OK, then TLS (usually port 110); the client
                          gets the server's greeting. Excludes --upstream-tls.
                          Either way the server's certificate must be valid for
                          the HOST of --upstream (a name, or an IP address)
                          and chain to the system's trust store; TLS 1.2 or
                          later. A connection that fails this is ended (the
                          client gets -ERR, the log names the error), never
                          continued in plain.
  --ca-file FILE          also trust the CA certificates in FILE (PEM), besides
                          the system's store
  --insecure-upstream     do not check the server's certificate at all (each
                          connection logs a warning); excludes --ca-file
  --listen-tls CERT KEY   clients connect with implicit TLS; CERT is the
                          certificate chain and KEY its private key (PEM)

)" + BoundsUsage() +
         ProxyProtocolUsage() +
         R"(Other options:
  --scanner 'CMD ARGS'    check each message with an external scanner instead of
                          the built-in check for the standard antivirus test
                          string. The command is split into words with shell-like
                          quoting ('...', "...", backslash) but is never run
                          through a shell. The scanner reads the message on
                          standard input; exit code 0 means clean, 1 infected,
                          anything else a scanner error. One process per
                          message; excludes --clamd.
  --clamd unix:PATH|tcp:HOST:PORT
                          check each message with clamd, speaking its own
                          protocol (zINSTREAM, one connection per message). A
                          signature found replaces the message with a notice
                          naming it; an unreachable clamd, a time-out or an
                          ERROR reply (e.g. a message above clamd's
                          StreamMaxLength) is a scanner error. Excludes
                          --scanner.
  --scanner-timeout S     seconds one scan (--scanner or --clamd) may take
                          (default 60); past it the scan is a scanner error
  --on-scanner-error defer|reject|pass
                          what happens to a message the scanner failed on:
                          defer (the default) ends the session before the
                          message's end, so the client never completes it and
                          it stays on the server for the next poll (costs: the
                          client sees a broken connection, gets no mail after
                          that message until the scanner works again, and may
                          get the messages before it again, as their deletion
                          needed the QUIT that never came); reject replaces it
                          with a notice that it could not be checked (costs: a
                          client that deletes what it retrieved deletes the
                          original on the server, so without --quarantine the
                          message is lost; an answer that is no message, such
                          as a UIDL listing, is deferred instead); pass
                          delivers it unchecked (costs: malware may reach the
                          client)
  --spamd unix:PATH|tcp:HOST:PORT
                          tag each message that passes the virus check with
                          spamd (the spamc protocol, HEADERS SPAMC/1.5): the
                          client gets it with the X-Spam-* header fields spamd
                          writes (X-Spam-Flag, X-Spam-Status, ...) at the end
                          of its header, and X-Spam-* fields the message
                          already had are dropped; nothing else changes.
                          Nothing is dropped for spam. When spamd is down, slow
                          or answers nonsense, the message passes untagged
                          (one log line): a failed tagging never holds mail
                          back.
  --spamd-timeout S       seconds spamd may take for one message (default 30)
  --max-spam-size N       larger messages pass untagged (default 512K, as
                          spamc); bytes, or with K or M
  --quarantine DIR        a Maildir (DIR/new, DIR/tmp and DIR/cur are made when
                          missing): every message replaced by a notice is first
                          written there, whole and as received (mode 0600,
                          written to tmp/ and renamed into new/), and the
                          notice names the file. When that write fails the
                          message is not replaced but deferred (it stays on the
                          server).
  --trace-level N         log the plug-in's trace lines up to level N: 0 none,
                          300 errors (default), 400 task and session lifecycle,
                          500 every chunk
  --plugin PATH           the plug-in library (default: the one next to the
                          program)
  --verbose               demo only: also log what the proxy does
  --help                  this text

An infected message is replaced by a short plain-text notice that keeps the
original's From, To, Date, Subject and Message-ID headers, except a field in
which the scanner finds the signature again (such as a Subject carrying the
test string). The virus check comes first, spam tagging after it.

Logs go to standard error, one line each with a timestamp. They never show
message text, chunk contents or passwords.
)";
}

}  // namespace app
