#include "app/user_switch.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/logger.h"

namespace app {

bool LookUpUser(const std::string& name, UserIds* out, std::string* error) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      *error = "cannot look up the user '" + ShowControlBytes(name) + "': " + std::strerror(rc);
      return false;
    }
    if (found == nullptr) {
      *error = "no user '" + ShowControlBytes(name) + "'";
      return false;
    }
    out->name = name;
    out->uid = entry.pw_uid;
    out->gid = entry.pw_gid;
    return true;
  }
}

bool TakeOnUser(const UserIds& user, std::string* error) {
  const std::string shown = ShowControlBytes(user.name);
  auto failed = [&](const char* step) {
    *error = "cannot take on the ids of '" + shown + "': " + step + ": " + std::strerror(errno);
    return false;
  };
  // Groups first: once the user id is given up, they cannot be changed.
  if (initgroups(user.name.c_str(), user.gid) != 0) {
    return failed("initgroups");
  }
  if (setgid(user.gid) != 0) {
    return failed("setgid");
  }
  if (setuid(user.uid) != 0) {
    return failed("setuid");
  }
  if (getuid() != user.uid || geteuid() != user.uid || getgid() != user.gid ||
      getegid() != user.gid) {
    *error = "cannot take on the ids of '" + shown + "': they did not stick (uid " +
             std::to_string(getuid()) + ", euid " + std::to_string(geteuid()) + ")";
    return false;
  }
  if (user.uid != 0 && setuid(0) == 0) {
    *error = "cannot take on the ids of '" + shown + "': root could be had back";
    return false;
  }
  return true;
}

}  // namespace app
