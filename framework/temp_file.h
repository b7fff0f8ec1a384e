// An anonymous temporary file: created, then at once removed from its folder
// (or marked delete-on-close), so that it goes away with its handle whatever
// happens to the process. Positional reads and writes; no shared position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host_types.h"

namespace framework {

class TempFile {
 public:
  // A new empty file in `directory` (empty: $TMPDIR or /tmp, the user's
  // temporary folder on Windows). ERR_NO_MEMORY when none can be made.
  static HostError Create(const std::string& directory, std::unique_ptr<TempFile>* out);

  // Closes the file, which deletes it.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Reads up to `size` bytes at `offset`; *got receives how many (fewer only
  // at the end of the file).
  HostError ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got);
  // Writes all `size` bytes at `offset`, extending the file as needed.
  HostError WriteAt(uint64_t offset, const void* buffer, size_t size);
  // Sets the file's length; new bytes read as zero.
  HostError Truncate(uint64_t size);

  // The latest failure of the system on this thread in one of the calls
  // above: what was done ("make", "read", "write", "extend") and the
  // system's error text. False when none was noted since the last take.
  static bool TakeFailure(std::string* operation, std::string* error);
  // The folder Create(directory) makes its file in.
  static std::string FolderFor(const std::string& directory);

 private:
  explicit TempFile(intptr_t native) : native_(native) {}
  const intptr_t native_;  // a file descriptor, or a Windows HANDLE
};

}  // namespace framework
