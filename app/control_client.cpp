#include "app/control_client.h"

#include <string>

#include "app/control_server.h"
#include "app/logger.h"

namespace app {

int RunControlCommand(const Options& options, std::ostream& out, std::ostream& err) {
  const std::string path = options.control.empty() ? DefaultControlPath() : options.control;
  const ControlCommand command =
      options.command == Command::kReload ? ControlCommand::kReload : ControlCommand::kStatus;
  std::string answer;
  std::string error;
  if (!SendControlRequest(path, command, kControlAnswerTimeout, &answer, &error)) {
    err << "pop3guard: " << ShowControlBytes(error) << "\n";
    return kExitControlUnreachable;
  }
  std::string text;
  if (!ParseControlAnswer(answer, &text)) {
    err << "pop3guard: " << text << "\n";
    return kExitControlRefused;
  }
  out << text;
  return kExitControlOk;
}

}  // namespace app
