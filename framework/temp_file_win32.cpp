#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <new>
#include <string>

#include "framework/temp_file.h"

namespace framework {

namespace {

HANDLE NativeHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Call it straight after the failing call, since another API call may replace the thread's last
// error. A full disk maps to ERR_NO_MEMORY, just as exhausted memory does.
HostError FromLastError() {
  switch (::GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ERR_NO_MEMORY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return ERR_OUT_OF_RANGE;
    default:
      return ERR_UNEXPECTED;
  }
}

// Splits the offset into the two 32-bit halves Windows expects: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
// Keeps each request within a DWORD, so the casts below lose nothing; 2.5 GiB takes at least three
// calls.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

HostError TempFile::Create(const std::string& directory, std::unique_ptr<TempFile>* out) {
  if (out == nullptr) return ERR_BAD_POINTER;
  out->reset();
  std::string folder = directory;
  if (folder.empty()) {
    char path[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof(path), path);
    if (n == 0 || n > MAX_PATH) return ERR_NO_MEMORY;
    folder.assign(path, n);
  }
  char name[MAX_PATH + 1];
  // With 0 as the number, Windows picks an unused name and creates the file, so the open below has
  // to accept an existing one.
  if (::GetTempFileNameA(folder.c_str(), "p3i", 0, name) == 0) return ERR_NO_MEMORY;
  HANDLE file = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // No handle exists here to trigger delete-on-close, so the file just created must be removed by
  // name.
  if (file == INVALID_HANDLE_VALUE) {
    ::DeleteFileA(name);
    return ERR_NO_MEMORY;
  }
  // Sparse where the file system allows it, so that a write far past the end
  // does not fill the gap with zeros on disk; without it the file still works.
  DWORD returned = 0;
  ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  out->reset(new (std::nothrow) TempFile(reinterpret_cast<intptr_t>(file)));
  if (*out == nullptr) {
    ::CloseHandle(file);
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

// Failures are not noted here yet: the stream's owner tells only the
// failure's code.
bool TempFile::TakeFailure(std::string*, std::string*) { return false; }

std::string TempFile::FolderFor(const std::string& directory) {
  if (!directory.empty()) {
    return directory;
  }
  char path[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof(path), path);
  return n == 0 || n > MAX_PATH ? std::string("the temporary folder") : std::string(path, n);
}

TempFile::~TempFile() { ::CloseHandle(NativeHandle(native_)); }

HostError TempFile::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) {
  *got = 0;
  if (offset > kMaxOffset) return ERR_OUT_OF_RANGE;
  auto* bytes = static_cast<char*>(buffer);
  while (*got < size) {
    const size_t want = size - *got > kMaxTransfer ? kMaxTransfer : size - *got;
    OVERLAPPED overlapped = At(offset + *got);
    DWORD n = 0;
    if (::ReadFile(NativeHandle(native_), bytes + *got, static_cast<DWORD>(want), &n,
                   &overlapped) == FALSE) {
      // Reaching the end is a short read, not an error: the result is ERR_OK and *got holds what
      // was read.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return FromLastError();
    }
    if (n == 0) break;
    *got += n;
  }
  return ERR_OK;
}

HostError TempFile::WriteAt(uint64_t offset, const void* buffer, size_t size) {
  if (offset > kMaxOffset || size > kMaxOffset - offset) return ERR_OUT_OF_RANGE;
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const size_t want = size - done > kMaxTransfer ? kMaxTransfer : size - done;
    OVERLAPPED overlapped = At(offset + done);
    DWORD n = 0;
    if (::WriteFile(NativeHandle(native_), bytes + done, static_cast<DWORD>(want), &n,
                    &overlapped) == FALSE) {
      return FromLastError();
    }
    if (n == 0) return ERR_NO_MEMORY;
    done += n;
  }
  return ERR_OK;
}

HostError TempFile::Truncate(uint64_t size) {
  if (size > kMaxOffset) return ERR_OUT_OF_RANGE;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the current pointer, so the pointer has to move
  // first.
  if (::SetFilePointerEx(NativeHandle(native_), position, nullptr, FILE_BEGIN) == FALSE ||
      ::SetEndOfFile(NativeHandle(native_)) == FALSE) {
    return FromLastError();
  }
  return ERR_OK;
}

}  // namespace framework

#endif  // _WIN32
