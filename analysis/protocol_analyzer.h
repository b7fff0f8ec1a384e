// The session processor's view of the protocol analysis of one connection.
#pragma once

#include <cstdint>

#include "content/content_item.h"
#include "host/host_types.h"

namespace TrafficProtocoller {

// Collects what the server sends and cuts it into content items. Items
// handed out by GetContent stay owned by the analyzer (or, for a partial
// item, are owned by the caller until ReleaseContent destroys it); every
// item taken goes back through ReleaseContent.
class IProtocolAnalyzer {
 public:
  virtual ~IProtocolAnalyzer() = default;

  // The detect verdict for one chunk (VERDICT_*).
  virtual int32_t Detect(int32_t side, const uint8_t* data, uint32_t length) = 0;
  // Takes one chunk of server data.
  virtual HostError Process(int32_t side, const uint8_t* data, uint32_t length) = 0;
  // Nonzero when a status-line or message item is ready.
  virtual int32_t HasContent() = 0;
  // The next item: 0 with *out set, or ERR_NOT_FOUND. With `allowPartial`,
  // also an item over data that forms no item yet.
  virtual HostError GetContent(IContentItem** out, int32_t allowPartial) = 0;
  // Turns a checked message back into its wire form.
  virtual HostError CompleteContent(IContentItem* item) = 0;
  // Gives an item back (null ignored). 0.
  virtual HostError ReleaseContent(IContentItem* item) = 0;
};

}  // namespace TrafficProtocoller
