/*
 * Spawns a child process with its output on two pipes and drains each pipe on a thread of its own,
 * so that the child does not block on a full one. The readers append to shared buffers under
 * mutex_ and notify changed_ as standard error arrives or a stream ends; Wait and WaitForLine
 * sleep on that condition. Wait takes the end of both streams as its cue to collect the exit
 * status, then remembers it for later calls. The process id and exit state are used without the
 * mutex, so Signal, Wait and destruction belong on one thread.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace app_test {

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the readers would never see end-of-file. After a
  // failed spawn these were the last writers, so both readers finish at once.
  close(out[1]);
  close(err[1]);
  stdoutReader_ = std::thread(&ProgramRun::Reader, this, out[0], false);
  stderrReader_ = std::thread(&ProgramRun::Reader, this, err[0], true);
}

ProgramRun::~ProgramRun() {
  // Wait also answers -1 for a child that died of a signal, so reaped_ tells that from one still
  // running. A reaped pid must not be signalled: the system may have given it to another process.
  if (pid_ > 0 && Wait(std::chrono::milliseconds(0)) == -1 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (stdoutReader_.joinable()) {
    stdoutReader_.join();
  }
  if (stderrReader_.joinable()) {
    stderrReader_.join();
  }
}

void ProgramRun::Reader(int fd, bool isStderr) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Taken after the blocking read, so a silent child does not keep the other methods from the
    // buffers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (got <= 0) {
      if (isStderr) {
        if (!stderrPartial_.empty()) {
          stderrLines_.push_back(stderrPartial_);
          stderrPartial_.clear();
        }
        stderrClosed_ = true;
      } else {
        stdoutClosed_ = true;
      }
      changed_.notify_all();
      break;
    }
    if (!isStderr) {
      stdout_.append(buffer, static_cast<size_t>(got));
      continue;
    }
    stderrPartial_.append(buffer, static_cast<size_t>(got));
    // One read can hold several lines or part of one: "a\nb\nc" yields "a" and "b", and "c" waits
    // for more bytes or the end of the stream.
    for (size_t lf; (lf = stderrPartial_.find('\n')) != std::string::npos;) {
      stderrLines_.push_back(stderrPartial_.substr(0, lf));
      stderrPartial_.erase(0, lf + 1);
    }
    changed_.notify_all();
  }
  close(fd);
}

void ProgramRun::Signal(int signal) {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, signal);
  }
}

int ProgramRun::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return -1;
  }
  if (reaped_) {
    return exitCode_;
  }
  // The child's standard output and error close when it ends (or hands
  // them on); once both are closed, everything it wrote has been read.
  bool closed = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closed = changed_.wait_for(lock, timeout, [this] { return stderrClosed_ && stdoutClosed_; });
  }
  int status = 0;
  // While a stream is still open, WNOHANG makes this a poll: waitpid gives 0 for a running child,
  // which becomes -1 below.
  const pid_t done = waitpid(pid_, &status, closed ? 0 : WNOHANG);
  if (done != pid_) {
    return -1;
  }
  reaped_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitCode_;
}

std::string ProgramRun::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string found;
  // The predicate runs before the first sleep, so a line that arrived earlier is found at once,
  // and asking again for the same text gives the same first match.
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : stderrLines_) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return stderrClosed_;
  });
  return found;
}

std::vector<std::string> ProgramRun::StderrLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderrLines_;
}

std::string ProgramRun::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

}  // namespace app_test
