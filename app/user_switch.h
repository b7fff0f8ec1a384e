// Giving up root for a system user's ids, for good: serve --user (after
// its listening sockets are bound) and check-config --as-user (in the
// child that makes the checks) both go through here, so that both take on
// the same ids the same way.
#pragma once

#include <sys/types.h>

#include <string>

namespace app {

struct UserIds {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the user's primary group
};

// Looks `name` up in the user database. False with a one-line reason: "no
// user 'NAME'" (its control bytes shown), or why the lookup failed.
bool LookUpUser(const std::string& name, UserIds* out, std::string* error);

// Takes on `user`'s supplementary groups (initgroups), its group and its
// user id, real, effective and saved, then checks that they stuck and, for
// a user other than root, that root cannot be had back (setuid(0) fails).
// False with a one-line reason. REQUIRES: running as root; called before
// other threads start or while none of them changes its ids (glibc applies
// the change to every thread).
bool TakeOnUser(const UserIds& user, std::string* error);

}  // namespace app
