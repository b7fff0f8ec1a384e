/*
 * Lifts the process's soft RLIMIT_NOFILE to its hard limit and puts the outcome into words for the
 * log.
 */
#include "app/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace app {

namespace {

std::string Text(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

std::string RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("cannot read the open-file limit: ") + std::strerror(errno);
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return {};
  }
  // Kept because the next line overwrites the old value, which both messages below still have to
  // name.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "open-file limit stays at " + Text(before) + ": " + std::strerror(errno);
  }
  return "open-file limit raised from " + Text(before) + " to " + Text(limit.rlim_max);
}

}  // namespace app
