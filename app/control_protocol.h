// The control socket's line protocol, pop3guard's own: the client sends one
// request line ("status" or "reload", ended by LF or CR LF, at most
// kMaxControlRequest bytes), pop3guard answers and closes. An answer's
// first line is "ok" or "error: REASON"; what follows "ok" is for people
// (pop3guard status prints it as it comes).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr size_t kMaxControlRequest = 64;

enum class ControlCommand { kStatus, kReload };

enum class ControlParse {
  kIncomplete,  // no line end yet, and room for one
  kComplete,    // *command set
  kTooLong,     // no line end within kMaxControlRequest bytes
  kUnknown,     // a line, but no command of ours
};

// Looks at the bytes received so far.
ControlParse ParseControlRequest(std::string_view received, ControlCommand* command);
// The request line of `command`, with its LF.
std::string ControlRequestLine(ControlCommand command);

// The answers.
std::string ControlOk(const std::string& text);
std::string ControlError(const std::string& reason);
// Splits an answer: true for "ok" (*text the rest), false for an error
// (*text its reason) or anything else (*text says so).
bool ParseControlAnswer(const std::string& answer, std::string* text);

// What pop3guard status lists.
struct ControlRoute {
  std::string name;
  std::string listen;    // HOST:PORT as configured, and the port bound
  std::string upstream;  // HOST:PORT, or how intercepted connections go
  bool up = true;        // its upstream could be reached when last tried
};

struct ControlSession {
  uint64_t id = 0;
  std::string route;
  std::string client;  // ADDR:PORT
  std::string user;    // the last USER name, "" before one
  std::string state;   // greeting, idle, receiving, checking, delivering
  uint64_t bytesToClient = 0;
  uint64_t bytesToServer = 0;
  std::chrono::seconds age{0};
};

struct ControlStatus {
  std::vector<ControlRoute> routes;
  std::vector<ControlSession> sessions;  // by id
};

// Two tables, one for the routes and one for the sessions, columns
// aligned; every string with its control bytes shown, a blank one as "-".
std::string RenderControlStatus(const ControlStatus& status);

}  // namespace app
