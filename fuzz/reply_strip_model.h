// A plain model of the server keep-alive's reply stripping: the reply
// buffer as one string, whole replies taken from its front while replies are
// pending, the rest handed over once none is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

class ReplyStripModel {
 public:
  void SetPending(int32_t count) { pending_ = count; }
  int32_t Pending() const { return pending_; }
  const std::string& Buffered() const { return buffer_; }

  // False when the chunk is not taken (not from the server).
  bool Strip(int32_t side, std::string_view chunk);
  // What GetCollectedContent hands over, or nothing while replies are
  // pending or before the reply buffer exists.
  std::optional<std::string> Collect();

 private:
  int32_t pending_ = 0;
  bool hasBuffer_ = false;
  std::string buffer_;
};

}  // namespace fuzz
