// Judges what a session delivered against what the oracle's own dialogue
// model (DialogueModel) says it must deliver for the client and server
// bytes it was fed, the keep-alive intervals planned for each mail check
// and the check decisions: every client chunk passed on unchanged, at once,
// in order (whole lines, as they come); every status line to the client as one delivery of exactly
// its bytes; every body checked as its plain form and then delivered as the wire form of what the
// checker left (or the notice when the check failed); keep-alive NOOPs and client keep-alive lines
// only during a check, as many as the intervals that passed (no NOOP where one could be misplaced);
// the failure notice where the dialogue can no longer be followed or a check failed, and nothing
// but notices after it.
//
// With a host failure planned the model is followed all the same: a
// planned failure has one defined outcome. Up to the moment it strikes,
// everything delivered is what the model owes, byte for byte; when it
// strikes, the session either recovers (and goes on owing what the model
// says, as a retry would) or ends with the failure notice, after which
// nothing but notices follows. A delivery or check whose bytes the target
// could not read (its own read was the one that failed) is judged by its
// kind and place alone. A failure that strikes only while the session is
// destroyed may cost what it still flushes (or the end of it), as the
// connection closes. A notice is taken for the failure's only after the
// failure has struck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/dialogue_model.h"
#include "fuzz/recording_target.h"

namespace fuzz {

class DeliveryOracle {
 public:
  // `failureStruck` (empty: no failure is planned) answers whether the
  // planned host failure has happened yet.
  DeliveryOracle(std::function<bool()> failureStruck, DialogueModel::CheckPlan plan);

  // Both before the chunk is handed to the session.
  void ClientFed(std::string_view chunk);
  void ServerFed(std::string_view chunk);
  // Before the session is destroyed.
  void Ending();

  // What the model planned for the check with this index: the intervals to
  // let pass and whether the client keep-alive runs during it. Nothing when
  // the model placed no such check (or is not followed).
  struct PlannedCheck {
    uint32_t intervals = 0;
    uint32_t noops = 0;  // the NOOPs that go out during it
    bool clientKeepAlive = false;
  };
  std::optional<PlannedCheck> CheckPlanned(size_t index) const;

  // Judges the events in the order they happened: every expectation so far
  // must have been met.
  void Judge(const std::vector<TargetEvent>& events);
  // At the end: nothing is owed any more, no check is left open.
  void Finish() const;

  // Keep-alive replies the model still waits for; nothing when the session
  // has failed (or a planned failure has struck, which may have failed it).
  std::optional<size_t> KeepAlivesPending() const;

 private:
  void TakeExpected();
  void JudgeStrict(const TargetEvent& event);
  void JudgeDuringCheck(const TargetEvent& event);
  void JudgeCheck(const TargetEvent& check);
  // A planned failure has struck.
  bool Struck() const { return failureStruck_ && failureStruck_(); }

  const std::function<bool()> failureStruck_;
  DialogueModel model_;
  std::deque<Expectation> expected_;
  // Keep-alive lines seen during the check in progress.
  size_t noops_ = 0;
  size_t clientLines_ = 0;
  // The wire form of what the checker left the last time.
  std::string lastWire_;
  // The failure notice that ends the session has been delivered.
  bool ended_ = false;

  // The wire form of the last check is not known (the target could not
  // read it back after the planned failure struck).
  bool lastWireUnknown_ = false;
  // The session ended with the notice of the planned failure: what the
  // model still owes is not owed any more.
  bool endedByFailure_ = false;
  // The planned failure had struck before the session was destroyed.
  bool struckBeforeEnd_ = false;
  bool ending_ = false;
  size_t events_ = 0;
};

}  // namespace fuzz
