#include "net/accept_backoff.h"

#include <cerrno>
#include <cstring>

namespace net {

bool AcceptBackoff::IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AcceptBackoff::Failed(int error, const std::string& what, std::string* line) {
  line->clear();
  if (!IsShortage(error)) {
    return false;
  }
  if (failures_++ == 0) {
    *line = what + ": cannot accept a connection: " + std::strerror(error) +
            "; trying again every " + std::to_string(pause_.count()) +
            " ms (the connection waits in the backlog)";
  }
  return true;
}

void AcceptBackoff::Accepted(const std::string& what, std::string* line) {
  line->clear();
  if (failures_ != 0) {
    *line = what + ": accepting again after " + std::to_string(failures_) + " failed attempts";
    failures_ = 0;
  }
}

}  // namespace net
