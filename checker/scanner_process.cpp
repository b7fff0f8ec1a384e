#include "checker/scanner_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "checker/notice.h"
#include "checker/scanner_exit.h"
#include "framework/scoped_fd.h"

extern char** environ;

namespace checker {

namespace {

// Poll period while the scanner's exit cannot be watched through a pidfd.
constexpr int kExitPollMs = 20;

// The scanners running now, by process (and group) id, each with the flag
// its Run watches: EndAll sets it and kills the group. An entry is added
// once the scanner started and removed before the group is reaped, so the
// group id EndAll kills is never one the kernel gave to another process.
struct RunningScanners {
  std::mutex mutex;
  std::map<pid_t, std::atomic<bool>*> ended;
};

RunningScanners& Running() {
  static RunningScanners running;
  return running;
}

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
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    return false;
  }
}

// A started scanner: its process, the write end of its standard input, the
// read end of its output, and a pidfd that becomes readable at its exit
// (not open where the kernel has none). Owned by Run's frame.
struct Child {
  pid_t pid = -1;
  framework::ScopedFd input;
  framework::ScopedFd output;
  framework::ScopedFd exitWatch;
};

// The file to run for `name`, found as a shell finds a command: a name
// with a slash is taken as it is, another one is looked up in the folders of
// PATH. Empty when no folder holds an executable file of that name. Done
// before the fork, where the child may still allocate.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* const path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = folders.find(':', start);
    const std::string_view folder =
        folders.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string file = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    start = colon + 1;
  }
}

// Makes `fd` the child's descriptor `target`, open across the exec.
bool PlaceDescriptor(int fd, int target) {
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

// Closes every descriptor from `first` to `last`.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) {
    return;
  }
  if (::close_range(first, last, 0) == 0) {
    return;
  }
  rlimit limit{};
  const unsigned top =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < last ? limit.rlim_cur : 65536;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// The child between fork and exec; only async-signal-safe calls, since
// other threads of ours may have held locks at the fork. It never returns:
// on a failure the reason (an errno value) goes to `report` and the child
// exits 127.
[[noreturn]] void StartChild(pid_t parent, const char* file, char* const* args,
                             char* const* shellArgs, int input, int output, int report) {
  int failure = 0;
  // A process group of its own, so that the time-out's kill reaches what
  // the scanner started; and killed with us, whatever way we end, so that
  // no scanner outlives pop3guard. The death signal is tied to the thread
  // that forks: Run does not return before the scanner is reaped.
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    failure = errno;
  } else if (::getppid() != parent) {
    // We ended between the fork and the prctl: no signal will come.
    ::_exit(127);
  }
  if (failure == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) {
        ::sigaction(signal, &defaults, nullptr);  // fails harmlessly for the reserved ones
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!PlaceDescriptor(input, STDIN_FILENO) || !PlaceDescriptor(output, STDOUT_FILENO) ||
        !PlaceDescriptor(output, STDERR_FILENO)) {
      failure = errno;
    }
  }
  if (failure == 0) {
    // Nothing of ours but the report pipe, which closes on exec.
    const unsigned first = STDERR_FILENO + 1;
    const auto keep = static_cast<unsigned>(report);
    CloseRange(first, keep - 1);
    CloseRange(keep + 1, ~0U);
    ::execve(file, args, environ);
    failure = errno;
    if (failure == ENOEXEC) {
      // A script without a "#!" line runs under the shell, as a command
      // looked up on PATH always has.
      ::execve(shellArgs[0], shellArgs, environ);
      failure = errno;
    }
  }
  [[maybe_unused]] const ssize_t written = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Starts `argv` with its input and output on fresh pipes. Answers the
// reason when it could not be started.
std::string Spawn(const std::vector<std::string>& argv, Child* child) {
  const std::string file = FindProgram(argv[0]);
  if (file.empty()) {
    return "scanner could not be started: " + CleanDetail(argv[0], 100) + ": " +
           std::strerror(ENOENT);
  }
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int reportPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    return std::string("scanner input pipe: ") + std::strerror(errno);
  }
  framework::ScopedFd inRead(inPipe[0]);
  child->input.Reset(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return std::string("scanner output pipe: ") + std::strerror(errno);
  }
  child->output.Reset(outPipe[0]);
  framework::ScopedFd outWrite(outPipe[1]);
  // The child's reason when it cannot exec; closed by a successful exec.
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    return std::string("scanner start pipe: ") + std::strerror(errno);
  }
  framework::ScopedFd reportRead(reportPipe[0]);
  framework::ScopedFd reportWrite(reportPipe[1]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // Built here: the child may not allocate.
  std::vector<char*> shellArgs{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
  shellArgs.insert(shellArgs.end(), args.begin() + 1, args.end());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    StartChild(parent, file.c_str(), args.data(), shellArgs.data(), inRead.get(), outWrite.get(),
               reportWrite.get());
  }
  if (pid < 0) {
    return "scanner could not be started: " + CleanDetail(argv[0], 100) + ": " +
           std::strerror(errno);
  }
  reportWrite.Close();
  int failure = 0;
  ssize_t n = -1;
  do {
    n = ::read(reportRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "scanner could not be started: " + CleanDetail(argv[0], 100) + ": " +
           std::strerror(n == sizeof failure ? failure : EIO);
  }
  child->pid = pid;
  SetNonBlocking(child->input.get());
  SetNonBlocking(child->output.get());
  child->exitWatch.Reset(OpenPidfd(child->pid));
  return {};
}

// The block of the message on its way into the scanner's input.
class InputBlock {
 public:
  InputBlock() : data_(std::make_unique<char[]>(ScannerProcess::kBlockSize)) {}

  // Reads the next block once the last one is written. False when the
  // message cannot be read.
  bool Refill(const BlockReader& read) {
    if (ended_ || offset_ < length_) {
      return true;
    }
    const int64_t n = read(data_.get(), ScannerProcess::kBlockSize);
    if (n < 0) {
      return false;
    }
    offset_ = 0;
    length_ = static_cast<size_t>(n);
    ended_ = n == 0;
    return true;
  }
  // The whole message has been read and written.
  bool Done() const { return ended_ && offset_ == length_; }
  // Writes what it can of the block; false when the scanner stopped
  // reading (EPIPE and the like).
  bool WriteTo(int fd) {
    const ssize_t n = ::write(fd, data_.get() + offset_, length_ - offset_);
    if (n > 0) {
      offset_ += static_cast<size_t>(n);
      return true;
    }
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t length_ = 0;
  size_t offset_ = 0;
  bool ended_ = false;  // the reader has delivered everything
};

// Streams the message into the scanner and collects its output until it
// exits, the deadline passes or the message cannot be read. Answers
// whether the scanner exited.
bool Pump(Child& child, std::chrono::steady_clock::time_point deadline, const BlockReader& read,
          const std::atomic<bool>& ended, ScannerExit* exit) {
  InputBlock block;
  for (;;) {
    if (ended.load()) {
      return false;  // EndAll killed the group; Reap collects it
    }
    if (child.input.open() && !block.Refill(read)) {
      exit->inputFailed = true;
      return false;
    }
    if (child.input.open() && block.Done()) {
      exit->inputComplete = true;
      child.input.Close();  // end of the scanner's input
    }

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      exit->timedOut = true;
      return false;
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int waitMs = static_cast<int>(std::min<int64_t>(remaining, 60 * 1000));
    if (!child.exitWatch.open()) {
      waitMs = std::min(waitMs, kExitPollMs);
    }

    pollfd fds[3];
    nfds_t count = 0;
    pollfd* writable = nullptr;
    pollfd* readable = nullptr;
    pollfd* exited = nullptr;
    if (child.input.open()) {
      fds[count] = {child.input.get(), POLLOUT, 0};
      writable = &fds[count++];
    }
    if (child.output.open()) {
      fds[count] = {child.output.get(), POLLIN, 0};
      readable = &fds[count++];
    }
    if (child.exitWatch.open()) {
      fds[count] = {child.exitWatch.get(), POLLIN, 0};
      exited = &fds[count++];
    }
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) {
      exit->failure = std::string("waiting for the scanner: ") + std::strerror(errno);
      exit->inputFailed = true;
      return false;
    }
    if (ready <= 0) {
      if (exited == nullptr && HasExited(child.pid)) {
        return true;
      }
      continue;
    }
    if (readable != nullptr && readable->revents != 0 &&
        !DrainOutput(child.output.get(), &exit->output)) {
      child.output.Close();
    }
    if (writable != nullptr && writable->revents != 0) {
      if ((writable->revents & (POLLERR | POLLHUP)) != 0 || !block.WriteTo(child.input.get())) {
        child.input.Close();  // the scanner closed its input or stopped reading
      }
    }
    if (exited != nullptr ? exited->revents != 0 : HasExited(child.pid)) {
      return true;
    }
  }
}

// Kills whatever is left of the scanner's process group and collects the
// scanner's exit status. Nothing of the group outlives this call: stray
// children are killed too (the zombie keeps the group id reserved).
void Reap(Child& child, bool exited, ScannerExit* exit) {
  ::kill(-child.pid, SIGKILL);
  if (!exited) {
    ::kill(child.pid, SIGKILL);
  }
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child.pid, &exit->waitStatus, 0);
  } while (reaped < 0 && errno == EINTR);
  exit->reaped = reaped == child.pid;
  if (child.output.open()) {
    DrainOutput(child.output.get(), &exit->output);
  }
}

}  // namespace

ScanOutcome ScannerProcess::Run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout, const BlockReader& read) {
  ScanOutcome outcome;
  if (argv.empty()) {
    outcome.detail = "no scanner command";
    return outcome;
  }
  Child child;
  const std::string failure = Spawn(argv, &child);
  if (!failure.empty()) {
    outcome.detail = failure;
    return outcome;
  }
  std::atomic<bool> ended{false};
  RunningScanners& running = Running();
  {
    const std::lock_guard<std::mutex> lock(running.mutex);
    running.ended[child.pid] = &ended;
  }
  ScannerExit exit;
  {
    const ScopedSigpipeBlock sigpipeBlock;
    const bool exited = Pump(child, std::chrono::steady_clock::now() + timeout, read, ended, &exit);
    {
      const std::lock_guard<std::mutex> lock(running.mutex);
      running.ended.erase(child.pid);
    }
    Reap(child, exited, &exit);
  }
  if (ended.load()) {
    outcome.stopped = true;
    outcome.detail = "the scanner was killed: pop3guard is stopping";
    return outcome;
  }
  return VerdictOf(exit, timeout);
}

size_t ScannerProcess::EndAll() {
  RunningScanners& running = Running();
  const std::lock_guard<std::mutex> lock(running.mutex);
  for (const auto& [pid, ended] : running.ended) {
    ended->store(true);
    ::kill(-pid, SIGKILL);
  }
  return running.ended.size();
}

}  // namespace checker
