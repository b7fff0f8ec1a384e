// The byte stream behind a temporary IO object.
//
// Small streams live in memory. Once a write or SetSize takes the stream past
// the spill threshold, its bytes move to an anonymous temporary file and stay
// there. File access goes through one window buffer of kWindow bytes: short
// reads are served from it and short writes gather in it, so a stream written
// or read a line at a time costs one system call per window rather than one
// per call. Writes of a whole window or more go straight to the file.
//
// The bytes a stream holds (its size, in memory or in its file) are taken
// from a TempSpace before it grows and given back as it shrinks or goes
// away; a write or SetSize the space refuses fails with ERR_NO_MEMORY and
// leaves the stream as it was.
//
// Thread safety: every operation takes the stream's own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/temp_file.h"
#include "framework/temp_space.h"
#include "host/host_types.h"

namespace framework {

class TempStream {
 public:
  static constexpr uint32_t kWindow = 64 * 1024;

  // "*space" (may be null: nothing is counted) must outlive the stream.
  TempStream(uint64_t spillThreshold, std::string tempDirectory, TempSpace* space = nullptr);
  // Gives the stream's bytes back to its space.
  ~TempStream();
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;

  // A failure of the spill file (it cannot be made, read or written) is
  // also noted as the calling thread's refusal (TempSpace::NoteRefusal),
  // naming the operation, the folder, its setting and the system's error.

  // *outCount receives the bytes read: fewer than `size` only at the end,
  // 0 at or past it.
  HostError Read(uint64_t offset, void* buffer, uint32_t size, uint32_t* outCount);
  // Writes all `size` bytes at `offset`; a gap before `offset` reads as zero.
  HostError Write(uint64_t offset, const void* buffer, uint32_t size);
  uint64_t Size() const;
  // Shrinks or grows the stream; grown bytes read as zero.
  HostError SetSize(uint64_t size);
  bool Spilled() const;

 private:
  // Takes room for `wanted` bytes from the space (false when refused).
  bool ReserveLocked(uint64_t wanted);
  // Gives back what is taken beyond the stream's size.
  void SettleLocked();
  HostError SetSizeLocked(uint64_t size);
  HostError SpillLocked();
  HostError FlushLocked();
  HostError LoadWindowLocked(uint64_t offset);
  void DropWindowLocked();
  HostError FileWriteLocked(uint64_t offset, const uint8_t* bytes, uint32_t size);
  HostError ReadLocked(uint64_t offset, void* buffer, uint32_t size, uint32_t* outCount);
  // `rc`, after noting the spill file's failure behind it, if any.
  HostError NoteFileFailure(HostError rc) const;

  const uint64_t spillThreshold_;
  const std::string tempDirectory_;
  TempSpace* const space_;

  mutable std::mutex mutex_;
  uint64_t size_ = 0;
  // Bytes taken from space_ (at least size_).
  uint64_t charged_ = 0;
  // In memory (until spilled): the whole stream.
  std::vector<uint8_t> memory_;
  // Spilled: the file, and the window that mirrors the stream's bytes
  // [windowStart_, windowStart_ + windowLength_). Bytes
  // [dirtyBegin_, dirtyEnd_) of the window are not yet in the file. With a
  // clean window, the file holds exactly the stream.
  std::unique_ptr<TempFile> file_;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
  uint32_t dirtyBegin_ = 0;
  uint32_t dirtyEnd_ = 0;
};

}  // namespace framework
