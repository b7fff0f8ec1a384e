#include "app/control_protocol.h"

#include <algorithm>

#include "app/logger.h"

namespace app {
namespace {

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kError = "error: ";

// Rows of cells as columns two blanks apart, each line indented by two.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const std::vector<std::string>& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string text;
  for (const std::vector<std::string>& row : rows) {
    std::string line = " ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      if (i + 1 < row.size()) {
        line.append(widths[i] - row[i].size() + 1, ' ');
      }
    }
    text += line + "\n";
  }
  return text;
}

std::string Cell(const std::string& value) { return value.empty() ? "-" : ShowControlBytes(value); }

std::string Age(std::chrono::seconds age) {
  const int64_t seconds = age.count();
  if (seconds < 60) {
    return std::to_string(seconds) + "s";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  }
  return std::to_string(seconds / 3600) + "h" + std::to_string(seconds % 3600 / 60) + "m";
}

}  // namespace

ControlParse ParseControlRequest(std::string_view received, ControlCommand* command) {
  const size_t end = received.find('\n');
  if (end == std::string_view::npos || end >= kMaxControlRequest) {
    return received.size() >= kMaxControlRequest ? ControlParse::kTooLong
                                                 : ControlParse::kIncomplete;
  }
  std::string_view line = received.substr(0, end);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line == "status") {
    *command = ControlCommand::kStatus;
  } else if (line == "reload") {
    *command = ControlCommand::kReload;
  } else {
    return ControlParse::kUnknown;
  }
  return ControlParse::kComplete;
}

std::string ControlRequestLine(ControlCommand command) {
  return command == ControlCommand::kReload ? "reload\n" : "status\n";
}

std::string ControlOk(const std::string& text) {
  std::string answer(kOk);
  answer += text;
  if (!text.empty() && text.back() != '\n') {
    answer += '\n';
  }
  return answer;
}

std::string ControlError(const std::string& reason) {
  return std::string(kError) + ShowControlBytes(reason) + "\n";
}

bool ParseControlAnswer(const std::string& answer, std::string* text) {
  if (answer.rfind(kOk, 0) == 0) {
    *text = answer.substr(kOk.size());
    return true;
  }
  if (answer.rfind(kError, 0) == 0) {
    *text = answer.substr(kError.size());
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
      text->pop_back();
    }
    return false;
  }
  *text = answer.empty() ? "the connection was closed without an answer"
                         : "an answer that is not pop3guard's";
  return false;
}

std::string RenderControlStatus(const ControlStatus& status) {
  std::vector<std::vector<std::string>> routes = {{"ROUTE", "LISTEN", "UPSTREAM", "STATE"}};
  for (const ControlRoute& route : status.routes) {
    routes.push_back(
        {Cell(route.name), Cell(route.listen), Cell(route.upstream), route.up ? "up" : "down"});
  }
  const size_t count = status.sessions.size();
  std::string text = "routes: " + std::to_string(status.routes.size()) + "\n" + Table(routes) +
                     "sessions: " + std::to_string(count) + "\n";
  if (count == 0) {
    return text;
  }
  std::vector<std::vector<std::string>> sessions = {
      {"ID", "ROUTE", "CLIENT", "USER", "STATE", "TO-CLIENT", "TO-SERVER", "AGE"}};
  for (const ControlSession& session : status.sessions) {
    sessions.push_back({std::to_string(session.id), Cell(session.route), Cell(session.client),
                        Cell(session.user), Cell(session.state),
                        std::to_string(session.bytesToClient),
                        std::to_string(session.bytesToServer), Age(session.age)});
  }
  return text + Table(sessions);
}

}  // namespace app
