// The server keep-alive's StripReplies, GetCollectedContent and pending
// count over arbitrary operations: each record of the input is an
// operation byte and its argument (a pending count, or a side and a chunk).
// After every operation the sender must agree with the ReplyStripModel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "content/content_item.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/io_bytes.h"
#include "fuzz/plugin_host.h"
#include "fuzz/reply_strip_model.h"
#include "session/noop_server_thread.h"

namespace {

// A server keep-alive whose pending count and target the fuzzer sets
// directly; its thread is never started.
class StrippingSender final : public CNOOPServerThread {
 public:
  // `messageTarget` is not owned and must outlive the sender.
  explicit StrippingSender(HostObject* messageTarget) { target = messageTarget; }
  void SetPending(int32_t count) { pendingReplies = count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PluginHost& host = fuzz::SharedHost();
  {
    StrippingSender sender(host.Task());
    fuzz::ReplyStripModel model;
    fuzz::FuzzInput input(data, size);
    size_t step = 0;
    while (!input.Empty()) {
      const uint8_t op = input.Byte();
      switch (op % 4) {
        case 0: {
          // Mostly small counts, now and then a negative one.
          const auto count = static_cast<int32_t>(static_cast<int8_t>(input.Byte())) % 8;
          sender.SetPending(count);
          model.SetPending(count);
          break;
        }
        case 1:
        case 2: {
          const int32_t side = (op & 0x80) != 0 ? static_cast<int32_t>((op >> 4) & 7) : 2;
          const std::string_view chunk = input.Record();
          const HostError rc =
              sender.StripReplies(side, reinterpret_cast<const uint8_t*>(chunk.data()),
                                  static_cast<uint32_t>(chunk.size()));
          const bool taken = model.Strip(side, chunk);
          FUZZ_CHECK(taken ? HostSucceeded(rc) : rc == ERR_NOT_SUPPORTED,
                     "step %zu: StripReplies(side %d) answered 0x%08x", step, side,
                     static_cast<unsigned>(rc));
          break;
        }
        default: {
          TrafficProtocoller::IContentItem* item = nullptr;
          const HostError rc = sender.GetCollectedContent(&item);
          const std::optional<std::string> expected = model.Collect();
          if (expected) {
            FUZZ_CHECK(rc == ERR_OK && item != nullptr && item->GetIo() != nullptr,
                       "step %zu: nothing collected (0x%08x)", step, static_cast<unsigned>(rc));
            const std::string got = fuzz::ReadAll(item->GetIo());
            FUZZ_CHECK(got == *expected, "step %zu: collected %zu bytes, expected %zu", step,
                       got.size(), expected->size());
          } else {
            FUZZ_CHECK(rc == ERR_NOT_AVAILABLE && item == nullptr,
                       "step %zu: collected while nothing may be (0x%08x)", step,
                       static_cast<unsigned>(rc));
          }
          sender.ReleaseCollectedContent(item);
          break;
        }
      }
      FUZZ_CHECK(sender.PendingReplies() == model.Pending(), "step %zu: %d pending, expected %d",
                 step, sender.PendingReplies(), model.Pending());
      FUZZ_CHECK(sender.BufferedBytes() == model.Buffered().size(),
                 "step %zu: %llu bytes buffered, expected %zu", step,
                 static_cast<unsigned long long>(sender.BufferedBytes()), model.Buffered().size());
      ++step;
    }
  }
  host.CheckNothingLeft();
  return 0;
}
