#include "app/intercept_options.h"

#include <algorithm>

#include "framework/decimal_text.h"

namespace app {
namespace {

bool ParsePorts(const std::string& value, std::vector<uint16_t>* out) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    uint16_t port = 0;
    if (!framework::ParsePort(
            value.substr(start, comma == std::string::npos ? comma : comma - start),
            framework::PortZero::kRefused, &port)) {
      return false;
    }
    ports.push_back(port);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  *out = std::move(ports);
  return true;
}

}  // namespace

bool IsInterceptOption(const std::string& option) {
  return option == "--ports" || option == "--unrecognised" || option == "--tls-ports";
}

bool ParseInterceptOption(const std::string& option, const std::string& value,
                          InterceptSettings* out, std::string* error) {
  if (option == "--ports") {
    if (!ParsePorts(value, &out->ports)) {
      *error =
          "--ports wants ports from 1 to 65535 separated by commas (110,2110), not '" + value + "'";
      return false;
    }
    return true;
  }
  if (option == "--unrecognised") {
    if (value == "close") {
      out->unrecognised = Unrecognised::kClose;
    } else if (value == "relay") {
      out->unrecognised = Unrecognised::kRelay;
    } else {
      *error = "--unrecognised wants close or relay, not '" + value + "'";
      return false;
    }
    return true;
  }
  if (option == "--tls-ports") {
    if (value == "refuse") {
      out->tlsPorts = net::TlsPortsPolicy::kRefuse;
    } else if (value == "relay") {
      out->tlsPorts = net::TlsPortsPolicy::kRelay;
    } else {
      *error = "--tls-ports wants relay or refuse, not '" + value + "'";
      return false;
    }
    return true;
  }
  *error = "unknown option '" + option + "'";
  return false;
}

std::string DescribePorts(const std::vector<uint16_t>& ports) {
  if (ports.empty()) {
    return "every port";
  }
  std::string text;
  for (uint16_t port : ports) {
    text += (text.empty() ? "" : ",") + std::to_string(port);
  }
  return text;
}

std::string InterceptUsage() {
  return R"(Intercept options (intercept only):
  --listen ADDR:PORT      where the firewall redirects connections to
                          (required), such as 0.0.0.0:1110, or [::]:1110 for
                          IPv4 and IPv6 at once
  --ports P,P,...         original destination ports served (default: every
                          port the firewall redirects); a connection to
                          another port is closed, with a log line
  --unrecognised close|relay
                          what becomes of a connection that is not POP3.
                          close (the default): POP3 servers speak first, so a
                          client that sends anything before the server has is
                          closed, and so is one whose server's first bytes are
                          not "+OK" or "-ERR" (the client, waiting for a
                          greeting, gets "-ERR"); nothing of either passes.
                          Otherwise the plug-in holds the session from its
                          first byte, as with serve, and ends it when the
                          server sends what the POP3 dialogue cannot place.
                          relay: pop3guard relays every connection byte for
                          byte until the plug-in's detection recognises POP3
                          (the greeting and USER with PASS, APOP, AUTH or
                          UIDL), and the plug-in holds it from that command
                          on; what passes before is the greeting and the
                          login. HTTP and other protocols, and whatever the
                          detection does not recognise, pass unchecked, byte
                          for byte (but for a client line that is STLS alone:
                          in both modes pop3guard answers it "-ERR" itself,
                          and CAPA listings lose STLS and PIPELINING). A
                          chunk the plug-in does not look at (its task not
                          running) ends the session with "-ERR".
  --tls-ports relay|refuse
                          connections to port 995, POP3 over implicit TLS,
                          which pop3guard cannot read unless the client
                          trusted a certificate of pop3guard's: refuse (the
                          default) closes them; relay passes them through
                          untouched, unread and unchecked
Toward the original destination, --upstream-starttls (with --ca-file or
--insecure-upstream) works as with serve; the server's certificate is then
checked against the destination's IP address, the only name pop3guard knows of
it. The bounds and the checker's options apply as with serve; in close mode the
server's first bytes are waited for --server-reply-timeout, and a relayed TLS
connection ends after --idle-timeout without traffic, counts toward
--max-sessions and is closed when pop3guard stops.

)";
}

}  // namespace app
