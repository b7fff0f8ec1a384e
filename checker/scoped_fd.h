// A file descriptor that is closed when its holder goes, unless released
// first. Copying is deleted: one holder owns one descriptor.
#pragma once

namespace checker {

class ScopedFd {
 public:
  ScopedFd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes the descriptor held so far and takes `fd`.
  void Reset(int fd);
  void Close();
  // Gives the descriptor up without closing it.
  int Release();

 private:
  int fd_ = -1;
};

}  // namespace checker
