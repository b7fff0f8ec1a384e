// `pop3guard serve` (and intercept) and `pop3guard check-config`: the
// settings read (from the command line, or a configuration file with the
// command line over it), the guard started, the metrics endpoint, readiness and reloads told
// to the service manager, and the signals:
//   SIGHUP           with --config: the file is read again and put in place
//                    (Guard::Reload); a file with errors is refused with its
//                    errors logged, and the old settings stay. Without
//                    --config: logged, nothing else.
//   SIGINT, SIGTERM  stop (see Guard::Stop); a second one exits at once.
#pragma once

#include <ostream>

#include "app/command_line.h"

namespace app {

// Exit status of serve (as --help tells it).
inline constexpr int kExitClean = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitBadSettings = 2;
inline constexpr int kExitCutOff = 3;
inline constexpr int kExitSecondSignal = 4;

// The user the shipped unit (packaging/pop3guard.service, User=) runs
// serve as; a test keeps the two the same.
inline constexpr char kServiceUser[] = "pop3guard";

// Runs serve or intercept until a signal stops it; answers the exit status.
// REQUIRES: called from the main thread before any other thread runs (it
// blocks the signals it waits for; every later thread inherits the mask).
int RunServe(const Options& options);

// Checks the file of `options.configFile` as serve would read it, without
// starting anything: its syntax, every value, and what it names prepared
// as serve prepares it (PrepareSettings: TLS certificates and keys loaded,
// the quarantine's folders made). Names are not resolved and nothing is
// connected to. With options.checkAsUser (root only) all of it runs in a
// child process with that user's ids. Writes "configuration OK" and the
// routes to `out`, or each error to `err`, every configured string with
// its control bytes shown (ShowControlBytes); answers 0 or 1.
int RunCheckConfig(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace app
