#include "net/stop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace net {

bool StopEvent::Open(bool nonBlocking) {
  fd_.Reset(eventfd(0, EFD_CLOEXEC | (nonBlocking ? EFD_NONBLOCK : 0)));
  return fd_.open();
}

void StopEvent::Signal() const {
  if (fd_.open()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_.get(), &one, sizeof one);
  }
}

void StopEvent::Rearm() const {
  if (fd_.open()) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd_.get(), &count, sizeof count);
  }
}

}  // namespace net
