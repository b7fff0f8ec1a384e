#include "checker/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "framework/md5.h"

namespace checker {

namespace {

constexpr size_t kWriteBlock = 64 * 1024;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// What the plain form leaves out after the message's last line.
constexpr std::string_view kLastLineBreak = "\r\n";
// A folder anyone but its owner may write to is no quarantine of ours.
constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;
constexpr const char* kUnknown = "unknown";

std::string Errno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with a folder whose lstat or fstat gave `info`, or "".
std::string WhatIsWrong(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) {
    return "is a symlink";
  }
  if (!S_ISDIR(info.st_mode)) {
    return "is no folder";
  }
  if (info.st_uid != ::geteuid()) {
    return "is owned by uid " + std::to_string(info.st_uid) + ", not by pop3guard's uid " +
           std::to_string(::geteuid());
  }
  if ((info.st_mode & kForeignWrite) != 0) {
    return "has mode " + Octal(info.st_mode) + ": writable by group or others";
  }
  return "";
}

// Opens the folder `name` relative to `at` (AT_FDCWD for a path), making
// it first when it is missing, and checks it is ours. `shown` names it in
// *error.
bool OpenOwnFolder(int at, const std::string& name, const std::string& shown,
                   framework::ScopedFd* out, std::string* error) {
  const std::string what = "quarantine folder " + shown;
  if (::mkdirat(at, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    *error = Errno(what, errno);
    return false;
  }
  // Judged before opening, so that a symlink or a file is named as such.
  struct stat info {};
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = Errno(what, errno);
    return false;
  }
  std::string wrong = WhatIsWrong(info);
  if (!wrong.empty()) {
    *error = what + " " + wrong;
    return false;
  }
  out->Reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out->open()) {
    *error = Errno(what, errno);
    return false;
  }
  // Judged again on what was opened: the name may have changed hands
  // between the two looks.
  struct stat opened {};
  if (::fstat(out->get(), &opened) != 0) {
    *error = Errno(what, errno);
    return false;
  }
  wrong = opened.st_dev != info.st_dev || opened.st_ino != info.st_ino
              ? std::string("was replaced while it was opened")
              : WhatIsWrong(opened);
  if (!wrong.empty()) {
    out->Close();
    *error = what + " " + wrong;
    return false;
  }
  return true;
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

// A value for the record line: printable ASCII without the separators
// ('=' and ';'), at most kMaxValueBytes, "unknown" when empty. A server's
// UIDL or a client's user name is anyone's text.
std::string Clean(std::string_view value) {
  if (value.empty()) {
    return kUnknown;
  }
  std::string out;
  for (const char c : value.substr(0, Quarantine::kMaxValueBytes)) {
    const bool printable = c >= 0x20 && c <= 0x7e && c != ';' && c != '=';
    out += printable ? c : '?';
  }
  if (value.size() > Quarantine::kMaxValueBytes) {
    out += "...";
  }
  return out;
}

std::string UtcTime(std::time_t time) {
  struct tm parts {};
  char text[32] = {};
  if (::gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return kUnknown;
  }
  return text;
}

// The digest a kept name is made of starts with who the message is for:
// the same message kept for two users is two records.
framework::Md5 StartDigest(const std::string& route, const std::string& user) {
  framework::Md5 digest;
  const std::string who = Clean(route) + '\0' + Clean(user) + '\0';
  digest.Update(who.data(), who.size());
  return digest;
}

}  // namespace

std::string QuarantineVerdict(bool infected, const std::string& finding) {
  const std::string verdict = infected ? "infected" : "not checked";
  return finding.empty() ? verdict : verdict + " (" + finding + ")";
}

Quarantine::Quarantine(std::string dir) : dir_(std::move(dir)) {}

bool Quarantine::Prepare(std::string* error) {
  if (dir_.empty()) {
    *error = "no quarantine folder";
    return false;
  }
  if (!OpenOwnFolder(AT_FDCWD, dir_, dir_, &dirFd_, error) ||
      !OpenOwnFolder(dirFd_.get(), "tmp", dir_ + "/tmp", &tmpFd_, error) ||
      !OpenOwnFolder(dirFd_.get(), "new", dir_ + "/new", &newFd_, error) ||
      !OpenOwnFolder(dirFd_.get(), "cur", dir_ + "/cur", &curFd_, error)) {
    CloseAll();
    return false;
  }
  // Folders made just now are to outlast a crash.
  if (::fsync(dirFd_.get()) != 0) {
    *error = Errno("quarantine folder " + dir_ + ": fsync", errno);
    CloseAll();
    return false;
  }
  return true;
}

void Quarantine::CloseAll() {
  // A quarantine refused in part is not used at all: Store checks newFd_.
  newFd_.Close();
  tmpFd_.Close();
  curFd_.Close();
  dirFd_.Close();
}

std::string Quarantine::RecordLine(const QuarantineRecord& record) {
  return std::string(kRecordField) + ": route=" + Clean(record.route) +
         "; user=" + Clean(record.user) + "; uidl=" + Clean(record.uidl) +
         "; verdict=" + Clean(record.verdict) + "; time=" + UtcTime(record.time) + "\r\n";
}

std::string Quarantine::KeptName(const std::string& route, const std::string& user,
                                 std::string_view message) {
  framework::Md5 digest = StartDigest(route, user);
  digest.Update(message.data(), message.size());
  return framework::Md5::Hex(digest.Finish());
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

std::string Quarantine::FindInCur(const std::string& name) const {
  struct stat info {};
  if (::fstatat(curFd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return dir_ + "/cur/" + name;
  }
  // A reader that saw the copy moved it to cur/ with its flags after ':'.
  framework::ScopedFd listing(::openat(curFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.open()) {
    return "";
  }
  DIR* const folder = ::fdopendir(listing.get());
  if (folder == nullptr) {
    return "";
  }
  listing.Release();  // the folder owns it from here
  std::string found;
  const std::string prefix = name + ":";
  while (const dirent* entry = ::readdir(folder)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      found = dir_ + "/cur/" + entry->d_name;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

bool Quarantine::Store(const BlockReader& read, const QuarantineRecord& record, std::string* path,
                       std::string* error) {
  if (!newFd_.open()) {
    *error = "the quarantine folder " + dir_ + " was not opened";
    return false;
  }
  const std::string name = UniqueName();
  const std::string tmp = dir_ + "/tmp/" + name;
  framework::ScopedFd file(::openat(
      tmpFd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!file.open()) {
    *error = Errno("quarantine file " + tmp, errno);
    return false;
  }
  std::string failure;
  if (::fchmod(file.get(), kFileMode) != 0) {
    failure = Errno("quarantine file " + tmp + ": chmod", errno);
  }
  const std::string line = RecordLine(record);
  if (failure.empty() && !WriteAll(file.get(), line.data(), line.size())) {
    failure = Errno("quarantine file " + tmp + ": write", errno);
  }
  framework::Md5 digest = StartDigest(record.route, record.user);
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
    digest.Update(block.get(), static_cast<size_t>(n));
    if (!WriteAll(file.get(), block.get(), static_cast<size_t>(n))) {
      failure = Errno("quarantine file " + tmp + ": write", errno);
    }
  }
  if (failure.empty() && !WriteAll(file.get(), kLastLineBreak.data(), kLastLineBreak.size())) {
    failure = Errno("quarantine file " + tmp + ": write", errno);
  }
  if (failure.empty() && ::fsync(file.get()) != 0) {
    failure = Errno("quarantine file " + tmp + ": fsync", errno);
  }
  if (::close(file.Release()) != 0 && failure.empty()) {
    failure = Errno("quarantine file " + tmp + ": close", errno);
  }
  const std::string kept = framework::Md5::Hex(digest.Finish());
  std::string keptPath;
  if (failure.empty()) {
    keptPath = FindInCur(kept);
  }
  // A link, not a rename: it never replaces a copy another check of the
  // same message put there first.
  if (failure.empty() && keptPath.empty()) {
    if (::linkat(tmpFd_.get(), name.c_str(), newFd_.get(), kept.c_str(), 0) == 0) {
      keptPath = dir_ + "/new/" + kept;
      if (::fsync(newFd_.get()) != 0) {
        failure = Errno("quarantine folder " + dir_ + "/new: fsync", errno);
        ::unlinkat(newFd_.get(), kept.c_str(), 0);
      }
    } else if (errno == EEXIST) {
      keptPath = dir_ + "/new/" + kept;
    } else {
      failure = Errno("quarantine file " + dir_ + "/new/" + kept, errno);
    }
  }
  ::unlinkat(tmpFd_.get(), name.c_str(), 0);
  if (!failure.empty()) {
    *error = std::move(failure);
    return false;
  }
  *path = std::move(keptPath);
  return true;
}

}  // namespace checker
