// The stop signal of a thread that polls its sockets: an eventfd polled
// beside them. Signal() makes it readable for good (nothing reads the count
// back), so every later poll and every other waiter on it wakes too.
#pragma once

#include "framework/scoped_fd.h"

namespace net {

class StopEvent {
 public:
  // Makes the eventfd (close-on-exec, and non-blocking with `nonBlocking`);
  // false with errno set when none can be made. The event owns it until
  // Close() or its end.
  bool Open(bool nonBlocking = false);
  // Wakes every poll on fd(); harmless before Open() and after Close().
  void Signal() const;
  // Takes a Signal() back once every waiter on it is gone, so that the
  // event can stop a later round of them (a proxy that accepts again).
  // REQUIRES: signalled since the last Rearm(), or a blocking event waits.
  void Rearm() const;
  void Close() { fd_.Close(); }

  // -1 while none is open (poll leaves a negative descriptor out).
  int fd() const { return fd_.get(); }
  bool open() const { return fd_.open(); }

 private:
  framework::ScopedFd fd_;
};

}  // namespace net
