/*
 * Closes a held descriptor at most once: Close and Release both leave fd_ at -1.
 */
#include "checker/scoped_fd.h"

#include <unistd.h>

#include <utility>

namespace checker {

void ScopedFd::Reset(int fd) {
  Close();
  fd_ = fd;
}

void ScopedFd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

int ScopedFd::Release() { return std::exchange(fd_, -1); }

}  // namespace checker
