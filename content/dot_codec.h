// The dot codec: copies between the POP3 wire form of a message and its
// plain form.
//
// Both whole-IO copies read the source in 4096-byte blocks and treat it as
// one stream. Unstuffing has one state machine, MessageUnstuffer, for
// whole-IO copies and for a source that arrives in pieces alike: a line
// start or the terminator that a block or a piece cuts short is held back
// until the next bytes decide it. Stuffing carries the last two bytes of a
// block into the scan of the next. Neither copy allocates from the heap,
// closes or keeps either object.
#pragma once

#include <cstdint>

#include "content/mime_version_fixup.h"
#include "host/host_object.h"
#include "protocol/pop3_wire.h"

namespace pop3 {

// May rewrite the block in place; answers the new length.
// REQUIRES: the new length is below `capacity`, and the fix-up only inserts
// or removes bytes inside the block: it leaves the block's last bytes as they
// were (they are continued by the source bytes after the block).
using ChunkFixup = uint32_t (*)(uint8_t* buffer, uint32_t length, uint32_t capacity);

// Wire form to plain form: "\r\n.." becomes "\r\n.", the copy ends before the
// first "\r\n.\r\n" terminator (the CR LF in front of the terminating dot is
// not copied). The first non-empty block goes through `fixup` (may be null).
// `destination` ends up holding only the result.
// Answers the first failed read or write (the copy ends there; the
// destination keeps what was written), else the result of the final SetSize
// on `destination`.
// REQUIRES: `source` and `destination` are two different IO objects that
// nobody else writes during the copy.
HostError UnstuffMessage(HostObject* source, HostObject* destination, ChunkFixup fixup);

// UnstuffMessage for a source that arrives in pieces: Feed the pieces in
// order and Finish at the source's end, and the destination holds what
// UnstuffMessage would have written for a source holding all of them, the
// fix-up applied to the first 4096 bytes (or to all, when fewer come). The
// plain form is written as the pieces come, in runs straight from them;
// only the first 4096 bytes and the few bytes of a line start that a piece
// cuts short are held back past a Feed.
// `destination` is not owned and must stay open while a message is being
// unstuffed. Not thread-safe.
class MessageUnstuffer {
 public:
  MessageUnstuffer() = default;
  MessageUnstuffer(const MessageUnstuffer&) = delete;
  MessageUnstuffer& operator=(const MessageUnstuffer&) = delete;

  // Starts a message. What `destination` holds is overwritten from its start
  // (cheaper than freeing it first) and cut to the plain form by Finish.
  // ERR_BAD_POINTER for a null destination.
  HostError Begin(HostObject* destination, ChunkFixup fixup);
  // The source's next bytes. Answers the first failed write; from then on
  // the unstuffer is failed and nothing more is written.
  // REQUIRES: Begin was called (and Finish not yet).
  HostError Feed(const uint8_t* bytes, uint32_t length);
  // The source has ended: writes what is held back and cuts the destination
  // to the plain form. Answers the first failure, else the SetSize result.
  HostError Finish();
  // Forgets the message; the destination is left as it is.
  void Reset();

  // Bytes fed since Begin.
  uint64_t Consumed() const { return consumed_; }
  // Bytes of the plain form written so far.
  uint64_t Written() const { return position_; }
  // The terminator has come: nothing fed from here on is used.
  bool Terminated() const { return terminated_; }
  bool Failed() const { return HostFailed(failure_); }

 private:
  // Unstuffs `data`; answers how many of its bytes were used. Unless `final`,
  // a line start that `data` cuts short (fewer than 5 bytes from its CR) is
  // left unused.
  uint32_t Scan(const uint8_t* data, uint32_t length, bool final);
  // Unstuffs `data` behind the held line-start bytes.
  void Continue(const uint8_t* data, uint32_t length, bool final);
  void Write(const uint8_t* data, uint32_t size);
  // Writes what Write gathered.
  void Flush();

  HostObject* destination_ = nullptr;
  ChunkFixup fixup_ = nullptr;
  uint64_t position_ = 0;
  uint64_t consumed_ = 0;
  HostError failure_ = ERR_NOT_AVAILABLE;  // until Begin
  bool terminated_ = false;
  // The first block, held until it is whole (or the source ends), with room
  // for the fix-up to grow it.
  bool firstDone_ = false;
  uint32_t firstLength_ = 0;
  uint8_t first_[wire::kUnstuffBufferSize];
  // Bytes from a CR whose meaning the next piece decides.
  uint32_t heldLength_ = 0;
  uint8_t held_[4];
  // Plain bytes not written yet: everything is written by the end of each
  // Feed and Finish.
  uint32_t outLength_ = 0;
  uint8_t out_[wire::kTransformBlockSize];
};

// Plain form to wire form: "\r\n." becomes "\r\n..", then "\r\n.\r\n" is
// appended, in every case (also after a failed read or write).
// Answers the first failed read or write, else the result of the
// terminator's write.
// REQUIRES: as for UnstuffMessage.
HostError StuffMessage(HostObject* source, HostObject* destination);

}  // namespace pop3
