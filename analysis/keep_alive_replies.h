// How the analyzer tells the owner of the server keep-alive that one of its
// NOOP replies has been taken out of the server's data.
#pragma once

namespace pop3 {

class IKeepAliveReplies {
 public:
  virtual ~IKeepAliveReplies() = default;
  // One reply to a keep-alive NOOP came up in the dialogue's order and was
  // stripped (it never reaches the client).
  virtual void ReplyStripped() = 0;
};

}  // namespace pop3
