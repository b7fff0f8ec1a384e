#include "checker/scanner_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "checker/notice.h"

extern char** environ;

namespace checker {

namespace {

// Poll period while the scanner's exit cannot be watched through a pidfd.
constexpr int kExitPollMs = 20;

// A file descriptor closed when the holder goes.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Blocks SIGPIPE in the calling thread while a scanner's input is written,
// and swallows a SIGPIPE that a write to a closed pipe raised meanwhile, so
// that a scanner which exits early costs a write error, not the process.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous_);
  }
  ~ScopedSigpipeBlock() {
    if (!wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t previous_{};
  bool wasPending_ = false;
};

// posix_spawn attributes and file actions, destroyed with the holder.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from `input`, stdout and stderr to `output`, nothing else open;
  // own process group, empty signal mask, default dispositions.
  int Prepare(int input, int output) {
    int rc = posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// True once the child has exited (left as a zombie, not reaped).
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what the scanner wrote, keeping at most kMaxCapturedOutput bytes.
// Answers false at the end of the output or on an error.
bool DrainOutput(int fd, std::string* captured) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      const size_t room = ScannerProcess::kMaxCapturedOutput - captured->size();
      captured->append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// The first line holding "FOUND" (how scanners name a finding), else the
// first non-empty line.
std::string DetailLine(const std::string& output) {
  std::string first;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = CleanDetail(std::string_view(output).substr(start, end - start));
    if (line.find("FOUND") != std::string::npos) return line;
    if (first.empty()) first = line;
    start = end + 1;
  }
  return first;
}

}  // namespace

ScanOutcome ScannerProcess::Run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout, const BlockReader& read) {
  ScanOutcome outcome;
  if (argv.empty()) {
    outcome.detail = "no scanner command";
    return outcome;
  }
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    outcome.detail = std::string("scanner input pipe: ") + std::strerror(errno);
    return outcome;
  }
  ScopedFd inRead(inPipe[0]);
  ScopedFd inWrite(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    outcome.detail = std::string("scanner output pipe: ") + std::strerror(errno);
    return outcome;
  }
  ScopedFd outRead(outPipe[0]);
  ScopedFd outWrite(outPipe[1]);

  SpawnSetup setup;
  int rc = setup.Prepare(inRead.get(), outWrite.get());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) {
    rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  }
  if (rc != 0) {
    outcome.detail =
        "scanner could not be started: " + CleanDetail(argv[0], 100) + ": " + std::strerror(rc);
    return outcome;
  }
  inRead.Close();
  outWrite.Close();
  SetNonBlocking(inWrite.get());
  SetNonBlocking(outRead.get());
  ScopedFd pidfd(OpenPidfd(pid));

  ScopedSigpipeBlock sigpipeBlock;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_ptr<char[]> block(new char[kBlockSize]);
  size_t blockLength = 0;
  size_t blockOffset = 0;
  bool inputEnded = false;     // the reader has delivered everything
  bool inputComplete = false;  // ... and all of it went into the pipe
  bool inputFailed = false;
  bool exited = false;
  std::string captured;

  while (!exited) {
    // Refill the pending block from the message.
    if (inWrite.open() && blockOffset == blockLength && !inputEnded) {
      const int64_t n = read(block.get(), kBlockSize);
      if (n < 0) {
        inputFailed = true;
        break;
      }
      blockOffset = 0;
      blockLength = static_cast<size_t>(n);
      if (n == 0) inputEnded = true;
    }
    if (inWrite.open() && inputEnded && blockOffset == blockLength) {
      inputComplete = true;
      inWrite.Close();  // end of the scanner's input
    }

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      outcome.timedOut = true;
      break;
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int waitMs = static_cast<int>(std::min<int64_t>(remaining, 60 * 1000));
    if (!pidfd.open()) waitMs = std::min(waitMs, kExitPollMs);

    pollfd fds[3];
    nfds_t count = 0;
    int writeIndex = -1;
    int readIndex = -1;
    int exitIndex = -1;
    if (inWrite.open()) {
      writeIndex = static_cast<int>(count);
      fds[count++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead.open()) {
      readIndex = static_cast<int>(count);
      fds[count++] = {outRead.get(), POLLIN, 0};
    }
    if (pidfd.open()) {
      exitIndex = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) {
      outcome.detail = std::string("waiting for the scanner: ") + std::strerror(errno);
      inputFailed = true;
      break;
    }
    if (ready > 0 && readIndex >= 0 && fds[readIndex].revents != 0) {
      if (!DrainOutput(outRead.get(), &captured)) outRead.Close();
    }
    if (ready > 0 && writeIndex >= 0 && fds[writeIndex].revents != 0) {
      if ((fds[writeIndex].revents & (POLLERR | POLLHUP)) != 0) {
        inWrite.Close();  // the scanner closed its input
      } else {
        const ssize_t n =
            ::write(inWrite.get(), block.get() + blockOffset, blockLength - blockOffset);
        if (n > 0) {
          blockOffset += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          inWrite.Close();  // EPIPE: the scanner stopped reading
        }
      }
    }
    if (exitIndex >= 0) {
      exited = ready > 0 && fds[exitIndex].revents != 0;
    } else {
      exited = HasExited(pid);
    }
  }

  // Whatever happened, nothing of the scanner's group outlives this call:
  // stray children are killed too (the zombie keeps the group id reserved).
  ::kill(-pid, SIGKILL);
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (outRead.open()) DrainOutput(outRead.get(), &captured);

  const std::string line = DetailLine(captured);
  if (outcome.timedOut) {
    outcome.detail = "scanner timed out after " + std::to_string(timeout.count()) + " ms";
    return outcome;
  }
  if (inputFailed) {
    if (outcome.detail.empty()) outcome.detail = "the message could not be read";
    return outcome;
  }
  if (reaped != pid) {
    // Reaped elsewhere (SIGCHLD ignored, or a reaper thread): no verdict.
    outcome.detail = "the scanner's exit status was lost";
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    outcome.detail = "scanner was killed by signal " + std::to_string(WTERMSIG(status));
    return outcome;
  }
  if (!WIFEXITED(status)) {
    outcome.detail = "scanner ended abnormally";
    return outcome;
  }
  outcome.exitCode = WEXITSTATUS(status);
  switch (outcome.exitCode) {
    case 0:
      if (!inputComplete) {
        // It cannot have examined what it did not read.
        outcome.detail = "scanner reported clean without reading the whole message";
        return outcome;
      }
      outcome.verdict = CheckVerdict::kClean;
      outcome.detail = line;
      return outcome;
    case 1:
      outcome.verdict = CheckVerdict::kInfected;
      outcome.detail = line.empty() ? "scanner reported an infection" : line;
      return outcome;
    default:
      outcome.detail = "scanner exited with code " + std::to_string(outcome.exitCode);
      if (!line.empty()) outcome.detail += ": " + line;
      return outcome;
  }
}

}  // namespace checker
