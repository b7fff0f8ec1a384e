// The traffic monitor's session model against host-side fake handlers.
#include "monitor/traffic_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_handler.h"
#include "framework/host.h"
#include "recording_sink.h"

namespace monitor_test {
namespace {

using monitor::MonitorSession;
using monitor::TrafficMonitor;
using TrafficProtocoller::session_t;

// A ceiling for waits on work that other threads do, not an expected duration. The calls that take
// it have their results checked, so running out of time fails the test instead of hanging it.
constexpr std::chrono::seconds kWait(30);

// The two ends of one relayed connection. The sinks are shared pointers, so a test still reads
// their bytes and closed state after the session has ended. Each session gets its own pair, which
// keeps the bytes of different sessions apart.
struct Endpoints {
  std::shared_ptr<RecordingSink> client = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> server = std::make_shared<RecordingSink>();
};

class TrafficMonitorTest : public ::testing::Test {
 protected:
  // Yields null when the session could not be created, so callers check the result before using
  // it. A pid of 0 stands for a client process that is not known.
  std::shared_ptr<MonitorSession> Open(Endpoints& ends, uint32_t pid = 0) {
    return monitor_.OpenSession(ends.client, ends.server, pid);
  }
  // Drops the answer of the session's own Feed: tests using this judge a chunk by the sinks, the
  // counters or the session's state. A test that needs the answer calls the session directly.
  static void Feed(MonitorSession& session, int32_t side, const std::string& bytes) {
    session.Feed(side, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // The interception mode: sessions nobody claims are relayed (the
  // dedicated mode has tests of its own).
  static monitor::MonitorOptions Relaying() {
    monitor::MonitorOptions options;
    options.relayUnclaimed = true;
    return options;
  }

  // Has to stay declared before monitor_. Members are built in declaration order and destroyed in
  // reverse, so the monitor finds a finished host when it starts and still has one while it shuts
  // down.
  framework::Host host_;
  // The empty second argument leaves out the line callback, which only the TrafficMonitorTargets
  // test supplies.
  TrafficMonitor monitor_{host_, {}, Relaying()};
};

TEST_F(TrafficMonitorTest, WithoutHandlersChunksAreRelayedUnchanged) {
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  Feed(*session, SIDE_SERVER, "+OK ready\r\n");
  Feed(*session, SIDE_CLIENT, "USER a\r\n");
  Feed(*session, SIDE_SERVER, "+OK\r\n");
  EXPECT_EQ(ends.client->Bytes(), "+OK ready\r\n+OK\r\n");
  EXPECT_EQ(ends.server->Bytes(), "USER a\r\n");
  EXPECT_EQ(session->Claimer(), nullptr);
  // Without a handler to change anything, what comes in equals what goes out: 11 bytes of "+OK
  // ready" and 5 of "+OK", line ends included, make 16 from the server, and "USER a" makes 8 from
  // the client.
  const monitor::SessionCounters counters = session->Counters();
  EXPECT_EQ(counters.fromServer, 16u);
  EXPECT_EQ(counters.toClient, 16u);
  EXPECT_EQ(counters.fromClient, 8u);
  EXPECT_EQ(counters.toServer, 8u);
}

TEST_F(TrafficMonitorTest, ClaimRoutesEveryLaterChunkThroughTheHandler) {
  struct Case {
    const char* name;
    bool claim;
    const char* clientGets;
    const char* serverGets;
  };
  const Case cases[] = {
      {"claiming", true, "<+OK ready\r\n><+OK\r\n>", "<USER a\r\n>"},
      {"not claiming", false, "+OK ready\r\n+OK\r\n", "USER a\r\n"},
  };
  // Handler, sinks and session are new for each case, so message counts start at zero and one
  // case's claim cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandler::Config config;
    config.claim = c.claim;
    FakeHandler handler(host_, config);
    Endpoints ends;
    auto session = Open(ends);
    ASSERT_NE(session, nullptr);
    Feed(*session, SIDE_SERVER, "+OK ready\r\n");
    Feed(*session, SIDE_CLIENT, "USER a\r\n");
    Feed(*session, SIDE_SERVER, "+OK\r\n");
    // The angle brackets are the handler's mark around each chunk it passed on. Bytes without them
    // were relayed by the monitor itself, which tells the two routes apart.
    EXPECT_EQ(ends.client->Bytes(), c.clientGets);
    EXPECT_EQ(ends.server->Bytes(), c.serverGets);
    EXPECT_EQ(session->Claimer(), c.claim ? handler.Object() : nullptr);
    // A claim does not end detection: each of the three chunks brings a detect request, claimed or
    // not. Only a claimed session adds a process request per chunk, starting with the very chunk
    // that led to the claim.
    EXPECT_EQ(handler.Count(MSG_DETECT), 3u);
    EXPECT_EQ(handler.Count(MSG_PROCESS), c.claim ? 3u : 0u);
    // Closing comes before the last count because it is what sends the closing message, which has
    // been delivered by the time the call returns.
    session->Close("test");
    EXPECT_EQ(handler.Count(MSG_SESSION_CLOSED), 1u);
  }
}

// A listener that only watches copies out the fields of each session record it gets, and the
// copies are compared once the session is closed. It never names a claimer, so no process request
// follows and exactly three messages are expected: created, one detect, closed.
TEST_F(TrafficMonitorTest, SessionRecordAndRequestsCarryTheSessionPart) {
  struct Seen {
    uint32_t formatTag = 0, formatLevel = 0, pid = 0;
    uintptr_t* context = nullptr;
    HostObject* lock = nullptr;
    HostObject* target = nullptr;
  };
  std::mutex mutex;
  std::vector<std::pair<uint32_t, Seen>> seen;
  HostObject* listener = host_.NewObject(nullptr, 0);
  host_.AddHandler(
      listener, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
      [&](uint32_t, uint32_t id, HostObject*, HostObject* context, void* buffer, int32_t size) {
        // Lets through only buffers whose record is of the session kind or based on it. The cast
        // to session_t below relies on this check.
        if (id == MSG_PSEUDO_STOP_ALL || !IsRecordOfKind(buffer, SER_SESSION)) {
          return ERR_OK;
        }
        EXPECT_EQ(size, MSG_BUFFER_RECORD);
        const auto* record = static_cast<const session_t*>(buffer);
        // The fields are copied rather than the record's address kept, so the later checks do not
        // depend on how long the record lives.
        Seen s{record->formatTag,      record->formatLevel, record->clientProcessId,
               record->handlerContext, record->sessionLock, context};
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(id, s);
        return ERR_OK;
      });
  Endpoints ends;
  auto session = Open(ends, 4242);
  ASSERT_NE(session, nullptr);
  Feed(*session, SIDE_CLIENT, "CAPA\r\n");
  session->Close("test");
  // The callback refers to locals of this test, so it is removed before they go. Doing it after
  // the close still leaves the closing message time to be recorded.
  host_.RemoveHandlers(listener, MSGCLS_TRAFFIC_PROTOCOLLER);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, MSG_SESSION_CREATED);
  EXPECT_EQ(seen[1].first, MSG_DETECT);
  EXPECT_EQ(seen[2].first, MSG_SESSION_CLOSED);
  // Context and lock are compared with those of the first message: a handler may keep its state
  // for a session behind them, so they must be the same from creation to close.
  for (const auto& [id, s] : seen) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.formatTag, 3u);
    EXPECT_GE(s.formatLevel, 2u);
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_NE(s.context, nullptr);
    EXPECT_EQ(s.context, seen[0].second.context);
    EXPECT_NE(s.lock, nullptr);
    EXPECT_EQ(s.lock, seen[0].second.lock);
    EXPECT_EQ(s.target, session->MessageTarget());
  }
  host::CloseObject(listener);
}

TEST_F(TrafficMonitorTest, RecordOperationTablesAnswerTheirKinds) {
  struct Case {
    const cSerializableOps* ops;
    uint32_t serialId;
  };
  const Case cases[] = {
      {monitor::SessionRecordOps(), SER_SESSION},
      {monitor::DetectRequestOps(), SER_DETECT_REQUEST},
      {monitor::ProcessRequestOps(), SER_PROCESS_REQUEST},
      {monitor::PseudoStopRequestOps(), SER_PSEUDO_STOP_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialId);
    // Only the operation table is set and the rest of the record stays zero, so the answers below
    // can come from nothing but that table.
    session_t record{};
    record.ops = c.ops;
    EXPECT_EQ(record.GetSerialId(), c.serialId);
    EXPECT_TRUE(record.IsBasedOn(c.serialId));
    // Each request kind also counts as a session record, which is what lets one listener read the
    // session part of any of them.
    EXPECT_TRUE(record.IsBasedOn(SER_SESSION));
    EXPECT_TRUE(record.IsBasedOn(SER_ANY));
    EXPECT_FALSE(record.IsBasedOn(SER_PROCESS_MSG));
    EXPECT_FALSE(record.IsBasedOn(SER_MC_PROCESS_PARAMS));
  }
}

TEST_F(TrafficMonitorTest, HandlerLettingASessionDownEndsIt) {
  struct Case {
    const char* name;
    bool takeChunks;
    bool deliverAfterFailure;
    const char* serverChunk;
    const char* reason;
  };
  const Case cases[] = {
      // The handler claims but does not take the chunk.
      {"not taken", false, false, "+OK\r\n", "the protocol handler did not take a chunk"},
      // The handler sends a PS_FAILED notice.
      {"failed", true, false, "+OK FAIL\r\n", "the protocol handler reported a failure"},
      // ... and delivers to both sides behind it, in the same request:
      // nothing of it is written.
      {"delivers after failing", true, true, "+OK FAIL\r\n",
       "the protocol handler reported a failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandler::Config config;
    config.takeChunks = c.takeChunks;
    config.deliverAfterFailure = c.deliverAfterFailure;
    FakeHandler handler(host_, config);
    Endpoints ends;
    auto session = Open(ends);
    ASSERT_NE(session, nullptr);
    Feed(*session, SIDE_SERVER, c.serverChunk);
    EXPECT_TRUE(session->Ended());
    EXPECT_EQ(session->EndReason(), c.reason);
    EXPECT_TRUE(ends.client->Closed());
    EXPECT_TRUE(ends.server->Closed());
    EXPECT_EQ(ends.client->Bytes(), "");
    EXPECT_EQ(ends.server->Bytes(), "");
    EXPECT_EQ(handler.Count(MSG_SESSION_CLOSED), 1u);
    EXPECT_FALSE(session->Feed(SIDE_SERVER, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
  }
}

// A client that waits for a message's status line when the session ends
// on a failure notice is told why, once, and nothing comes after it.
TEST_F(TrafficMonitorTest, AFailureNoticeTellsAClientThatWaitsForAStatusLine) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due ? "a status line is due" : "none is due");
    FakeHandler::Config config;
    config.deliverAfterFailure = true;
    FakeHandler handler(host_, config);
    Endpoints ends;
    ends.client->SetStatusDue(due);
    auto session = Open(ends);
    ASSERT_NE(session, nullptr);
    Feed(*session, SIDE_SERVER, "+OK FAIL\r\n");
    EXPECT_EQ(session->EndReason(), "the protocol handler reported a failure");
    EXPECT_EQ(ends.client->Bytes(), due ? std::string(monitor::kUncheckedReply) : "");
    EXPECT_EQ(ends.client->LastWordFor().size(), due ? 1u : 0u);
    if (due) {
      EXPECT_EQ(ends.client->LastWordFor()[0], monitor::SessionSink::DueFor::kMessage);
    }
    EXPECT_EQ(ends.server->Bytes(), "");
    EXPECT_EQ(session->Counters().toClient, due ? monitor::kUncheckedReply.size() : 0u);
  }
}

TEST_F(TrafficMonitorTest, APseudoStopTellsAClientThatWaitsForAStatusLine) {
  FakeHandler requester(host_, {});
  Endpoints waiting, idle;
  auto waitingSession = Open(waiting);
  auto idleSession = Open(idle);
  ASSERT_TRUE(waitingSession && idleSession);
  Feed(*waitingSession, SIDE_SERVER, "+OK\r\n");
  Feed(*idleSession, SIDE_SERVER, "+OK\r\n");
  const std::string delivered = waiting.client->Bytes();
  waiting.client->SetStatusDue(true);
  EXPECT_EQ(host::SendMessage(requester.Object(), MSGCLS_TRAFFIC_PROTOCOLLER, MSG_PSEUDO_STOP_ALL,
                              nullptr, nullptr, MSG_BUFFER_NONE),
            1);
  ASSERT_TRUE(monitor_.WaitStopWorkDone(1, kWait));
  EXPECT_TRUE(waitingSession->Ended());
  EXPECT_TRUE(idleSession->Ended());
  EXPECT_EQ(waiting.client->Bytes(), delivered + std::string(monitor::kStoppingReply));
  ASSERT_EQ(waiting.client->LastWordFor().size(), 1u);
  EXPECT_EQ(waiting.client->LastWordFor()[0], monitor::SessionSink::DueFor::kAnyCommand);
  EXPECT_EQ(idle.client->Bytes(), delivered);
}

// A claimed session must not fall back to plain relaying when its handler cannot be reached. The
// fixture's relayUnclaimed is on, yet it covers only sessions without a claimer, so here the
// session ends and the server gets no bytes.
TEST_F(TrafficMonitorTest, FailedProcessRequestEndsAClaimedSession) {
  FakeHandler handler(host_, {});
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  Feed(*session, SIDE_SERVER, "+OK\r\n");
  ASSERT_EQ(session->Claimer(), handler.Object());
  // The next detect goes out, its process request does not.
  host_.Faults().FailNth(framework::HostOp::kSendMessage, 2, ERR_UNEXPECTED);
  // A chunk on a claimed session takes two sends, detect and then process, so failing the second
  // one hits the process request.
  Feed(*session, SIDE_CLIENT, "STAT\r\n");
  EXPECT_TRUE(session->Ended());
  EXPECT_EQ(ends.server->Bytes(), "");  // nothing passed on unchecked
  host_.Faults().Clear();
}

// A handler's error answer to the creation message makes OpenSession return null. The handler
// still gets the closing message, so whatever it set up for the session can be undone, and the
// sink is closed although the caller never held a session.
TEST_F(TrafficMonitorTest, FailedCreationEndsTheSession) {
  FakeHandler::Config config;
  config.createdAnswer = ERR_NO_MEMORY;
  FakeHandler handler(host_, config);
  Endpoints ends;
  EXPECT_EQ(Open(ends), nullptr);
  EXPECT_EQ(handler.Count(MSG_SESSION_CREATED), 1u);
  EXPECT_EQ(handler.Count(MSG_SESSION_CLOSED), 1u);
  EXPECT_TRUE(ends.client->Closed());
  EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
}

TEST_F(TrafficMonitorTest, ProcessingMessagesGoToTheNamedSide) {
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  HostObject* target = session->MessageTarget();
  EXPECT_EQ(
      SendProcessingMessage(host_, target, SIDE_CLIENT, PS_PROCESSING, "X-Line\r\n", PS_PROCESSING),
      ERR_OK);
  EXPECT_EQ(SendProcessingMessage(host_, target, SIDE_SERVER, PS_PROCESSED, "NOOP\r\n"), ERR_OK);
  // No data: nothing to write.
  EXPECT_EQ(SendProcessingMessage(host_, target, SIDE_CLIENT, PS_PROCESSED, ""), ERR_OK);
  // A side that does not exist.
  EXPECT_EQ(SendProcessingMessage(host_, target, 7, PS_PROCESSED, "x"), ERR_BAD_PARAMETER);
  // Other message ids on the target are not processing messages.
  EXPECT_EQ(SendProcessingMessage(host_, target, SIDE_CLIENT, PS_PROCESSED, "y", 12345), ERR_OK);
  // Only the first message reached the client. The empty one had nothing to write, and "y" went
  // out under another message id, so it was answered with ERR_OK but not written.
  EXPECT_EQ(ends.client->Bytes(), "X-Line\r\n");
  EXPECT_EQ(ends.server->Bytes(), "NOOP\r\n");
  // A side that cannot take the bytes answers an error (a keep-alive sender
  // then takes back the reply it expected).
  ends.server->Refuse();
  EXPECT_EQ(
      SendProcessingMessage(host_, target, SIDE_SERVER, PS_PROCESSING, "NOOP\r\n", PS_PROCESSING),
      ERR_NOT_AVAILABLE);
}

TEST_F(TrafficMonitorTest, LargeProcessingMessageArrivesWhole) {
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  std::string big;
  // Numbered lines make a lost, repeated or swapped block visible. The text ends just past 307200
  // bytes, more than one block of 262144, so it cannot go out in a single write.
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    big += "line " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(SendProcessingMessage(host_, session->MessageTarget(), SIDE_CLIENT, PS_PROCESSED, big),
            ERR_OK);
  EXPECT_EQ(ends.client->Bytes(), big);
}

// What a processing message carries goes out in blocks of 256 KiB: one
// write for anything up to a block, a write per block beyond it.
TEST_F(TrafficMonitorTest, ProcessingMessagesGoOutInLargeBlocks) {
  // The expected writes are the size divided by the block, rounded up: 4 blocks and 3 bytes take 5
  // writes, and 9 MiB, or 9437184 / 262144, takes exactly 36.
  constexpr size_t kBlock = 256 * 1024;
  const struct {
    size_t size;
    size_t writes;
  } cases[] = {
      {1, 1},
      {6, 1},
      {16 * 1024 - 1, 1},
      {16 * 1024, 1},  // fills the first block exactly
      {16 * 1024 + 1, 1},
      {kBlock, 1},
      {kBlock + 1, 2},
      {4 * kBlock + 3, 5},
      {9 * 1024 * 1024, 36},
  };
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
      // Steps of 7 through 26 letters repeat only after 26 bytes, and the size shifts the start,
      // so misplaced bytes show up. For size 6 the payload begins "gnub".
      payload[i] = static_cast<char>('a' + (i * 7 + c.size) % 26);
    }
    // All cases share one session and sink, so writes are counted as a difference, while the bytes
    // and the counter are compared with the running total.
    const size_t writesBefore = ends.client->Writes();
    EXPECT_EQ(
        SendProcessingMessage(host_, session->MessageTarget(), SIDE_CLIENT, PS_PROCESSED, payload),
        ERR_OK);
    EXPECT_EQ(ends.client->Writes() - writesBefore, c.writes);
    expected += payload;
    EXPECT_EQ(ends.client->Bytes(), expected);
    EXPECT_EQ(session->Counters().toClient, expected.size());
  }
}

// A target closed at a session's end may hand its address to the next
// session's target at once (the allocator reuses it): the session that
// ended must neither shadow the new one's entry nor take it away.
TEST(TrafficMonitorTargets, ASessionOpenedWhileAnotherEndsKeepsItsClientProcess) {
  framework::Host host;
  Endpoints ends;
  Endpoints others;
  // Declared before the monitor because the line callback refers to it: it must exist for as long
  // as the monitor can still write a line.
  std::shared_ptr<MonitorSession> second;
  // The callback needs the monitor, which does not exist yet when the callback is made. This
  // pointer stays null until construction is over, and the callback does nothing before then.
  TrafficMonitor* opener = nullptr;
  TrafficMonitor monitor(
      host,
      [&](const std::string& line) {
        // Opens the second session from inside the first one's ending, the moment when an address
        // can be reused. The null check on second makes this happen once; otherwise the second
        // session's own end would open another.
        if (second == nullptr && opener != nullptr && line.find(": ended") != std::string::npos) {
          second = opener->OpenSession(others.client, others.server, 77);
        }
      },
      {});
  opener = &monitor;
  auto first = monitor.OpenSession(ends.client, ends.server, 11);
  ASSERT_NE(first, nullptr);
  HostObject* const firstTarget = first->MessageTarget();
  first->Close("test");
  ASSERT_NE(second, nullptr);
  // An answer of 11 would mean the ended session's entry shadowed the new one, and 0 that its
  // cleanup removed the new entry. The reuse itself is up to the allocator, so it is only
  // reported, not required.
  EXPECT_EQ(monitor.ClientProcessOf(second->MessageTarget()), 77u)
      << (second->MessageTarget() == firstTarget ? "the first target's address was reused" : "");
  second->Close("test");
}

// A session's lookup of its client process runs on the first question
// only, from whichever thread asks first.
TEST_F(TrafficMonitorTest, ClientProcessIsLookedUpOnceWhenFirstAskedFor) {
  std::atomic<int> lookups{0};
  Endpoints ends;
  // The pid is 0 and a lookup function is given instead. Its counter is atomic because any of the
  // asking threads may be the one that runs it.
  auto session = monitor_.OpenSession(ends.client, ends.server, 0, [&lookups] {
    ++lookups;
    return 4321u;
  });
  ASSERT_NE(session, nullptr);
  Endpoints others;
  auto without = Open(others);
  auto given = Open(others, 99);
  ASSERT_NE(without, nullptr);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(lookups.load(), 0);
  // The record still shows 0 because nobody has asked yet: opening a session does not run the
  // lookup.
  EXPECT_EQ(session->Record().clientProcessId, 0u);
  std::vector<std::thread> askers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      if (monitor_.ClientProcessOf(session->MessageTarget()) == 4321u) ++right;
    });
  }
  for (std::thread& asker : askers) asker.join();
  // All eight threads must get the real answer, including those that ask while the lookup is still
  // running; none may see the 0 from before it.
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(session->ClientProcess(), 4321u);
  EXPECT_EQ(lookups.load(), 1);
  // Without a lookup function the pid given at opening is the answer, 0 or 99. A null target
  // belongs to no session and also gives 0.
  EXPECT_EQ(monitor_.ClientProcessOf(without->MessageTarget()), 0u);
  EXPECT_EQ(monitor_.ClientProcessOf(given->MessageTarget()), 99u);
  EXPECT_EQ(monitor_.ClientProcessOf(nullptr), 0u);
  HostObject* const target = session->MessageTarget();
  session->Close("test");
  // Closing removes the target's entry, so the old pointer no longer leads to 4321.
  EXPECT_EQ(monitor_.ClientProcessOf(target), 0u);
}

// The route and user the front end sets reach the checks through the
// session's message target; any other object has no origin.
TEST_F(TrafficMonitorTest, OriginIsWhatTheFrontEndSet) {
  Endpoints ends;
  auto session = Open(ends);
  Endpoints others;
  auto other = Open(others);
  ASSERT_NE(session, nullptr);
  ASSERT_NE(other, nullptr);
  session->SetRoute("main");
  EXPECT_EQ(monitor_.OriginOf(session->MessageTarget()).route, "main");
  EXPECT_EQ(monitor_.OriginOf(session->MessageTarget()).user, "");
  session->SetClientUser("alice");
  session->SetClientUser("bob");  // the last USER counts
  EXPECT_EQ(monitor_.OriginOf(session->MessageTarget()).user, "bob");
  EXPECT_EQ(monitor_.OriginOf(other->MessageTarget()).route, "");
  EXPECT_EQ(monitor_.OriginOf(nullptr).route, "");
  HostObject* const target = session->MessageTarget();
  session->Close("test");
  EXPECT_EQ(monitor_.OriginOf(target).route, "");
  other->Close("test");
}

// What a listing of the live sessions shows: the client's address, what the
// session does, how old it is, and the session found by its target.
TEST_F(TrafficMonitorTest, ActivityAddressAndAgeForTheListing) {
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->ClientAddress(), "");
  session->SetClientAddress("127.0.0.1:40001");
  EXPECT_EQ(session->ClientAddress(), "127.0.0.1:40001");
  EXPECT_EQ(monitor_.SessionOf(session->MessageTarget()), session);
  EXPECT_EQ(monitor_.SessionOf(nullptr), nullptr);
  EXPECT_EQ(session->Activity(), monitor::SessionActivity::kGreeting);
  Feed(*session, SIDE_SERVER, "+OK ready\r\n");
  EXPECT_EQ(session->Activity(), monitor::SessionActivity::kGreeting);  // the client said nothing
  Feed(*session, SIDE_CLIENT, "USER a\r\n");
  EXPECT_EQ(session->Activity(), monitor::SessionActivity::kIdle);
  session->CheckBegan();
  EXPECT_EQ(session->Activity(), monitor::SessionActivity::kChecking);
  session->CheckEnded();
  EXPECT_EQ(session->Activity(), monitor::SessionActivity::kIdle);
  EXPECT_GE(session->Age(), std::chrono::steady_clock::duration::zero());
  EXPECT_LT(session->Age(), std::chrono::hours(1));
  const struct {
    monitor::SessionActivity activity;
    const char* name;
  } names[] = {
      {monitor::SessionActivity::kGreeting, "greeting"},
      {monitor::SessionActivity::kIdle, "idle"},
      {monitor::SessionActivity::kReceiving, "receiving"},
      {monitor::SessionActivity::kChecking, "checking"},
      {monitor::SessionActivity::kDelivering, "delivering"},
  };
  for (const auto& n : names) {
    EXPECT_STREQ(monitor::ActivityName(n.activity), n.name);
  }
  HostObject* const target = session->MessageTarget();
  session->Close("test");
  EXPECT_EQ(monitor_.SessionOf(target), nullptr);
}

// Two threads write to the same client sink, one by processing messages and one by fed chunks. The
// order in which they mix is free, but each write has to arrive in one piece.
TEST_F(TrafficMonitorTest, KeepAliveWritesFromAnotherThreadWhileFeeding) {
  FakeHandler handler(host_, {});
  Endpoints ends;
  auto session = Open(ends);
  ASSERT_NE(session, nullptr);
  HostObject* target = session->MessageTarget();
  std::thread keepAlive([&] {
    for (int i = 0; i < 200; ++i) {
      SendProcessingMessage(host_, target, SIDE_CLIENT, PS_PROCESSING, "K\r\n", PS_PROCESSING);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Feed(*session, SIDE_SERVER, "S\r\n");
  }
  keepAlive.join();
  const std::string received = ends.client->Bytes();
  size_t keepAlives = 0;
  size_t chunks = 0;
  // Steps past each match, 3 bytes for a keep-alive and 5 for a bracketed chunk. A piece split by
  // the other thread's write would not match and would lower the count.
  for (size_t at = 0; (at = received.find("K\r\n", at)) != std::string::npos; at += 3) {
    ++keepAlives;
  }
  for (size_t at = 0; (at = received.find("<S\r\n>", at)) != std::string::npos; at += 5) {
    ++chunks;
  }
  EXPECT_EQ(keepAlives, 200u);
  EXPECT_EQ(chunks, 200u);
  // The total of 600 + 1000 bytes leaves no room for stray bytes beside the counted pieces.
  EXPECT_EQ(received.size(), 200u * 3 + 200u * 5);
}

TEST_F(TrafficMonitorTest, PseudoStopAllEndsTheRequestersSessionsFromAnotherThread) {
  FakeHandler requester(host_, {});  // claims every session it sees

  Endpoints claimedEnds, unclaimedEnds, foreignEnds;
  auto claimed = Open(claimedEnds);
  // This session gets no chunk, so nobody ever claims it. It is expected to end all the same,
  // since it has no other claimer.
  auto unclaimed = Open(unclaimedEnds);
  auto foreign = Open(foreignEnds);
  ASSERT_TRUE(claimed && unclaimed && foreign);
  Feed(*claimed, SIDE_SERVER, "+OK\r\n");
  ASSERT_EQ(claimed->Claimer(), requester.Object());

  // A session another handler claimed: registered after the requester, it
  // has the last word on the claimer of the one session it wants.
  HostObject* other = host_.NewObject(nullptr, 0);
  host_.AddHandler(
      other, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
      [&](uint32_t, uint32_t id, HostObject*, HostObject* context, void* buffer, int32_t) {
        // Answering ERR_OK without touching the buffer leaves the requester's claim on the other
        // sessions as it is.
        if (context != foreign->MessageTarget()) {
          return ERR_OK;
        }
        if (id == MSG_DETECT) {
          *static_cast<TrafficProtocoller::detect_request_t*>(buffer)->claimerOut = other;
          return 1;
        }
        if (id == MSG_PROCESS) {
          *static_cast<TrafficProtocoller::process_request_t*>(buffer)->statusOut = PS_PROCESSING;
          return 1;
        }
        return ERR_OK;
      });
  Feed(*foreign, SIDE_SERVER, "+OK\r\n");
  ASSERT_EQ(foreign->Claimer(), other);

  // The requester is the sender, and that decides which sessions end: its own and the unclaimed
  // ones, but not the one claimed by another handler.
  EXPECT_EQ(host::SendMessage(requester.Object(), MSGCLS_TRAFFIC_PROTOCOLLER, MSG_PSEUDO_STOP_ALL,
                              nullptr, nullptr, MSG_BUFFER_NONE),
            1);
  // The send returns before the sessions have ended, since another thread ends them. Without this
  // wait the checks below would race with it.
  ASSERT_TRUE(monitor_.WaitStopWorkDone(1, kWait));
  EXPECT_TRUE(claimed->Ended());
  EXPECT_TRUE(unclaimed->Ended());
  EXPECT_FALSE(foreign->Ended());
  EXPECT_EQ(claimed->EndReason(), "the protocol handler stopped");
  // The unclaimed session's pseudo stop names the requester as claimer too, so both entries are
  // the same object.
  const std::vector<HostObject*> claimers = requester.PseudoStopClaimers();
  ASSERT_EQ(claimers.size(), 2u);
  EXPECT_EQ(claimers[0], requester.Object());
  EXPECT_EQ(claimers[1], requester.Object());
  EXPECT_EQ(monitor_.OpenSessionCount(), 1u);

  // Closed while its handler is still registered, so the handler gets the closing message. The
  // handler goes next and its object last, as the callback uses locals of this test.
  foreign->Close("test");
  host_.RemoveHandlers(other, MSGCLS_TRAFFIC_PROTOCOLLER);
  host::CloseObject(other);
}

TEST_F(TrafficMonitorTest, StateBroadcastReachesTaskStateSubscribers) {
  std::vector<uint32_t> states;
  HostObject* listener = host_.NewObject(nullptr, 0);
  host_.AddHandler(listener, MSGCLS_TASK_STATE, host_.TaskManager(), PID_TRAFFIC_MONITOR,
                   [&](uint32_t, uint32_t id, HostObject* sender, HostObject*, void*, int32_t) {
                     EXPECT_EQ(host::GetDwordProperty(sender, PROP_PLUGIN_ID), PID_TRAFFIC_MONITOR);
                     // The message id itself is the new state. The callback has run by the time
                     // BroadcastState returns, so the list needs no lock.
                     states.push_back(id);
                     return ERR_OK;
                   });
  monitor_.BroadcastState(TASK_STATE_PAUSED);
  monitor_.BroadcastState(TASK_STATE_RUNNING);
  EXPECT_EQ(states, (std::vector<uint32_t>{TASK_STATE_PAUSED, TASK_STATE_RUNNING}));
  EXPECT_EQ(monitor_.State(), TASK_STATE_RUNNING);
  host_.RemoveHandlers(listener, MSGCLS_TASK_STATE);
  host::CloseObject(listener);
}

TEST_F(TrafficMonitorTest, EndedSessionsLeaveNoObjectsBehind) {
  // Counted before the handler exists. The inner block then destroys the handler and each round
  // drops its session, so a higher count afterwards means that one of them left an object behind.
  const size_t before = host_.LiveObjectCount();
  {
    FakeHandler handler(host_, {});
    for (int i = 0; i < 5; ++i) {
      Endpoints ends;
      auto session = Open(ends);
      ASSERT_NE(session, nullptr);
      Feed(*session, SIDE_SERVER, "+OK\r\n");
      session->Close("test");
      EXPECT_TRUE(session->WaitEnded(kWait));
    }
  }
  EXPECT_EQ(host_.LiveObjectCount(), before);
}

TEST(TrafficMonitorLifetimeTest, DestructionEndsOpenSessions) {
  framework::Host host;
  Endpoints ends;
  // Held outside the block so that the session object outlives the monitor and can be asked
  // whether it ended. The monitor's destructor has to end it, as nothing here calls Close.
  std::shared_ptr<MonitorSession> session;
  {
    TrafficMonitor monitor(host);
    session = monitor.OpenSession(ends.client, ends.server, 0);
    ASSERT_NE(session, nullptr);
  }
  EXPECT_TRUE(session->Ended());
  EXPECT_TRUE(ends.client->Closed());
  EXPECT_TRUE(ends.server->Closed());
}

}  // namespace
}  // namespace monitor_test
