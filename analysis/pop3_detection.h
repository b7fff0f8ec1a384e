// Recognition of a POP3 dialogue from the first bytes of each run of data.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/peek_buffer.h"
#include "host/host_types.h"

namespace pop3 {

// The detection state of one analyzer: flag word, verdict and the two peek
// buffers. Keywords count at the start of a run of data in one direction
// (the peek buffers) and, for the client, at the start of every line. A
// client RETR on a confirmed connection answers VERDICT_POP3_RETRIEVING and
// leaves the analyzer's collected data alone: its dialogue model keeps the
// answers in order, so the coming answer is found where it begins. The
// buffers lock themselves; the flag word and the verdict do not: the owner
// makes sure that Detect calls for one session do not overlap.
class Pop3Detection {
 public:
  static constexpr uint32_t kPeekLimit = 16;

  // Creates the client and then the server peek buffer; false when either
  // cannot be created.
  bool CreateBuffers();

  // The verdict for one chunk. `errorState` is the analyzer's: negative
  // answers VERDICT_NOT_RECOGNISED and changes nothing.
  int32_t Detect(HostError errorState, int32_t side, const uint8_t* data, uint32_t length);

  int32_t verdict() const { return verdict_; }
  uint32_t flagWord() const { return flagWord_; }
  PeekBuffer* clientPeek() { return clientPeek_.get(); }
  PeekBuffer* serverPeek() { return serverPeek_.get(); }

  // 1 when the chunk begins like HTTP for that side.
  static int32_t IsHttpData(int32_t side, const uint8_t* data, uint32_t length);
  // 1 when one of the confirmation masks is complete in `flagWord`.
  static int32_t IsConfirmed(uint32_t flagWord);

 private:
  // Matches the first bytes of every client line (whatever the chunking)
  // against the client column and adds the bits found to the flag word, so
  // that commands behind the first of a run count as well.
  void ScanClientLines(const uint8_t* data, uint32_t length);
  // Upper-cases the held bytes and matches them against one keyword column;
  // answers the flag bit matched (0 for none) and adds it to the flag word.
  // REQUIRES: the caller holds the buffer's lock.
  uint32_t ScanKeywords(PeekBuffer* buffer, bool clientColumn);

  uint32_t flagWord_ = 0;
  int32_t verdict_ = VERDICT_NOT_RECOGNISED;
  std::unique_ptr<PeekBuffer> clientPeek_;
  std::unique_ptr<PeekBuffer> serverPeek_;
  // The start of the current client line, upper-cased: as many bytes as the
  // longest keyword, matched once they are there or the line ends.
  static constexpr uint32_t kLineHead = 4;
  uint8_t lineHead_[kLineHead] = {};
  uint32_t lineHeadLength_ = 0;
  bool lineHeadMatched_ = false;
};

}  // namespace pop3
