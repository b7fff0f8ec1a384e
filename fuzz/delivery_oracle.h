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
// With host failures planned, data may be lost on the way (a line, a client
// chunk, a message that could not be checked), so the model is not
// followed: what still must hold is that nothing but single status lines
// (or a lone dot line) reaches the client outside a check, that the delivery
// after a check is the checked message in wire form or the failure notice,
// and that what reaches the server is the client's bytes, in order,
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/dialogue_model.h"
#include "fuzz/recording_target.h"

namespace fuzz {

class DeliveryOracle {
 public:
  DeliveryOracle(bool hostFailuresPlanned, DialogueModel::CheckPlan plan);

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

  // Keep-alive replies the model still waits for; nothing when it is not
  // followed or the session has failed.
  std::optional<size_t> KeepAlivesPending() const;

 private:
  void TakeExpected();
  void JudgeStrict(const TargetEvent& event);
  void JudgeDuringCheck(const TargetEvent& event);
  void JudgeCheck(const TargetEvent& check);
  void JudgeLossy(const TargetEvent& event);
  void JudgeLossyToClient(const TargetEvent& delivery);
  void JudgeLossyToServer(const TargetEvent& delivery);

  const bool lossy_;
  DialogueModel model_;
  std::deque<Expectation> expected_;
  // Keep-alive lines seen during the check in progress.
  size_t noops_ = 0;
  size_t clientLines_ = 0;
  // The wire form of what the checker left the last time.
  std::string lastWire_;
  // The failure notice that ends the session has been delivered.
  bool ended_ = false;

  // Lossy judgement.
  std::string clientBytes_;  // all the client sent
  size_t serverAt_ = 0;      // how much of it reached the server
  bool serverPlaceUnknown_ = false;
  struct AfterCheck {
    bool failed = false;
    bool known = true;  // false: the checker's result is not known
    std::string wire;
  };
  std::optional<AfterCheck> afterCheck_;
  size_t events_ = 0;
};

}  // namespace fuzz
