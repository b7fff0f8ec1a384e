// What an accept loop does when the process or the system runs out of what
// a new connection needs (descriptors: EMFILE, ENFILE; kernel memory:
// ENOBUFS, ENOMEM). The connection then stays in the backlog and the
// listener stays readable, so polling it again at once would spin. The
// loop instead leaves the listener alone for a pause (other work, such as
// connections already open, goes on and may free what is missing) and
// logs one line per episode, not one per attempt.
//
// Not thread-safe: one accepting thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace net {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kDefaultPause{250};

  explicit AcceptBackoff(std::chrono::milliseconds pause = kDefaultPause) : pause_(pause) {}

  // Whether `error` (errno of a failed accept) is such a shortage.
  static bool IsShortage(int error);

  // After an accept failed with `error`: true for a shortage, when the
  // caller must not poll the listener for Pause(). *line gets the line to
  // log when this failure starts an episode (else it is cleared); `what`
  // names the listener in it ("metrics").
  bool Failed(int error, const std::string& what, std::string* line);
  // After an accept succeeded: *line gets the line that ends an episode,
  // when one was running (else it is cleared).
  void Accepted(const std::string& what, std::string* line);

  std::chrono::milliseconds Pause() const { return pause_; }
  bool InEpisode() const { return failures_ != 0; }

 private:
  const std::chrono::milliseconds pause_;
  uint64_t failures_ = 0;  // in the running episode
};

}  // namespace net
