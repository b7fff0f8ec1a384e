// A content item over a temporary IO object of its own.
#pragma once

#include <cstdint>

#include "content/content_item.h"
#include "host/host_object.h"

// A status-line item (isMessage 0, the first `limit` bytes of the source),
// a raw-data item (isMessage 0, limit all ones) or a message item
// (isMessage 1: the plain, dot-unstuffed form of the source with the
// MIME-Version fix-up).
//
// `source` is not owned and must outlive the item; `ownIo` is created as a
// child of `source`, owned, and closed by the destructor. Construction
// failures are not reported: without `ownIo`, GetIo answers null until
// completion; a failed read or write ends the copy with what was written.
// A limit of 0 copies nothing.
class CMailContent : public TrafficProtocoller::IContentItem {
 public:
  static constexpr uint32_t kNoLimit = 0xffffffffu;

  CMailContent(int32_t side, int32_t isMessage, HostObject* source, uint32_t limit);
  // A message item whose plain form was made beforehand: `plainForm` holds
  // what the constructor above would copy into `ownIo` for `source`, and
  // becomes `ownIo` (owned from here on; it should be a child of `source`).
  CMailContent(int32_t side, HostObject* source, HostObject* plainForm);
  ~CMailContent() override;
  CMailContent(const CMailContent&) = delete;
  CMailContent& operator=(const CMailContent&) = delete;

  // IContentItem
  int32_t GetSide() const override { return side; }
  int32_t IsMessage() const override { return isMessage; }
  HostObject* GetIo() const override { return completed != 0 ? sourceIo : ownIo; }
  void SetChecked(int32_t value) override { checked = value; }
  int32_t IsChecked() const override { return checked; }

  // 1 when the item's own bytes begin with exactly "+OK".
  int32_t IsOkStatus() const;

  // Read and set directly by the analyzer.
  int32_t side;
  int32_t isMessage;
  HostObject* ownIo;     // owned
  HostObject* sourceIo;  // not owned
  int32_t completed;
  int32_t checked;
};
