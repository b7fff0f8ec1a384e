// The task with real session processors.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/fault_injector.h"
#include "tests/task/task_fixture.h"

namespace {

using task_test::FakeSession;
using task_test::TaskTest;
using Lines = std::vector<std::string>;

// Upper limit for a wait that normally ends much sooner; it turns a trace line that never comes
// into a failed check instead of a test that hangs.
constexpr auto kGenerous = std::chrono::seconds(30);

// The length read so far is also the next offset. A failed read ends the loop like the end of the
// content and is not reported, so the result may then be short.
std::string ReadIo(HostObject* io) {
  std::string bytes;
  char buffer[1024];
  for (;;) {
    uint32_t count = 0;
    if (HostFailed(host::ReadAt(io, &count, bytes.size(), buffer, sizeof(buffer))) || count == 0) {
      return bytes;
    }
    bytes.append(buffer, count);
  }
}

// What the message target of a session was sent.
struct Delivery {
  uint32_t msgId;
  int32_t direction;
  uint32_t status;
  // Copied while the message is being handled, so it does not depend on the IO object later. A
  // message without a data object gives an empty string as well.
  std::string bytes;
};

class SessionsTest : public TaskTest {
 protected:
  // Sessions created while the task is not running get no processor, so each test starts with a
  // running task. If the assertion fails, GoogleTest skips the test body.
  void SetUp() override {
    OfferTrafficMonitor();
    ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  }

  // A session whose message target records the processing messages it gets.
  void Prepare(FakeSession& session) {
    session.lock = host_.NewSessionLock();
    session.target = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
    // The handler keeps a pointer to the fixture and may be called from several threads at once in
    // the tests that use them.
    host_.AddHandler(session.target, MSGCLS_TRAFFIC_PROTOCOLLER, session.target, 0,
                     [this](uint32_t, uint32_t msgId, HostObject*, HostObject*, void* buffer,
                            int32_t) -> HostError {
                       if (!IsRecordOfKind(buffer, SER_PROCESS_MSG)) {
                         return 0;
                       }
                       // The buffer is taken as a cSerializable first and then cast down to the
                       // record. Going straight from void* to the record would be right only if
                       // both had the same address.
                       auto* const message = static_cast<TrafficProtocoller::process_msg_t*>(
                           static_cast<cSerializable*>(buffer));
                       // Also held while the content is read, so deliveries from different threads
                       // are recorded one after the other.
                       std::lock_guard<std::mutex> lock(deliveriesMutex_);
                       deliveries_.push_back(Delivery{
                           msgId, message->direction, message->status,
                           message->data != nullptr ? ReadIo(message->data) : std::string()});
                       return 0;
                     });
  }

  // Gives a copy, so the caller can look through it without the mutex while other threads go on
  // delivering.
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(deliveriesMutex_);
    return deliveries_;
  }

  std::mutex deliveriesMutex_;
  std::vector<Delivery> deliveries_;
};

TEST_F(SessionsTest, ASessionCreatedWhileRunningGetsAProcessor) {
  FakeSession session;
  Prepare(session);
  EXPECT_EQ(CreateSession(session), ERR_OK);
  EXPECT_NE(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 1);
  EXPECT_EQ(TaskLines(), (Lines{"pop3\tSession created (session count is 1)"}));

  EXPECT_EQ(CloseSession(session), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  // The count in a line is the one after the change: 1 for the first creation, 0 once it is
  // closed.
  EXPECT_EQ(TaskLines(), (Lines{"pop3\tSession created (session count is 1)",
                                "pop3\tSession stopped (session count is 0)"}));
}

TEST_F(SessionsTest, ASecondCreationOfTheSameSessionKeepsItsProcessor) {
  FakeSession session;
  Prepare(session);
  ASSERT_EQ(CreateSession(session), ERR_OK);
  // The first processor is still alive during the second creation, so a replacement would have to
  // show as a different value.
  const uintptr_t processor = session.ProcessorWord();
  EXPECT_EQ(CreateSession(session), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), processor);
  EXPECT_EQ(Task()->sessionCount, 1);
  EXPECT_EQ(CloseSession(session), ERR_OK);
  // Had the second creation been counted, one close would leave 1 here.
  EXPECT_EQ(Task()->sessionCount, 0);
}

TEST_F(SessionsTest, DetectAnswersTheProcessorsVerdict) {
  FakeSession session;
  Prepare(session);
  ASSERT_EQ(CreateSession(session), ERR_OK);

  struct Step {
    int32_t side;
    std::string chunk;
    int32_t verdict;
    HostError answer;
  };
  // The order matters, as all steps go to one processor that remembers the dialogue: the greeting
  // alone is not recognised, the client's UIDL makes it POP3, the server's reply keeps that, and
  // RETR moves on to retrieving.
  const Step steps[] = {
      {SIDE_SERVER, "+OK POP3 ready\r\n", VERDICT_NOT_RECOGNISED, 0},
      {SIDE_CLIENT, "UIDL\r\n", VERDICT_POP3, 1},
      {SIDE_SERVER, "+OK\r\n1 abc\r\n.\r\n", VERDICT_POP3, 1},
      {SIDE_CLIENT, "RETR 1\r\n", VERDICT_POP3_RETRIEVING, 1},
  };
  for (const Step& step : steps) {
    // Set anew for each step, so a value left by the step before cannot pass the checks.
    int32_t verdict = -7;
    HostObject* claimer = nullptr;
    uint32_t extra = 0;
    EXPECT_EQ(Detect(session, step.side, step.chunk, &verdict, &claimer, &extra), step.answer)
        << step.chunk;
    EXPECT_EQ(verdict, step.verdict) << step.chunk;
    // The claimer is written even for the greeting, which is answered 0; only the answer tells
    // whether the session is recognised.
    EXPECT_EQ(claimer, task_) << step.chunk;
    EXPECT_EQ(extra, 2u) << step.chunk;
  }
  CloseSession(session);
}

TEST_F(SessionsTest, ClientChunksGoOnToTheServer) {
  FakeSession session;
  Prepare(session);
  ASSERT_EQ(CreateSession(session), ERR_OK);
  uint32_t status = 0;
  EXPECT_EQ(Process(session, SIDE_CLIENT, "USER me\r\n", task_, &status), 1);
  EXPECT_EQ(status, PS_PROCESSING);
  const std::vector<Delivery> deliveries = Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // The direction names the side the chunk goes to, not the one it came from. No detect request
  // came first, so passing on does not wait for a verdict.
  EXPECT_EQ(deliveries[0].direction, SIDE_SERVER);
  EXPECT_EQ(deliveries[0].bytes, "USER me\r\n");
  CloseSession(session);
}

TEST_F(SessionsTest, PseudoStopForThisTaskEndsTheProcessor) {
  FakeSession session;
  Prepare(session);
  ASSERT_EQ(CreateSession(session), ERR_OK);
  EXPECT_EQ(PseudoStop(session, task_), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  EXPECT_EQ(TaskLines().back(), "pop3\tSession pseudo stopped (session count is 0)");
}

TEST_F(SessionsTest, AFailedInitLeavesTheSessionWithoutProcessor) {
  FakeSession session;
  Prepare(session);
  // The analyzer's collector cannot be made.
  host_.Faults().FailNth(framework::HostOp::kCreateObject, 1, ERR_NO_MEMORY, true);
  // The fault is set after Prepare and cleared before the checks, so only this call runs under it.
  const HostError code = CreateSession(session);
  host_.Faults().Clear();
  // The injected ERR_NO_MEMORY does not come through; the task answers with its own code and
  // neither counts nor traces the session.
  EXPECT_EQ(code, ERR_NOT_AVAILABLE);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  EXPECT_TRUE(TaskLines().empty());
}

TEST_F(SessionsTest, SessionsCreatedAfterPauseGetNoProcessorButOldOnesGoOn) {
  FakeSession running;
  Prepare(running);
  ASSERT_EQ(CreateSession(running), ERR_OK);
  ASSERT_EQ(SetState(TASK_REQUEST_PAUSE), ERR_OK);
  FakeSession paused;
  Prepare(paused);
  EXPECT_EQ(CreateSession(paused), ERR_OK);
  EXPECT_EQ(paused.ProcessorWord(), 0u);
  // The 1 is the session from before the pause; the paused one was not counted.
  EXPECT_EQ(Task()->sessionCount, 1);
  uint32_t status = 0;
  EXPECT_EQ(Process(running, SIDE_CLIENT, "NOOP\r\n", task_, &status), 1);
  EXPECT_EQ(Deliveries().size(), 1u);
  CloseSession(running);
  CloseSession(paused);
}

// Waits for a trace line that begins with `prefix`.
class LineWaiter {
 public:
  explicit LineWaiter(framework::TraceSink& sink, std::string prefix)
      : sink_(sink), prefix_(std::move(prefix)) {
    // Only lines written after this point are noticed, so the waiter has to exist before the
    // request that causes the line.
    sink_.SetWriter([this](const framework::TraceLine& line) {
      if (line.text.rfind(prefix_, 0) == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = true;
        cv_.notify_all();
      }
    });
  }
  // The writer refers to this object, so it must be taken out of the sink before the members go
  // away.
  ~LineWaiter() { sink_.SetWriter(nullptr); }
  LineWaiter(const LineWaiter&) = delete;
  LineWaiter& operator=(const LineWaiter&) = delete;

  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // seen_ stays set, so a line that came before the call is not missed. False means that the
    // time ran out.
    return cv_.wait_for(lock, kGenerous, [this] { return seen_; });
  }

 private:
  framework::TraceSink& sink_;
  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// SetState does not return before the count is 0, so the sessions must be ended from another
// thread, which the broadcast hook starts.
TEST_F(SessionsTest, StopWaitsUntilTheMonitorHasEndedEverySession) {
  FakeSession sessions[2];
  for (FakeSession& session : sessions) {
    Prepare(session);
    ASSERT_EQ(CreateSession(session), ERR_OK);
  }
  // Drops the two creation lines, so that the expected list begins with the stop request.
  host_.Trace().ClearLines();
  LineWaiter waiter(host_.Trace(), "pop3\tStill 2 sessions to wait...");
  std::thread monitorThread;
  std::atomic<bool> sawLine{false};
  stopAllAnswer_ = 1;
  onStopAll_ = [&] {
    // The monitor ends the sessions from another thread while the task waits.
    monitorThread = std::thread([&] {
      // Holding back until the progress line is out ensures that it shows 2 sessions; ending one
      // earlier could change the number. After a timeout the sessions are ended all the same, so
      // the stop can finish.
      sawLine = waiter.Wait();
      for (FakeSession& session : sessions) {
        PseudoStop(session, task_);
      }
    });
  };
  EXPECT_EQ(SetState(TASK_REQUEST_STOP), ERR_OK);
  // The last pseudo stop may still be writing its line when SetState returns, so the lines are
  // read only after the join.
  monitorThread.join();
  EXPECT_TRUE(sawLine);
  EXPECT_EQ(Task()->sessionCount, 0);

  // More progress lines may appear, one per second, also between the
  // pseudo stops (the count a line shows was read before the line was
  // written): only the first one is in a fixed place. A pseudo stop's line
  // is written after its count went down, so the stop's last line may come
  // before the last pseudo stop's line; it comes after the first one.
  Lines lines = TaskLines();
  Lines withoutRepeats;
  bool progressSeen = false;
  size_t processed = 0;
  // Past the last index means not found yet; a final line that comes before the first pseudo stop
  // then fails the comparison.
  size_t firstStop = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("pop3\tStill ", 0) == 0) {
      if (progressSeen) {
        continue;
      }
      progressSeen = true;
    }
    if (line == "pop3\tStop request processed") {
      ++processed;
      EXPECT_GT(i, firstStop);
      // Left out of the list because its place can vary; it is counted and checked against
      // firstStop instead.
      continue;
    }
    if (line == "pop3\tSession pseudo stopped (session count is 1)") {
      firstStop = i;
    }
    withoutRepeats.push_back(line);
  }
  EXPECT_EQ(processed, 1u);
  EXPECT_EQ(withoutRepeats, (Lines{"pop3\tProcessing stop request...", "pop3\tReleasing trafmon",
                                   "pop3\tSending pseudo stop", "pop3\tWaiting sessions (if any)",
                                   "pop3\tStill 2 sessions to wait...",
                                   "pop3\tSession pseudo stopped (session count is 1)",
                                   "pop3\tSession pseudo stopped (session count is 0)"}));
  EXPECT_EQ(Broadcasts().back(), TASK_STATE_STOPPED);
}

// A stop that begins while a session is being created, after the creation
// saw the task running and before it stored the processor: the stop's
// pseudo stops find no processor for that session. The creation then
// refuses the session itself, and the stop ends at once instead of waiting
// for the session to close by itself.
TEST_F(SessionsTest, AStopRacingACreationEndsPromptly) {
  FakeSession session;
  Prepare(session);
  std::mutex mutex;
  std::condition_variable changed;
  bool pseudoStopsSent = false;
  bool stopEnded = false;
  std::thread stopper;
  stopAllAnswer_ = 1;
  onStopAll_ = [&] {
    // Like the monitor: the sessions it knows are pseudo stopped; this one
    // has no processor yet.
    PseudoStop(session, task_);
    std::lock_guard<std::mutex> lock(mutex);
    pseudoStopsSent = true;
    changed.notify_all();
  };
  std::atomic<bool> started{false};
  const std::thread::id creator = std::this_thread::get_id();
  host_.Trace().SetWriter([&](const framework::TraceLine& line) {
    // Between the count and the stored processor, on the creating thread.
    if (std::this_thread::get_id() != creator || line.text.rfind("pop3\tSession created", 0) != 0 ||
        started.exchange(true)) {
      return;
    }
    stopper = std::thread([&] {
      SetState(TASK_REQUEST_STOP);
      std::lock_guard<std::mutex> lock(mutex);
      stopEnded = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kGenerous, [&] { return pseudoStopsSent; });
  });
  EXPECT_EQ(CreateSession(session), ERR_NOT_AVAILABLE);
  host_.Trace().SetWriter(nullptr);
  ASSERT_TRUE(started);
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    ended = changed.wait_for(lock, kGenerous, [&] { return stopEnded; });
  }
  if (!ended) {
    CloseSession(session);  // lets the stop end, so that the thread can be joined
  }
  stopper.join();
  EXPECT_TRUE(ended) << "the stop waited for a session created while it began";
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  const Lines lines = TaskLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "pop3\tSession refused: the task stops (session count is 0)"),
            lines.end());
  EXPECT_EQ(Broadcasts().back(), TASK_STATE_STOPPED);
}

TEST_F(SessionsTest, ManySessionsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kSessionsPerThread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> claimed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSessionsPerThread; ++i) {
        FakeSession session;
        Prepare(session);
        if (CreateSession(session) != ERR_OK) {
          // A failed creation is not reported here but shows below, where the sums fall short of 8
          // * 10 = 80.
          continue;
        }
        int32_t verdict = 0;
        Detect(session, SIDE_SERVER, "+OK ready\r\n", &verdict);
        if (Detect(session, SIDE_CLIENT, "APOP me 0123\r\n", &verdict) == 1) {
          ++claimed;
        }
        uint32_t status = 0;
        Process(session, SIDE_CLIENT, "APOP me 0123\r\n", task_, &status);
        CloseSession(session);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(claimed.load(), kThreads * kSessionsPerThread);
  EXPECT_EQ(Task()->sessionCount, 0);
  // One delivery for each session: the two detect requests pass nothing on, only the process
  // request does.
  EXPECT_EQ(Deliveries().size(), static_cast<size_t>(kThreads * kSessionsPerThread));
}

// The host's session lock cannot be taken: requests then go on without it,
// and a close may come while another thread is inside the processor. The
// processor must outlive every request that holds it (under AddressSanitizer
// and ThreadSanitizer a processor freed under a request is caught).
TEST_F(SessionsTest, ACloseRacingARequestWithoutTheSessionLock) {
  // Sticky, so each attempt to take a lock fails from the first one on, in all rounds until Clear.
  host_.Faults().FailNth(framework::HostOp::kLock, 1, ERR_NOT_AVAILABLE, /*sticky=*/true);
  for (int round = 0; round < 200; ++round) {
    FakeSession session;
    Prepare(session);
    ASSERT_EQ(CreateSession(session), ERR_OK);
    uint32_t status = 0;
    Process(session, SIDE_SERVER, "+OK ready\r\n", task_, &status);
    // Holds the threads back until all three exist, which makes it likelier that the close falls
    // among their requests.
    std::atomic<bool> go{false};
    std::vector<std::thread> requests;
    for (int t = 0; t < 3; ++t) {
      requests.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          uint32_t taken = 0;
          // The answers are not checked, because a request may come before or after the close and
          // both are allowed.
          Process(session, SIDE_CLIENT, "NOOP\r\n", task_, &taken);
          int32_t verdict = 0;
          Detect(session, SIDE_SERVER, "+OK\r\n", &verdict);
          Process(session, SIDE_SERVER, "+OK\r\n", task_, &taken);
        }
      });
    }
    go.store(true);
    std::this_thread::yield();
    CloseSession(session);
    // The threads use the session and the flag by reference, and late chunks may still be
    // delivered, so the join comes before the count is read and the round ends.
    for (std::thread& thread : requests) thread.join();
    // Closed: no processor, and a chunk goes nowhere.
    EXPECT_EQ(session.ProcessorWord(), 0u);
    const size_t delivered = Deliveries().size();
    uint32_t after = 0;
    Process(session, SIDE_CLIENT, "NOOP\r\n", task_, &after);
    // The status is the same as for a chunk that was passed on; only the unchanged number of
    // deliveries shows that this one went nowhere.
    EXPECT_EQ(after, PS_PROCESSING);
    EXPECT_EQ(Deliveries().size(), delivered);
  }
  host_.Faults().Clear();
  EXPECT_EQ(Task()->sessionCount, 0);
}

}  // namespace
