// The interface every virus scanner of the mail checker implements: the
// built-in test-string check, an external scanner command and clamd. A
// scanner reads the plain message through a BlockReader and answers one
// verdict; it never rewrites the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace checker {

enum class CheckVerdict { kClean, kInfected, kError };

// Fills `buffer` with the next block of the message: answers the count of
// bytes (0 at the end) or -1 when the message cannot be read.
using BlockReader = std::function<int64_t(char* buffer, size_t size)>;
// Answers a BlockReader over the message from its start, each time it is
// called: for a scanner that may have to send the message again.
using MessageSource = std::function<BlockReader()>;

struct ScanOutcome {
  CheckVerdict verdict = CheckVerdict::kError;
  // One line: the scanner's finding, or what went wrong.
  std::string detail;
  // The name of what was found (kInfected), when the scanner names it.
  std::string signature;
  // The exit code when a scanner command exited, else -1.
  int exitCode = -1;
  bool timedOut = false;
  // The scan was ended because pop3guard stops (ScannerProcess::EndAll):
  // the message is deferred whatever --on-scanner-error says, as no
  // scanner said anything about it.
  bool stopped = false;
};

// A scanner error: `detail` says what went wrong.
inline ScanOutcome ErrorOutcome(std::string detail, bool timedOut = false) {
  ScanOutcome outcome;
  outcome.verdict = CheckVerdict::kError;
  outcome.detail = std::move(detail);
  outcome.timedOut = timedOut;
  return outcome;
}

class MessageScanner {
 public:
  virtual ~MessageScanner() = default;
  // Examines the message `read` delivers. Called from any thread at once:
  // implementations keep no state between calls but what is shared safely.
  virtual ScanOutcome Scan(const BlockReader& read) const = 0;
  // The same for a message of `size` bytes, known before it is read (a
  // scanner whose protocol announces the length first uses it).
  virtual ScanOutcome ScanKnownSize(const BlockReader& read, uint64_t size) const {
    static_cast<void>(size);
    return Scan(read);
  }
  // Examines the message `open` gives, which a scanner may read again from
  // its start (clamd, once, when a session kept open from an earlier scan
  // turns out closed before it said anything); `size` is its length when
  // known (0: not known). Reads it once by default.
  virtual ScanOutcome ScanFrom(const MessageSource& open, uint64_t size) const {
    return size > 0 ? ScanKnownSize(open(), size) : Scan(open());
  }
  ScanOutcome ScanFrom(const MessageSource& open) const { return ScanFrom(open, 0); }
  // One word for the log line, e.g. "clamd".
  virtual std::string Name() const = 0;
};

// A BlockReader over bytes in memory. "text" must outlive the reader.
BlockReader StringBlockReader(std::string_view text);

}  // namespace checker
