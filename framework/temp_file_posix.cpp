#ifndef _WIN32

// 64-bit file offsets also where off_t is 32 bits by default (32-bit glibc),
// so that offsets past 2 GiB reach the file instead of wrapping.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "framework/temp_file.h"

namespace framework {

namespace {

// Running out of room is reported like running out of memory; other
// failures of the file system as unexpected.
HostError FromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
    case ENOMEM:
    case EDQUOT:
      return ERR_NO_MEMORY;
    case EINVAL:
    case EOVERFLOW:
      return ERR_OUT_OF_RANGE;
    default:
      return ERR_UNEXPECTED;
  }
}

// The latest failure on this thread (trivial types: nothing to destroy
// when a thread ends).
thread_local const char* t_failedOperation = nullptr;
thread_local int t_failedError = 0;

HostError Failed(const char* operation, int error) {
  t_failedOperation = operation;
  t_failedError = error;
  return FromErrno(error);
}

// off_t is signed, so a larger value would turn negative in the casts below.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
static_assert(sizeof(off_t) == sizeof(int64_t), "positional IO needs 64-bit file offsets");

}  // namespace

HostError TempFile::Create(const std::string& directory, std::unique_ptr<TempFile>* out) {
  if (out == nullptr) {
    return ERR_BAD_POINTER;
  }
  out->reset();
  std::string pattern = FolderFor(directory) + "/pop3io-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    Failed("make", errno);
    return ERR_NO_MEMORY;
  }
  unlink(name.data());
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  out->reset(new (std::nothrow) TempFile(fd));
  if (*out == nullptr) {
    close(fd);
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

std::string TempFile::FolderFor(const std::string& directory) {
  if (!directory.empty()) {
    return directory;
  }
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

bool TempFile::TakeFailure(std::string* operation, std::string* error) {
  if (t_failedOperation == nullptr) {
    return false;
  }
  *operation = t_failedOperation;
  *error = std::strerror(t_failedError);
  t_failedOperation = nullptr;
  return true;
}

TempFile::~TempFile() { close(static_cast<int>(native_)); }

HostError TempFile::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) {
  *got = 0;
  if (offset > kMaxOffset) {
    return ERR_OUT_OF_RANGE;
  }
  auto* bytes = static_cast<char*>(buffer);
  while (*got < size) {
    const ssize_t n = pread(static_cast<int>(native_), bytes + *got, size - *got,
                            static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Failed("read", errno);
    }
    if (n == 0) {
      break;
    }
    *got += static_cast<size_t>(n);
  }
  return ERR_OK;
}

HostError TempFile::WriteAt(uint64_t offset, const void* buffer, size_t size) {
  if (offset > kMaxOffset || size > kMaxOffset - offset) {
    return ERR_OUT_OF_RANGE;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(static_cast<int>(native_), bytes + done, size - done,
                             static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Failed("write", errno);
    }
    if (n == 0) {
      return Failed("write", ENOSPC);
    }
    done += static_cast<size_t>(n);
  }
  return ERR_OK;
}

HostError TempFile::Truncate(uint64_t size) {
  if (size > kMaxOffset) {
    return ERR_OUT_OF_RANGE;
  }
  while (ftruncate(static_cast<int>(native_), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      return Failed("extend", errno);
    }
  }
  return ERR_OK;
}

}  // namespace framework

#endif  // !_WIN32
