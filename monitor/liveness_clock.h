// The two clocks that keep a monitored session alive only while it lives:
// how long the server has left something unanswered, and how long neither
// side has sent anything.
//
// The answer clock starts when something that expects an answer is sent to
// the server (a client's command, a keep-alive NOOP) and stops at the next
// bytes the server sends, unless those leave its answer unfinished (a body
// begun and not ended): then it runs on from them, so a server that stalls
// in the middle of a body is held to the same time as one that never
// answers. The idle clock runs from the last bytes either
// side sent. Neither runs while the session is paused: while the protocol
// handler works on a chunk (a mail check runs inside that call), the
// session's thread reads nothing, so answers wait in the socket and a
// check in progress is not idleness.
//
// Times are passed in, so that the clock can be driven by tests; it takes
// no lock (its owner serialises the calls).
#pragma once

#include <chrono>

namespace monitor {

class LivenessClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  enum class Expiry {
    kNone,
    kServerAnswer,            // nothing came since something was sent
    kServerAnswerUnfinished,  // nothing came since a part of an answer
    kIdle,
  };

  // A zero duration turns that clock off.
  LivenessClock(Duration answerTimeout, Duration idleTimeout, Clock::time_point now);

  // Something that expects an answer went to the server.
  void SentToServer(Clock::time_point now);
  // The client (or the server) sent bytes.
  void ClientSent(Clock::time_point now);
  void ServerSent(Clock::time_point now);
  // What the server sent last left its answer unfinished: the answer clock
  // runs from `now` (after ServerSent for the same bytes), unless something
  // sent since those bytes is awaited already.
  void ServerAnswerUnfinished(Clock::time_point now);
  // The handler tells the client to wait (a keep-alive line) for the rest of
  // an answer it holds the start of: unless the clock awaits something
  // already, it runs from the server's last bytes. Not while paused (the
  // handler is checking what came; a NOOP it sends meanwhile is awaited as
  // sent).
  void AnswerAwaitedSinceServerSent();
  // The answer that was unfinished has ended (its body was delivered): its
  // clock stops; one for something sent meanwhile runs on.
  void ServerAnswerEnded();
  // The handler works on a chunk from `Pause` until `Resume`; not nested.
  void Pause(Clock::time_point now);
  void Resume(Clock::time_point now);

  // Which clock has run out at `now` (the answer clock first).
  Expiry Expired(Clock::time_point now) const;
  // How long until one runs out (Duration::max() when none runs).
  Duration Remaining(Clock::time_point now) const;

  bool AwaitingAnswer() const { return awaiting_; }

 private:
  // Time the answer clock has counted by `now`.
  Duration AnswerWaited(Clock::time_point now) const;

  const Duration answerTimeout_;
  const Duration idleTimeout_;
  bool paused_ = false;
  // The answer clock: counted time before the latest resume, and where it
  // runs from since then.
  bool awaiting_ = false;
  bool unfinished_ = false;  // awaited: the rest of a begun answer
  Duration waitedBefore_{0};
  Clock::time_point answerSince_;
  // The idle clock runs from here (while not paused).
  Clock::time_point lastActivity_;
  Clock::time_point lastServer_;  // the server's last bytes
};

}  // namespace monitor
