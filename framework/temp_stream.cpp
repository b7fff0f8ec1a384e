#include "framework/temp_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace framework {

namespace {
// Largest offset a file can address.
constexpr uint64_t kMaxStreamSize = static_cast<uint64_t>(INT64_MAX);
}  // namespace

TempStream::TempStream(uint64_t spillThreshold, std::string tempDirectory, TempSpace* space)
    : spillThreshold_(spillThreshold), tempDirectory_(std::move(tempDirectory)), space_(space) {}

TempStream::~TempStream() {
  if (space_ != nullptr) {
    space_->Shrink(charged_);
  }
}

// Charges just the increase over charged_, so overwriting bytes already held never asks the space.
bool TempStream::ReserveLocked(uint64_t wanted) {
  if (space_ == nullptr || wanted <= charged_) {
    return true;
  }
  if (!space_->Grow(charged_, wanted)) {
    return false;
  }
  charged_ = wanted;
  return true;
}

// Also undoes the charge of a failed growth: with size_ 100 and 150 charged, it gives back 50.
void TempStream::SettleLocked() {
  if (space_ != nullptr && charged_ > size_) {
    space_->Shrink(charged_ - size_);
    charged_ = size_;
  }
}

uint64_t TempStream::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

bool TempStream::Spilled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

HostError TempStream::NoteFileFailure(HostError rc) const {
  std::string operation;
  std::string error;
  // Taken on success too, so that an old failure is never told later.
  if (TempFile::TakeFailure(&operation, &error) && HostFailed(rc)) {
    const std::string setting = space_ != nullptr ? space_->Limits().tempDirSetting : "";
    TempSpace::NoteRefusal("cannot " + operation + " a spill file in " +
                           TempFile::FolderFor(tempDirectory_) +
                           (setting.empty() ? std::string() : " (" + setting + ")") + ": " + error);
  }
  return rc;
}

HostError TempStream::Read(uint64_t offset, void* buffer, uint32_t size, uint32_t* outCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  return NoteFileFailure(ReadLocked(offset, buffer, size, outCount));
}

HostError TempStream::ReadLocked(uint64_t offset, void* buffer, uint32_t size, uint32_t* outCount) {
  *outCount = 0;
  if (offset >= size_ || size == 0) {
    return ERR_OK;
  }
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, size_ - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  if (file_ == nullptr) {
    std::memcpy(out, memory_.data() + offset, count);
    *outCount = count;
    return ERR_OK;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint64_t position = offset + done;
    const uint32_t left = count - done;
    if (position >= windowStart_ && position < windowStart_ + windowLength_) {
      const uint32_t inWindow = static_cast<uint32_t>(position - windowStart_);
      const uint32_t n = std::min(left, windowLength_ - inWindow);
      std::memcpy(out + done, window_.data() + inWindow, n);
      done += n;
      continue;
    }
    HostError rc = FlushLocked();
    if (HostFailed(rc)) {
      return rc;
    }
    if (left >= kWindow) {
      // A large read goes straight to the (now current) file.
      size_t got = 0;
      rc = file_->ReadAt(position, out + done, left, &got);
      if (HostFailed(rc)) {
        return rc;
      }
      if (got < left) {
        std::memset(out + done + got, 0, left - got);
      }
      done = count;
      break;
    }
    rc = LoadWindowLocked(position);
    if (HostFailed(rc)) {
      return rc;
    }
  }
  *outCount = count;
  return ERR_OK;
}

HostError TempStream::Write(uint64_t offset, const void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size == 0) {
    return ERR_OK;
  }
  if (offset > kMaxStreamSize || size > kMaxStreamSize - offset) {
    return ERR_OUT_OF_RANGE;
  }
  const uint64_t end = offset + size;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (!ReserveLocked(std::max(size_, end))) {
    return ERR_NO_MEMORY;
  }
  HostError rc = ERR_OK;
  if (file_ == nullptr && end > spillThreshold_) {
    rc = SpillLocked();
  }
  if (HostSucceeded(rc) && file_ == nullptr) {
    if (end > memory_.size()) {
      try {
        memory_.resize(static_cast<size_t>(end));
      } catch (...) {
        rc = ERR_NO_MEMORY;
      }
    }
    if (HostSucceeded(rc)) {
      std::memcpy(memory_.data() + offset, bytes, size);
      size_ = std::max(size_, end);
    }
  } else if (HostSucceeded(rc)) {
    rc = FileWriteLocked(offset, bytes, size);
  }
  SettleLocked();
  return NoteFileFailure(rc);
}

HostError TempStream::FileWriteLocked(uint64_t offset, const uint8_t* bytes, uint32_t size) {
  HostError rc = ERR_OK;
  const uint64_t end = offset + size;
  if (offset > size_) {
    // A gap: let the file grow to the write's start first, so that the
    // clean-window invariant (file == stream) keeps holding.
    rc = FlushLocked();
    if (HostFailed(rc)) {
      return rc;
    }
    rc = file_->Truncate(offset);
    if (HostFailed(rc)) {
      return rc;
    }
    size_ = offset;
  }
  if (size >= kWindow) {
    // The window may hold dirty bytes outside this write's range, which dropping it would lose.
    rc = FlushLocked();
    if (HostFailed(rc)) {
      return rc;
    }
    rc = file_->WriteAt(offset, bytes, size);
    if (HostFailed(rc)) {
      return rc;
    }
    // An overlapping window now holds outdated bytes; one that merely touches the range is still
    // valid.
    if (offset < windowStart_ + windowLength_ && end > windowStart_) {
      DropWindowLocked();
    }
    size_ = std::max(size_, end);
    return ERR_OK;
  }
  // The write may start right at the window's end but not beyond it, or the window would contain
  // bytes never loaded. Appending 100 bytes at a time from an empty window fits 655 writes; the
  // next would end at 65600, past kWindow, and causes a flush.
  const bool fits = windowLength_ > 0 && offset >= windowStart_ &&
                    offset <= windowStart_ + windowLength_ && end <= windowStart_ + kWindow;
  if (!fits) {
    rc = FlushLocked();
    if (HostFailed(rc)) {
      return rc;
    }
    rc = LoadWindowLocked(offset);
    if (HostFailed(rc)) {
      return rc;
    }
  }
  const uint32_t at = static_cast<uint32_t>(offset - windowStart_);
  std::memcpy(window_.data() + at, bytes, size);
  windowLength_ = std::max(windowLength_, at + size);
  // Equal bounds mean clean. Otherwise the range widens to cover both writes: [0, 10) and [50, 60)
  // become [0, 60), and the clean bytes between are simply rewritten unchanged.
  if (dirtyBegin_ == dirtyEnd_) {
    dirtyBegin_ = at;
    dirtyEnd_ = at + size;
  } else {
    dirtyBegin_ = std::min(dirtyBegin_, at);
    dirtyEnd_ = std::max(dirtyEnd_, at + size);
  }
  size_ = std::max(size_, end);
  return ERR_OK;
}

HostError TempStream::SetSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size > kMaxStreamSize) {
    return ERR_OUT_OF_RANGE;
  }
  if (!ReserveLocked(std::max(size_, size))) {
    return ERR_NO_MEMORY;
  }
  const HostError rc = SetSizeLocked(size);
  SettleLocked();
  return NoteFileFailure(rc);
}

HostError TempStream::SetSizeLocked(uint64_t size) {
  if (file_ == nullptr && size > spillThreshold_) {
    const HostError rc = SpillLocked();
    if (HostFailed(rc)) {
      return rc;
    }
  }
  if (file_ == nullptr) {
    try {
      memory_.resize(static_cast<size_t>(size));
    } catch (...) {
      return ERR_NO_MEMORY;
    }
    size_ = size;
    return ERR_OK;
  }
  // Flushing after the cut could write old bytes back beyond the new end, so it comes first.
  HostError rc = FlushLocked();
  if (HostFailed(rc)) {
    return rc;
  }
  rc = file_->Truncate(size);
  if (HostFailed(rc)) {
    return rc;
  }
  // The window may reach past the new end, so it cannot be kept.
  DropWindowLocked();
  size_ = size;
  return ERR_OK;
}

// Everything that can fail happens before file_ is set, so a failed spill leaves the in-memory
// stream usable.
HostError TempStream::SpillLocked() {
  try {
    window_.resize(kWindow);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  std::unique_ptr<TempFile> file;
  HostError rc = TempFile::Create(tempDirectory_, &file);
  if (HostFailed(rc)) {
    return rc;
  }
  if (size_ > 0) {
    rc = file->WriteAt(0, memory_.data(), static_cast<size_t>(size_));
    if (HostFailed(rc)) {
      return rc;
    }
  }
  file_ = std::move(file);
  // Swapping with an empty vector releases the storage, which clear() would keep allocated.
  std::vector<uint8_t>().swap(memory_);
  DropWindowLocked();
  return ERR_OK;
}

HostError TempStream::FlushLocked() {
  if (dirtyBegin_ == dirtyEnd_) {
    return ERR_OK;
  }
  const HostError rc = file_->WriteAt(windowStart_ + dirtyBegin_, window_.data() + dirtyBegin_,
                                      dirtyEnd_ - dirtyBegin_);
  if (HostFailed(rc)) {
    return rc;
  }
  // Reached only after a successful write; on failure the range stays dirty and a later flush
  // tries again.
  dirtyBegin_ = dirtyEnd_ = 0;
  return ERR_OK;
}

HostError TempStream::LoadWindowLocked(uint64_t offset) {
  // REQUIRES: the window is clean, offset <= size_.
  DropWindowLocked();
  // At offset == size_ this is 0, giving an empty window placed where an append can start.
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kWindow, size_ - offset));
  if (want > 0) {
    size_t got = 0;
    const HostError rc = file_->ReadAt(offset, window_.data(), want, &got);
    if (HostFailed(rc)) {
      return rc;
    }
    if (got < want) {
      std::memset(window_.data() + got, 0, want - got);
    }
  }
  // Set last, so a failed read leaves an empty window rather than one claiming bytes it does not
  // hold.
  windowStart_ = offset;
  windowLength_ = want;
  return ERR_OK;
}

void TempStream::DropWindowLocked() {
  windowStart_ = 0;
  windowLength_ = 0;
  dirtyBegin_ = dirtyEnd_ = 0;
}

}  // namespace framework
