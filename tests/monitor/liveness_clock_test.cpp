// The answer and idle clocks of a monitored session, driven with made-up
// times.
#include "monitor/liveness_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace monitor_test {
namespace {

using monitor::LivenessClock;
using std::chrono::milliseconds;
using Expiry = LivenessClock::Expiry;

// The two limits lie far apart so that a case can show which clock ran out: a command sent at 100
// expires the answer clock at 1100, while the idle clock would still have thousands of
// milliseconds left.
constexpr milliseconds kAnswer(1000);
constexpr milliseconds kIdle(5000);

// One event at a time offset (ms from the start), then what the clock says.
struct Event {
  enum Kind {
    kSent,
    kClient,
    kServer,
    kServerPart,
    kUnfinished,
    kEnded,
    kKeepAlive,
    kPause,
    kResume,
    kCheck
  } kind;
  int at;
  Expiry expect = Expiry::kNone;  // for kCheck
  int remaining = -1;             // for kCheck: ms, -1 not checked
};

struct Case {
  const char* name;
  std::vector<Event> events;
};

TEST(LivenessClockTest, Table) {
  const std::vector<Case> cases = {
      {"nothing sent: only the idle clock runs",
       {{Event::kCheck, 4999, Expiry::kNone, 1}, {Event::kCheck, 5000, Expiry::kIdle, 0}}},
      {"a command unanswered",
       {{Event::kSent, 100},
        {Event::kCheck, 1099, Expiry::kNone, 1},
        {Event::kCheck, 1100, Expiry::kServerAnswer, 0}}},
      {"answered in time",
       {{Event::kSent, 100}, {Event::kServer, 900}, {Event::kCheck, 2000, Expiry::kNone, 3900}}},
      {"a second command does not restart the clock",
       {{Event::kSent, 100}, {Event::kSent, 800}, {Event::kCheck, 1100, Expiry::kServerAnswer}}},
      {"the client's traffic keeps the session from idling",
       {{Event::kClient, 4000},
        {Event::kCheck, 8999, Expiry::kNone, 1},
        {Event::kCheck, 9000, Expiry::kIdle}}},
      {"a check does not count: keep-alive sent during it, clock from its end",
       {{Event::kServer, 0},
        {Event::kPause, 10},
        {Event::kSent, 20},  // NOOP while checking
        {Event::kCheck, 30000, Expiry::kNone},
        {Event::kResume, 30000},
        {Event::kCheck, 30999, Expiry::kNone, 1},
        {Event::kCheck, 31000, Expiry::kServerAnswer}}},
      {"time waited before a pause still counts after it",
       {{Event::kSent, 0},
        {Event::kPause, 600},
        {Event::kResume, 20000},
        {Event::kCheck, 20399, Expiry::kNone, 1},
        {Event::kCheck, 20400, Expiry::kServerAnswer}}},
      {"a body that stops half-way runs out like an unanswered command",
       {{Event::kSent, 0},
        {Event::kServerPart, 100},
        {Event::kCheck, 1099, Expiry::kNone, 1},
        {Event::kCheck, 1100, Expiry::kServerAnswerUnfinished, 0}}},
      {"each part of a body restarts the answer clock",
       {{Event::kSent, 0},
        {Event::kServerPart, 900},
        {Event::kServerPart, 1800},
        {Event::kCheck, 2799, Expiry::kNone, 1},
        {Event::kCheck, 2800, Expiry::kServerAnswerUnfinished}}},
      {"the end of the answer stops the clock",
       {{Event::kSent, 0},
        {Event::kServerPart, 500},
        {Event::kServer, 900},
        {Event::kCheck, 2000, Expiry::kNone, 3900}}},
      {"a command sent in the middle of a body does not restart the clock",
       {{Event::kServerPart, 0},
        {Event::kSent, 800},
        {Event::kCheck, 1000, Expiry::kServerAnswerUnfinished}}},
      {"a keep-alive sent while a body was checked is awaited as unanswered",
       {{Event::kServer, 0},
        {Event::kPause, 0},
        {Event::kSent, 500},  // NOOP while checking
        {Event::kUnfinished, 900},
        {Event::kResume, 1000},
        {Event::kCheck, 1999, Expiry::kNone, 1},
        {Event::kCheck, 2000, Expiry::kServerAnswer}}},
      {"a delivered body stops the clock of its unfinished answer",
       {{Event::kServerPart, 0},
        {Event::kPause, 100},
        {Event::kResume, 200},
        {Event::kEnded, 200},
        {Event::kCheck, 1500, Expiry::kNone, 3700}}},
      {"a delivered body leaves a keep-alive's clock running",
       {{Event::kServer, 0},
        {Event::kPause, 0},
        {Event::kSent, 100},
        {Event::kResume, 200},
        {Event::kEnded, 200},
        {Event::kCheck, 1200, Expiry::kServerAnswer}}},
      {"a keep-alive line to the client: the answer is due since the server's last bytes",
       {{Event::kSent, 0},
        {Event::kServer, 100},
        {Event::kClient, 500},
        {Event::kKeepAlive, 800},
        {Event::kCheck, 1099, Expiry::kNone, 1},
        {Event::kCheck, 1100, Expiry::kServerAnswerUnfinished}}},
      {"a keep-alive line to the client leaves an awaited command's clock as it runs",
       {{Event::kServer, 0},
        {Event::kSent, 400},
        {Event::kKeepAlive, 800},
        {Event::kCheck, 1400, Expiry::kServerAnswer}}},
      // A check's two keep-alives go from two threads, in either order: the
      // client's line says nothing of the server, the NOOP is awaited as sent.
      {"a check's keep-alive line, then its NOOP",
       {{Event::kServer, 0},
        {Event::kPause, 0},
        {Event::kKeepAlive, 100},
        {Event::kSent, 200},
        {Event::kResume, 300},
        {Event::kUnfinished, 300},
        {Event::kCheck, 1299, Expiry::kNone, 1},
        {Event::kCheck, 1300, Expiry::kServerAnswer}}},
      {"a check's NOOP, then its keep-alive line",
       {{Event::kServer, 0},
        {Event::kPause, 0},
        {Event::kSent, 100},
        {Event::kKeepAlive, 200},
        {Event::kResume, 300},
        {Event::kUnfinished, 300},
        {Event::kCheck, 1300, Expiry::kServerAnswer}}},
      {"a long check is not idleness",
       {{Event::kPause, 100},
        {Event::kCheck, 60000, Expiry::kNone},
        {Event::kResume, 60000},
        {Event::kCheck, 64999, Expiry::kNone},
        {Event::kCheck, 65000, Expiry::kIdle}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LivenessClock::Clock::time_point start{};
    LivenessClock clock(kAnswer, kIdle, start);
    for (const Event& e : c.events) {
      const auto now = start + milliseconds(e.at);
      switch (e.kind) {
        case Event::kSent:
          clock.SentToServer(now);
          break;
        case Event::kClient:
          clock.ClientSent(now);
          break;
        case Event::kServer:
          clock.ServerSent(now);
          break;
        case Event::kServerPart:  // bytes that leave the server's answer unfinished
          clock.ServerSent(now);
          clock.ServerAnswerUnfinished(now);
          break;
        case Event::kUnfinished:  // told once the bytes of kServer were handled
          clock.ServerAnswerUnfinished(now);
          break;
        case Event::kEnded:
          clock.ServerAnswerEnded();
          break;
        case Event::kKeepAlive:  // a keep-alive line to the client
          clock.AnswerAwaitedSinceServerSent();
          break;
        case Event::kPause:
          clock.Pause(now);
          break;
        case Event::kResume:
          clock.Resume(now);
          break;
        case Event::kCheck:
          EXPECT_EQ(clock.Expired(now), e.expect) << "at " << e.at;
          if (e.remaining >= 0) {
            EXPECT_EQ(clock.Remaining(now), milliseconds(e.remaining)) << "at " << e.at;
          }
          break;
      }
    }
  }
}

TEST(LivenessClockTest, ZeroTurnsAClockOff) {
  const LivenessClock::Clock::time_point start{};
  // A zero limit means no limit, not one that expires at once; a full day with a command
  // outstanding must still report nothing.
  LivenessClock clock(milliseconds(0), milliseconds(0), start);
  clock.SentToServer(start);
  EXPECT_EQ(clock.Expired(start + std::chrono::hours(24)), Expiry::kNone);
  EXPECT_EQ(clock.Remaining(start + std::chrono::hours(24)), LivenessClock::Duration::max());
}

TEST(LivenessClockTest, PausedClockHasNoDeadline) {
  const LivenessClock::Clock::time_point start{};
  LivenessClock clock(kAnswer, kIdle, start);
  clock.SentToServer(start);
  // With a command outstanding both clocks were running, so only the pause can explain a remaining
  // time of max, the same value that switched-off clocks give.
  clock.Pause(start);
  EXPECT_EQ(clock.Remaining(start + milliseconds(1)), LivenessClock::Duration::max());
}

}  // namespace
}  // namespace monitor_test
