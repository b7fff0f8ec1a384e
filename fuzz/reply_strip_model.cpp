#include "fuzz/reply_strip_model.h"

#include <utility>

namespace fuzz {

namespace {

// Replies are looked for in the first 1024 bytes of the buffer, and only
// once it holds at least the shortest reply, "+OK" CR LF.
constexpr size_t kProbe = 1024;
constexpr size_t kShortestReply = 5;

bool BeginsWithReply(std::string_view head) {
  std::string upper(head.substr(0, 4));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.starts_with("+OK") || upper.starts_with("-ERR");
}

}  // namespace

bool ReplyStripModel::Strip(int32_t side, std::string_view chunk) {
  hasBuffer_ = true;  // made on the first call, whatever the side
  if (side != 2) {
    return false;
  }
  buffer_.append(chunk);
  while (buffer_.size() >= kShortestReply && pending_ > 0) {
    const std::string_view head = std::string_view(buffer_).substr(0, kProbe);
    if (!BeginsWithReply(head)) {
      break;
    }
    const size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      break;
    }
    --pending_;
    buffer_.erase(0, lineEnd + 2);
  }
  return true;
}

std::optional<std::string> ReplyStripModel::Collect() {
  if (pending_ > 0 || !hasBuffer_) {
    return std::nullopt;
  }
  return std::exchange(buffer_, {});
}

}  // namespace fuzz
