// `pop3guard demo`: the built-in mailbox, the proxy in front of it, one
// client session through the proxy, and a readable account of the outcome.
#pragma once

#include <ostream>
#include <string>

#include "app/command_line.h"

namespace app {

// Runs the demonstration and writes its account to `out`. Answers the exit
// code: 0 when every message came through as it should, 1 otherwise.
int RunDemo(const Options& options, std::ostream& out);

// How a received message (plain form) relates to the one the server sent.
struct Comparison {
  bool identical = false;         // byte for byte, after the two allowances
  bool mimeVersionAdded = false;  // a "MIME-Version: 1.0" line was added
  int keepAliveLines = 0;         // keep-alive header lines at the top
};
Comparison CompareMessages(const std::string& sent, const std::string& received);

}  // namespace app
