// The room all temporary IO objects of one host share: the bytes they hold
// (in memory and in spilled files alike) are counted against a limit for
// the total and a limit for one object.
//
// An object asks before it grows; a refusal is also noted for the thread
// that asked, so that whoever drove the work on that thread (the traffic
// monitor, feeding a session's chunk) can tell which limit was reached and
// name its setting. A spill file that cannot be made or written is noted the
// same way (TempStream), with its folder and the system's error. The limits are plain numbers with
// a setting's name for the refusal's text; the host knows nothing more about them.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace framework {

struct TempSpaceLimits {
  // Largest size one temporary IO object may reach (0: no limit).
  uint64_t maxObjectSize = 0;
  // Largest number of bytes all of them may hold together (0: no limit).
  uint64_t maxTotal = 0;
  // Names of the settings the limits come from, for the refusal's text.
  std::string maxObjectSizeSetting;
  std::string maxTotalSetting;
  // The setting of the folder spill files are made in, for the text of a
  // spill file's failure.
  std::string tempDirSetting;
};

class TempSpace {
 public:
  explicit TempSpace(TempSpaceLimits limits);
  TempSpace(const TempSpace&) = delete;
  TempSpace& operator=(const TempSpace&) = delete;

  // An object that holds `held` bytes wants to hold `wanted` (> held).
  // True when the bytes are taken; false when that would pass a limit
  // (nothing taken, the refusal noted for this thread).
  bool Grow(uint64_t held, uint64_t wanted);
  // Gives back `bytes` an object no longer holds.
  void Shrink(uint64_t bytes);

  uint64_t InUse() const { return inUse_.load(); }
  uint64_t Peak() const { return peak_.load(); }
  uint64_t Refusals() const { return refusals_.load(); }
  const TempSpaceLimits& Limits() const { return limits_; }

  // The latest refusal made on the calling thread by any TempSpace, as one
  // line naming the limit and its setting; "" when none. Taking it clears it.
  static std::string TakeRefusal();
  static void ClearRefusal();
  // Notes `text` (one line) as this thread's latest refusal: a host
  // operation that failed for want of room or of the system names itself
  // this way too.
  static void NoteRefusal(const std::string& text);

 private:
  const TempSpaceLimits limits_;
  std::atomic<uint64_t> inUse_{0};
  std::atomic<uint64_t> peak_{0};
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace framework
