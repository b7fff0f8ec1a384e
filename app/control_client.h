// `pop3guard status` and `pop3guard reload`: one request to the running
// pop3guard's control socket, its answer printed.
#pragma once

#include <chrono>
#include <ostream>

#include "app/command_line.h"

namespace app {

// Exit status of status and reload.
inline constexpr int kExitControlOk = 0;
inline constexpr int kExitControlRefused = 1;      // the answer was an error
inline constexpr int kExitControlUnreachable = 3;  // nothing answered

// How long the answer may take: a reload prepares every route and tries
// new upstream servers first.
inline constexpr std::chrono::seconds kControlAnswerTimeout{120};

// Sends options.command (kStatus or kReload) to options.control (empty:
// DefaultControlPath()); the answer's text to `out`, an error to `err`.
int RunControlCommand(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace app
