// The process's limit on open files. Each proxied session holds several
// descriptors (two sockets, temporary files, a scanner's pipes), so the
// usual soft limit of 1024 is reached by a few hundred sessions; a
// connection that cannot get a descriptor is refused or its message is
// replaced by the "could not be checked" notice.
#pragma once

#include <string>

namespace app {

// Raises the soft limit on open files to the hard limit. Answers a line for
// the log when the limit changed or could not be raised, and an empty
// string when it was already at the hard limit.
std::string RaiseDescriptorLimit();

}  // namespace app
