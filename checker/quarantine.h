// A Maildir that keeps every message the checker replaced by a notice,
// whole and as received: each one written to tmp/ under a unique name
// (mode 0600), flushed, then renamed into new/.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "checker/message_scanner.h"

namespace checker {

class Quarantine {
 public:
  explicit Quarantine(std::string dir);
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Makes the folder and its tmp, new and cur folders (mode 0700) where
  // they are missing. False with one line in *error when it cannot.
  bool Prepare(std::string* error) const;

  // Writes the message `read` delivers, in plain form (no line break after
  // its last line): the file gets that last CR LF, so it holds the message
  // as the server sent it, unstuffed. True with the path of the file in
  // new/; false with one line in *error, and no file left behind. Safe
  // from any thread.
  bool Store(const BlockReader& read, std::string* path, std::string* error);

  const std::string& dir() const { return dir_; }

 private:
  std::string UniqueName();

  const std::string dir_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace checker
