// A content item over a temporary IO object of its own.
#pragma once

#include <cstdint>

#include "content/content_item.h"
#include "host/custom_properties.h"
#include "host/host_object.h"

namespace pop3 {

// A status-line item (isMessage 0, the first `limit` bytes of the source),
// a raw-data item (isMessage 0, limit all ones) or a message item
// (isMessage 1: the plain, dot-unstuffed form of the source with the
// MIME-Version fix-up).
//
// `source` is not owned and must outlive the item; `ownIo` is created as a
// child of `source`, owned, and closed by the destructor. Construction
// failures are not reported: without `ownIo`, GetIo answers null until
// completion. A failed read or write ends a status line's copy with what
// was written (the caller compares the size); a message whose plain form
// could not be made whole gets no `ownIo` at all, so that no part of it is
// checked and delivered as if it were the whole. A limit of 0 copies
// nothing.
class CMailContent : public TrafficProtocoller::IContentItem {
 public:
  static constexpr uint32_t kNoLimit = 0xffffffffu;

  CMailContent(int32_t side, int32_t isMessage, HostObject* source, uint32_t limit);
  // A message item whose plain form is `source` itself: the caller cut the
  // source to what the constructor above would write for it (a body
  // without dot-stuffed lines and without the fix-up, less its terminator).
  // `ownIo` is then `source`, not owned.
  struct InPlace {};
  CMailContent(int32_t side, HostObject* source, InPlace);
  ~CMailContent() override;
  CMailContent(const CMailContent&) = delete;
  CMailContent& operator=(const CMailContent&) = delete;

  // IContentItem
  int32_t GetSide() const override { return side; }
  int32_t IsMessage() const override { return isMessage; }
  HostObject* GetIo() const override { return completed != 0 ? sourceIo : ownIo; }
  void SetChecked(int32_t value) override { checked = value; }
  int32_t IsChecked() const override { return checked; }

  // 1 when the item's own bytes begin with exactly "+OK", 0 when they do
  // not (or there are none), -1 when they could not be read.
  int32_t IsOkStatus() const;

  // Read and set directly by the analyzer.
  int32_t side;
  int32_t isMessage;
  HostObject* ownIo;     // owned
  HostObject* sourceIo;  // not owned
  int32_t completed;
  int32_t checked;
  // False for an item made InPlace.
  bool ownsIo = true;
  // For a message item: the command whose answer's body it holds, as the
  // dialogue said when the body ended (the item outlives that entry).
  host::AnsweredCommand answered = host::AnsweredCommand::kUnknown;
};

}  // namespace pop3
