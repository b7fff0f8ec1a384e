// Judges what a session delivered against the server stream it was fed.
//
// A line at the front of what the analyzer collects that looks like a
// status line ("+OK", "-ERR", a "+" continuation, a lone dot) is passed on
// at once, except where a message is known to follow: after the "+OK" that
// answers a client's RETR or TOP. Everything else the client gets must be a
// message the checker has seen. So, walking the server stream from the
// start of the current response on:
//   - a delivery outside a check is one line (its only CR LF at its end),
//     or at close an unfinished status line (no line break at all), and it
//     is exactly the next bytes of the server stream;
//   - after the "+OK" answering a message command the next delivery is the
//     checked message, or a lone dot line (an empty message);
//   - a mail check gets the plain form of the next bytes up to and
//     including the first "\r\n.\r\n" (as the reference unstuffing, with
//     the MIME-Version fix-up, makes it);
//   - the delivery after a check is the wire form of what the checker left,
//     or the failure notice when the check failed;
//   - a client chunk goes to the server unchanged, at once.
// A client RETR that resets the response drops what was collected: the walk
// goes on from the server bytes fed after it.
//
// With host failures planned, data may be lost on the way (a line, a client
// chunk, a message that could not be checked), so the walk is not followed:
// what still must hold is that nothing but single lines reaches the client
// outside a check, that the delivery after a check is the checked message in
// wire form or the failure notice, and that what reaches the server is the
// client's chunks, in order, unchanged.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/recording_target.h"

namespace fuzz {

class DeliveryOracle {
 public:
  explicit DeliveryOracle(bool hostFailuresPlanned) : lossy_(hostFailuresPlanned) {}

  void ServerFed(std::string_view chunk) { server_.append(chunk); }
  void ClientFed(std::string_view chunk) { toServer_.emplace_back(chunk); }
  void ResponseReset();
  // The client asked for a message (RETR or TOP, as the analyzer sees its
  // command run): the next response line answers it.
  void MessageAsked() { messageAsked_ = true; }

  // Judges the events in the order they happened.
  void Judge(const std::vector<TargetEvent>& events);
  // At the end: every client chunk was passed on, no check is left open.
  void Finish() const;

  size_t Checks() const { return checks_; }

 private:
  void JudgeCheck(const TargetEvent& check);
  void JudgeToClient(const TargetEvent& delivery);
  void JudgeToServer(const TargetEvent& delivery);

  const bool lossy_;
  std::string server_;
  size_t cursor_ = 0;  // server_[0, cursor_) is accounted for
  std::deque<std::string> toServer_;
  struct Expected {
    bool failed = false;
    bool known = true;  // false: the checker's result is not known
    std::string wire;
  };
  std::optional<Expected> afterCheck_;
  bool messageAsked_ = false;
  // The last line was the "+OK" of a message command: a message follows.
  bool messageFollows_ = false;
  size_t checks_ = 0;
};

}  // namespace fuzz
