/*
 * Copies a message block by block into a Maildir, so that a reader of new/ meets whole files.
 * Prepare makes the folders, which must exist before Store can open a file there. Store takes a
 * name from UniqueName, writes and flushes the file under tmp/, then renames it into new/. The
 * first failure is kept in a string that makes the later steps skip themselves, while the
 * descriptor is still closed and the tmp/ file removed. Concurrent Store calls share the atomic
 * counter behind the names.
 */
#include "checker/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace checker {

namespace {

constexpr size_t kWriteBlock = 64 * 1024;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// What the plain form leaves out after the message's last line.
constexpr std::string_view kLastLineBreak = "\r\n";

std::string Errno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool MakeFolder(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) {
    return true;
  }
  // Saved because the stat below may overwrite errno. A folder that already exists counts as
  // success and keeps its mode; anything else under that name is reported as ENOTDIR.
  const int saved = errno;
  struct stat info {};
  if (saved == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return true;
  }
  *error = Errno("quarantine folder " + path, saved == EEXIST ? ENOTDIR : saved);
  return false;
}

// The host name as Maildir names want it: '/' and ':' written as octal.
std::string MaildirHostName() {
  char host[256] = {};
  // The zeroed array and the byte held back keep the name NUL-terminated even when it is cut
  // short.
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    return "localhost";
  }
  std::string out;
  for (const char* p = host; *p != '\0'; ++p) {
    if (*p == '/') {
      out += "\\057";
    } else if (*p == ':') {
      out += "\\072";
    } else {
      out += *p;
    }
  }
  return out;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Quarantine::Quarantine(std::string dir) : dir_(std::move(dir)) {}

bool Quarantine::Prepare(std::string* error) const {
  if (dir_.empty()) {
    *error = "no quarantine folder";
    return false;
  }
  return MakeFolder(dir_, error) && MakeFolder(dir_ + "/tmp", error) &&
         MakeFolder(dir_ + "/new", error) && MakeFolder(dir_ + "/cur", error);
}

// The counter separates calls within one microsecond, the pid separates processes. At
// 1700000000.000250 seconds, pid 41 and a first call give "1700000000.M250P41Q1." plus the host;
// the microseconds are not padded.
std::string Quarantine::UniqueName() {
  static const std::string host = MaildirHostName();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  return std::to_string(seconds.count()) + ".M" + std::to_string(micros.count()) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++counter_) + "." + host;
}

bool Quarantine::Store(const BlockReader& read, std::string* path, std::string* error) {
  const std::string name = UniqueName();
  const std::string tmp = dir_ + "/tmp/" + name;
  const std::string final = dir_ + "/new/" + name;
  // O_EXCL turns a name clash into an error instead of writing over an existing file.
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    *error = Errno("quarantine file " + tmp, errno);
    return false;
  }
  std::string failure;
  // The umask may have removed bits from the mode given to open; this sets it exactly.
  if (::fchmod(fd, kFileMode) != 0) {
    failure = Errno("quarantine file " + tmp + ": chmod", errno);
  }
  std::unique_ptr<char[]> block(new char[kWriteBlock]);
  while (failure.empty()) {
    const int64_t n = read(block.get(), kWriteBlock);
    if (n < 0) {
      failure = "the message could not be read for the quarantine";
      break;
    }
    if (n == 0) {
      break;
    }
    if (!WriteAll(fd, block.get(), static_cast<size_t>(n))) {
      failure = Errno("quarantine file " + tmp + ": write", errno);
    }
  }
  if (failure.empty() && !WriteAll(fd, kLastLineBreak.data(), kLastLineBreak.size())) {
    failure = Errno("quarantine file " + tmp + ": write", errno);
  }
  // Flushed before the rename, so that a name in new/ does not get ahead of its data on disk.
  if (failure.empty() && ::fsync(fd) != 0) {
    failure = Errno("quarantine file " + tmp + ": fsync", errno);
  }
  // Closed on failure too, but an earlier reason is not replaced by a close error.
  if (::close(fd) != 0 && failure.empty()) {
    failure = Errno("quarantine file " + tmp + ": close", errno);
  }
  if (failure.empty() && ::rename(tmp.c_str(), final.c_str()) != 0) {
    failure = Errno("quarantine file " + final, errno);
  }
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    *error = std::move(failure);
    return false;
  }
  *path = final;
  return true;
}

}  // namespace checker
