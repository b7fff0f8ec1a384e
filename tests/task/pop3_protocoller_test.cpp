/*
 * Drives the POP3 task through the fixture's host and checks what each request leaves behind: the
 * state word, the linked monitor, the session count, the broadcasts and the trace lines. The state
 * requests come first, then the traffic messages, which are sent as records bound to a
 * FakeSession. No session here is given a real processor, so detect, process, pseudo stop and
 * close are seen on the paths that work without one. The tests with spoilt records first bring the
 * task to the running state, so that a refusal cannot be put down to the state.
 */
#include "task/pop3_protocoller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/task/task_fixture.h"

using namespace pop3;  // the plug-in under test

namespace {

using task_test::Bind;
using task_test::FakeSession;
using task_test::TaskTest;
using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;
using TrafficProtocoller::session_t;
using Lines = std::vector<std::string>;

// Put into out-values before a call; a value still equal to it afterwards shows that the task did
// not write there.
constexpr uint32_t kUntouched = 0x5a5a5a5au;
// A made-up address that serves as a claimer different from task_; no object is created behind it.
HostObject* const kOtherTask = reinterpret_cast<HostObject*>(0x7000);

TEST_F(TaskTest, HostFillsTheTaskManagerAndInitDoneClearsTheRest) {
  EXPECT_EQ(Task()->taskManager, host_.TaskManager());
  EXPECT_EQ(Task()->trafficMonitor, nullptr);
  EXPECT_EQ(Task()->sessionCount, 0);
  EXPECT_NE(Task()->state, TASK_STATE_RUNNING);
}

// With 4-byte pointers the manager, monitor and count lie at 4, 8 and 12; with 8-byte pointers
// they lie at 8, 16 and 24.
TEST(TaskLayout, InstanceFieldsFollowTheHeaderWords) {
  EXPECT_EQ(kTaskHeaderSize, 2 * sizeof(void*));
  EXPECT_EQ(kTaskStateOffset, 0u);
  EXPECT_EQ(kTaskManagerOffset, sizeof(void*) == 4 ? 4u : 8u);
  EXPECT_EQ(kTrafficMonitorOffset, kTaskManagerOffset + sizeof(void*));
  EXPECT_EQ(kSessionCountOffset, kTrafficMonitorOffset + sizeof(void*));
  // The instance needs room for four bytes from the count's offset on: at least 16 bytes in all
  // with 4-byte pointers, 28 with 8-byte ones.
  EXPECT_LE(kSessionCountOffset + 4, CPOP3Protocoller::kInstanceSize);
}

// Raw memory filled with 0xa5 takes the place of an object, so a byte that the construction
// changes shows up wherever it lies.
TEST(TaskConstruction, WritesOnlyTheDispatchWord) {
  alignas(void*) unsigned char memory[2 * sizeof(void*) + CPOP3Protocoller::kInstanceSize];
  std::memset(memory, 0xa5, sizeof(memory));
  auto* const object = reinterpret_cast<HostObject*>(memory);

  EXPECT_EQ(CPOP3Protocoller::OnConstruct(object, 0), ERR_OK);
  for (unsigned char byte : memory) {
    ASSERT_EQ(byte, 0xa5) << "flag 0 constructs nothing";
  }

  EXPECT_EQ(CPOP3Protocoller::OnConstruct(object, 1), ERR_OK);
  void* dispatch = nullptr;
  std::memcpy(&dispatch, memory, sizeof(dispatch));
  // ~0ull / 0xff is 0x0101010101010101, and times 0xa5 it gives a word made of 0xa5 bytes, which
  // the cast cuts to pointer size. The check says that the first word no longer holds the fill
  // pattern.
  EXPECT_NE(reinterpret_cast<uintptr_t>(dispatch), static_cast<uintptr_t>(~0ull / 0xff * 0xa5));
  for (size_t i = sizeof(void*); i < sizeof(memory); ++i) {
    ASSERT_EQ(memory[i], 0xa5) << "byte " << i << " was written";
  }
  // A null object is accepted even with the flag that asks for construction.
  EXPECT_EQ(CPOP3Protocoller::OnConstruct(nullptr, 1), ERR_OK);
}

struct MethodCase {
  uint32_t position;
  HostError answer;
};

// GoogleTest finds this overload through the argument's namespace and uses it in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << "position " << c.position; }

class TaskMethodTest : public TaskTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(TaskMethodTest, OtherMethodsAnswerFixedCodes) {
  EXPECT_EQ(host_.CallTaskMethod(task_, GetParam().position, 7), GetParam().answer);
  // None of these methods may change the state in a way that the host hears of.
  EXPECT_TRUE(Broadcasts().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskMethodTest,
                         ::testing::Values(MethodCase{0, ERR_OK}, MethodCase{1, ERR_OK},
                                           MethodCase{2, ERR_NOT_IMPLEMENTED},
                                           MethodCase{4, ERR_OK}));

TEST_F(TaskTest, RunLinksTheTrafficMonitor) {
  OfferTrafficMonitor();
  EXPECT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(Task()->state, TASK_STATE_RUNNING);
  EXPECT_EQ(Task()->trafficMonitor, monitor_);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING}));
}

// A failed run is not silent: the state moves to failed and that state is broadcast, besides the
// failure code in the answer.
TEST_F(TaskTest, RunWithoutTheServiceFails) {
  const HostError code = SetState(TASK_REQUEST_RUN);
  EXPECT_TRUE(HostFailed(code)) << code;
  EXPECT_EQ(Task()->state, TASK_STATE_FAILED);
  EXPECT_EQ(Task()->trafficMonitor, nullptr);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_FAILED}));
}

TEST_F(TaskTest, RunTwiceKeepsTheLinkedService) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  HostObject* const other = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  // Another object takes the service's name before the second request, so a link that followed the
  // later registration would show in trafficMonitor.
  host_.RegisterService("TrafficMonitor", other);
  EXPECT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(Task()->trafficMonitor, monitor_);
  EXPECT_EQ(Task()->state, TASK_STATE_RUNNING);
  // A repeated run request is broadcast although the state stays the same, unlike a repeated state
  // from the monitor, which MirrorsTheTrafficMonitorsState expects only once.
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING, TASK_STATE_RUNNING}));
  // The state handler is registered again and still works.
  SendMonitorState(TASK_STATE_PAUSED, monitor_);
  EXPECT_EQ(Task()->state, TASK_STATE_PAUSED);
}

TEST_F(TaskTest, PauseKeepsTheServiceLinked) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(SetState(TASK_REQUEST_PAUSE), ERR_OK);
  EXPECT_EQ(Task()->state, TASK_STATE_PAUSED);
  EXPECT_EQ(Task()->trafficMonitor, monitor_);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING, TASK_STATE_PAUSED}));
  EXPECT_TRUE(TaskLines().empty());
}

class OtherRequestTest : public TaskTest, public ::testing::WithParamInterface<uint32_t> {};

// These values lead straight to the stopped state: the monitor stays linked, and none of the lines
// that TASK_REQUEST_STOP writes appear.
TEST_P(OtherRequestTest, StopsWithoutTheStopProcedure) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(SetState(GetParam()), ERR_OK);
  EXPECT_EQ(Task()->state, TASK_STATE_STOPPED);
  EXPECT_EQ(Task()->trafficMonitor, monitor_) << "no stop procedure";
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING, TASK_STATE_STOPPED}));
  EXPECT_TRUE(TaskLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, OtherRequestTest, ::testing::Values(0u, 3u, 5u, 0xffffffffu));

// The task was never run, so there is nothing to release, yet the releasing and sending lines
// still come. Only the waiting line is missing.
TEST_F(TaskTest, StopWithoutLinkedServiceStillWritesItsLines) {
  EXPECT_EQ(SetState(TASK_REQUEST_STOP), ERR_OK);
  EXPECT_EQ(Task()->state, TASK_STATE_STOPPED);
  EXPECT_EQ(TaskLines(), (Lines{"pop3\tProcessing stop request...", "pop3\tReleasing trafmon",
                                "pop3\tSending pseudo stop", "pop3\tStop request processed"}));
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_STOPPED}));
}

class StopAnswerTest : public TaskTest, public ::testing::WithParamInterface<HostError> {};

// Exactly 1 adds the waiting line; 0, 2 and a failure code go straight on to the last line. No
// session exists in these cases, so the wait after a 1 ends at once and SetState can return on
// this thread.
TEST_P(StopAnswerTest, WaitsOnlyWhenThePseudoStopBroadcastAnswersOne) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  stopAllAnswer_ = GetParam();
  int stopAllCalls = 0;
  // The hook counts the pseudo stop broadcasts; one stop request must send exactly one, whatever
  // it is answered.
  onStopAll_ = [&] { ++stopAllCalls; };
  EXPECT_EQ(SetState(TASK_REQUEST_STOP), ERR_OK);
  EXPECT_EQ(stopAllCalls, 1);
  EXPECT_EQ(Task()->state, TASK_STATE_STOPPED);
  EXPECT_EQ(Task()->trafficMonitor, nullptr);
  Lines expected{"pop3\tProcessing stop request...", "pop3\tReleasing trafmon",
                 "pop3\tSending pseudo stop"};
  if (GetParam() == 1) {
    expected.push_back("pop3\tWaiting sessions (if any)");
  }
  expected.push_back("pop3\tStop request processed");
  EXPECT_EQ(TaskLines(), expected);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING, TASK_STATE_STOPPED}));
}

// The 2 tells a comparison with 1 apart from a test for just any positive answer.
INSTANTIATE_TEST_SUITE_P(Answers, StopAnswerTest, ::testing::Values(0, 1, 2, ERR_UNEXPECTED));

TEST_F(TaskTest, StopReleasesTheServiceAndRunLinksItAgain) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  ASSERT_EQ(SetState(TASK_REQUEST_STOP), ERR_OK);
  EXPECT_EQ(Task()->trafficMonitor, nullptr);
  // No longer linked: the monitor's state is not mirrored.
  SendMonitorState(TASK_STATE_PAUSED, monitor_);
  EXPECT_EQ(Task()->state, TASK_STATE_STOPPED);
  // The second run has to find the service again, because the stop has set the link to null; the
  // registration made at the start still serves.
  EXPECT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(Task()->trafficMonitor, monitor_);
}

TEST_F(TaskTest, MirrorsTheTrafficMonitorsState) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  // The monitor's state is taken over as it comes, with no check against the known states, so an
  // arbitrary 0x1234 works here.
  EXPECT_EQ(SendMonitorState(0x1234, monitor_), ERR_OK);
  EXPECT_EQ(Task()->state, 0x1234u);
  // The same state again changes nothing and is not broadcast again.
  SendMonitorState(0x1234, monitor_);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING, 0x1234u}));
}

TEST_F(TaskTest, IgnoresStatesFromOtherObjects) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  // Three ways of not being the linked monitor are tried: another object named in its place, null,
  // and a message sent to the stranger itself.
  HostObject* const stranger = host_.NewObject(nullptr, 12345);
  SendMonitorState(TASK_STATE_PAUSED, stranger);
  SendMonitorState(TASK_STATE_PAUSED, nullptr);
  host::SendMessage(stranger, MSGCLS_TASK_STATE, TASK_STATE_PAUSED, stranger, nullptr, 0);
  EXPECT_EQ(Task()->state, TASK_STATE_RUNNING);
  EXPECT_EQ(Broadcasts(), (std::vector<uint32_t>{TASK_STATE_RUNNING}));
}

TEST_F(TaskTest, IgnoresStatesWhileNoServiceIsLinked) {
  // A pause request sets the state but links no service, so the running state sent next has no
  // linked monitor to be matched with and the pause stays.
  ASSERT_EQ(SetState(TASK_REQUEST_PAUSE), ERR_OK);
  SendMonitorState(TASK_STATE_RUNNING, monitor_);
  EXPECT_EQ(Task()->state, TASK_STATE_PAUSED);
}

TEST_F(TaskTest, SessionCreatedBeforeRunGetsNoProcessor) {
  FakeSession session;
  // Getting no processor is not an error: the creation is answered ERR_OK, and only the zero word
  // and the unchanged count tell the difference.
  EXPECT_EQ(CreateSession(session), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
}

TEST_F(TaskTest, SessionCreatedWhilePausedGetsNoProcessorAndIsNotClaimed) {
  ASSERT_EQ(SetState(TASK_REQUEST_PAUSE), ERR_OK);
  FakeSession session;
  EXPECT_EQ(CreateSession(session), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  EXPECT_TRUE(TaskLines().empty());

  int32_t verdict = static_cast<int32_t>(kUntouched);
  HostObject* claimer = kOtherTask;
  uint32_t extra = kUntouched;
  // Without a processor, detect still writes 2 to extra but leaves verdict and claimer as they
  // were. The answer 0 tells the caller not to read a verdict.
  EXPECT_EQ(Detect(session, SIDE_SERVER, "+OK ready\r\n", &verdict, &claimer, &extra), 0);
  EXPECT_EQ(verdict, static_cast<int32_t>(kUntouched));
  EXPECT_EQ(claimer, kOtherTask);
  EXPECT_EQ(extra, 2u);
}

struct ClaimCase {
  // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  const char* name;
  // When false, request.claimer stays null and claimedByTask has no effect.
  bool claimerGiven;
  bool claimedByTask;
  HostError answer;
  uint32_t status;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ProcessClaimTest : public TaskTest, public ::testing::WithParamInterface<ClaimCase> {};

// Answer and status go together: a chunk that is not taken gives 0 and 0xffffffff, a taken one
// gives 1 and PS_PROCESSING. Whether the session has a processor does not matter for the claim.
TEST_P(ProcessClaimTest, TakesOnlyChunksOfItsOwnSessions) {
  const ClaimCase& c = GetParam();
  FakeSession session;
  process_request_t request{};
  Bind(request, SER_PROCESS_REQUEST, session);
  const std::string chunk = "USER me\r\n";
  request.side = SIDE_CLIENT;
  request.data = reinterpret_cast<const uint8_t*>(chunk.data());
  request.length = static_cast<uint32_t>(chunk.size());
  HostObject* claimer = c.claimedByTask ? task_ : kOtherTask;
  request.claimer = c.claimerGiven ? &claimer : nullptr;
  uint32_t status = kUntouched;
  request.statusOut = &status;
  EXPECT_EQ(SendTraffic(MSG_PROCESS, &request), c.answer);
  EXPECT_EQ(status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessClaimTest,
    ::testing::Values(ClaimCase{"OtherClaimer", true, false, 0, 0xffffffffu},
                      ClaimCase{"NoClaimer", false, false, 0, 0xffffffffu},
                      // claimed, but the session has no processor: taken, goes nowhere
                      ClaimCase{"ClaimedWithoutProcessor", true, true, 1, PS_PROCESSING}),
    [](const ::testing::TestParamInfo<ClaimCase>& param) { return param.param.name; });

TEST_F(TaskTest, PseudoStopForAnotherClaimerDoesNothing) {
  FakeSession session;
  // 0x99 is no address of a processor, so the task has to compare the claimer before it follows
  // this word.
  session.context[TrafficProtocoller::kPop3HandlerContextWord] = 0x99;  // not ours to touch
  EXPECT_EQ(PseudoStop(session, kOtherTask), ERR_OK);
  EXPECT_EQ(PseudoStop(session, nullptr), ERR_OK);
  EXPECT_EQ(session.ProcessorWord(), 0x99u);
  EXPECT_TRUE(TaskLines().empty());
}

// Both ways of ending a session succeed with nothing to end. Each writes its own line, and the
// count stays at 0 instead of going below it.
TEST_F(TaskTest, EndingASessionWithoutProcessor) {
  FakeSession session;
  EXPECT_EQ(PseudoStop(session, task_), ERR_OK);
  EXPECT_EQ(CloseSession(session), ERR_OK);
  EXPECT_EQ(TaskLines(), (Lines{"pop3\tSession pseudo stopped (no processor)",
                                "pop3\tSession stopped (no processor)"}));
  EXPECT_EQ(Task()->sessionCount, 0);
}

// A fake session lock that records how it is used.
struct RecordingLock {
  static HostError Lock(HostObject* self, uint32_t exclusive) {
    // The call is recorded before the answer is given, so a refused lock leaves its letter too.
    reinterpret_cast<RecordingLock*>(self)->calls += exclusive != 0 ? "X" : "S";
    return reinterpret_cast<RecordingLock*>(self)->lockAnswer;
  }
  static HostError Unlock(HostObject* self, uint32_t) {
    reinterpret_cast<RecordingLock*>(self)->calls += "u";
    return ERR_OK;
  }
  static constexpr HostLockMethods kMethods{&RecordingLock::Lock, &RecordingLock::Unlock};
  // The struct is passed as a HostObject, and the calls reach Lock and Unlock through its leading
  // words, so these two pointers must stay ahead of the other fields.
  const void* methods = &kMethods;
  const HostSystemInterface* system = nullptr;
  HostError lockAnswer = ERR_OK;
  std::string calls;
};

// The string is not cleared between requests, so each expectation repeats the earlier calls and
// adds the new pair. Detect and process use the processor and take the lock shared; pseudo stop
// and close take it away and need the lock exclusive.
TEST_F(TaskTest, RequestsHoldTheSessionLockAsTheyNeed) {
  RecordingLock lock;
  FakeSession session;
  session.lock = reinterpret_cast<HostObject*>(&lock);
  uint32_t extra = 0;
  uint32_t status = 0;
  Detect(session, SIDE_CLIENT, "USER me\r\n", nullptr, nullptr, &extra);
  EXPECT_EQ(lock.calls, "Su");
  Process(session, SIDE_CLIENT, "USER me\r\n", task_, &status);
  EXPECT_EQ(lock.calls, "SuSu");
  PseudoStop(session, kOtherTask);
  // The claimer is compared before the lock is taken, so a foreign pseudo stop adds no letter.
  EXPECT_EQ(lock.calls, "SuSu") << "another task's session is not locked";
  PseudoStop(session, task_);
  EXPECT_EQ(lock.calls, "SuSuXu");
  CloseSession(session);
  EXPECT_EQ(lock.calls, "SuSuXuXu");
}

// A refused lock does not stop the close: its line is still written and the answer is ERR_OK. Only
// the unlock is left out, since nothing was taken.
TEST_F(TaskTest, ALockThatCannotBeTakenIsNotReleased) {
  RecordingLock lock;
  lock.lockAnswer = ERR_NOT_AVAILABLE;
  FakeSession session;
  session.lock = reinterpret_cast<HostObject*>(&lock);
  EXPECT_EQ(CloseSession(session), ERR_OK);
  EXPECT_EQ(lock.calls, "X");
  EXPECT_EQ(TaskLines(), (Lines{"pop3\tSession stopped (no processor)"}));
}

TEST_F(TaskTest, NullOutReferencesAreNotWritten) {
  FakeSession session;
  EXPECT_EQ(Detect(session, SIDE_CLIENT, "USER me\r\n"), 0);
  // The answer depends on the claimer alone: 1 for task_ and 0 for the other task, with or without
  // a place for the status.
  EXPECT_EQ(Process(session, SIDE_CLIENT, "USER me\r\n", task_, nullptr), 1);
  EXPECT_EQ(Process(session, SIDE_CLIENT, "USER me\r\n", kOtherTask, nullptr), 0);
}

// Records the task must ignore: answered 0, nothing written, nothing traced.
enum class Flaw { kUnrelatedKind, kFormatTag, kFormatLevel, kNoHandlerContext, kNoBuffer };

struct FlawCase {
  const char* name;
  Flaw flaw;
};

void PrintTo(const FlawCase& c, std::ostream* os) { *os << c.name; }

class IgnoredRecordTest : public TaskTest, public ::testing::WithParamInterface<FlawCase> {
 protected:
  // Breaks one field of a record that Bind has made complete and returns the buffer to send. For
  // kNoBuffer that is null, and the record itself stays as it was.
  template <typename Record>
  void* Spoil(Record& record) {
    switch (GetParam().flaw) {
      case Flaw::kUnrelatedKind:
        // The kind of a record is told by its ops table, so a different table makes an otherwise
        // complete record foreign.
        record.ops = &task_test::UnrelatedOps::kOps;
        break;
      case Flaw::kFormatTag:
        record.formatTag = 2;
        break;
      case Flaw::kFormatLevel:
        // One below the lowest level that is handled; AnyFormatLevelFromTwoUpIsHandled covers the
        // other side of the limit.
        record.formatLevel = 1;
        break;
      case Flaw::kNoHandlerContext:
        record.handlerContext = nullptr;
        break;
      case Flaw::kNoBuffer:
        return nullptr;
    }
    return &record;
  }
};

// The same flaw goes through all five requests in turn. The task runs and the session has a lock
// and a target, so a sound creation record would have given it a processor; the zero word below is
// therefore due to the flaw.
TEST_P(IgnoredRecordTest, IsAnsweredZeroAndLeftAlone) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  FakeSession session;
  session.lock = host_.NewSessionLock();
  session.target = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);

  session_t created{};
  Bind(created, SER_SESSION, session);
  EXPECT_EQ(SendTraffic(MSG_SESSION_CREATED, Spoil(created), session.target), 0);
  EXPECT_EQ(session.ProcessorWord(), 0u);

  detect_request_t detect{};
  Bind(detect, SER_DETECT_REQUEST, session);
  const std::string chunk = "+OK ready\r\n";
  detect.side = SIDE_SERVER;
  detect.data = reinterpret_cast<const uint8_t*>(chunk.data());
  detect.length = static_cast<uint32_t>(chunk.size());
  int32_t verdict = static_cast<int32_t>(kUntouched);
  HostObject* claimerOut = kOtherTask;
  uint32_t extra = kUntouched;
  detect.verdictOut = &verdict;
  detect.claimerOut = &claimerOut;
  detect.extraOut = &extra;
  EXPECT_EQ(SendTraffic(MSG_DETECT, Spoil(detect)), 0);
  EXPECT_EQ(verdict, static_cast<int32_t>(kUntouched));
  EXPECT_EQ(claimerOut, kOtherTask);
  // A sound detect record has 2 written here even when the session has no processor, so the
  // untouched value shows that the request was turned away earlier.
  EXPECT_EQ(extra, kUntouched);

  process_request_t process{};
  Bind(process, SER_PROCESS_REQUEST, session);
  HostObject* claimer = task_;
  uint32_t status = kUntouched;
  process.claimer = &claimer;
  process.statusOut = &status;
  EXPECT_EQ(SendTraffic(MSG_PROCESS, Spoil(process)), 0);
  // A well-formed request for a session without handler context words is
  // refused like one this task did not claim; a malformed one is left alone.
  EXPECT_EQ(status, GetParam().flaw == Flaw::kNoHandlerContext ? 0xffffffffu : kUntouched);

  pseudo_stop_request_t stop{};
  Bind(stop, SER_PSEUDO_STOP_REQUEST, session);
  // The claimer is this task, so the request cannot have been ignored as somebody else's.
  stop.claimer = &claimer;
  EXPECT_EQ(SendTraffic(MSG_SESSION_PSEUDO_STOP, Spoil(stop)), 0);

  session_t closed{};
  Bind(closed, SER_SESSION, session);
  EXPECT_EQ(SendTraffic(MSG_SESSION_CLOSED, Spoil(closed)), 0);

  // A sound pseudo stop or close writes a line even for a session without a processor, so an empty
  // list proves that both were ignored.
  EXPECT_TRUE(TaskLines().empty());
  EXPECT_EQ(Task()->sessionCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Flaws, IgnoredRecordTest,
                         ::testing::Values(FlawCase{"UnrelatedKind", Flaw::kUnrelatedKind},
                                           FlawCase{"FormatTagNot3", Flaw::kFormatTag},
                                           FlawCase{"FormatLevelBelow2", Flaw::kFormatLevel},
                                           FlawCase{"NoHandlerContext", Flaw::kNoHandlerContext},
                                           FlawCase{"NoBuffer", Flaw::kNoBuffer}),
                         [](const ::testing::TestParamInfo<FlawCase>& param) {
                           return param.param.name;
                         });

TEST_F(TaskTest, AnyFormatLevelFromTwoUpIsHandled) {
  FakeSession session;
  // Each handled close writes one line, so three lines mean that all three levels passed.
  // 0xffffffff would fail a signed comparison with 2, where it counts as -1.
  for (uint32_t level : {2u, 3u, 0xffffffffu}) {
    session_t closed{};
    Bind(closed, SER_SESSION, session);
    closed.formatLevel = level;
    SendTraffic(MSG_SESSION_CLOSED, &closed);
  }
  EXPECT_EQ(TaskLines().size(), 3u);
}

TEST_F(TaskTest, OtherMessagesAreAnsweredZero) {
  FakeSession session;
  session_t record{};
  Bind(record, SER_SESSION, session);
  // First a number that is not a request id, then a real id under a foreign message class: the
  // task must look at both.
  EXPECT_EQ(SendTraffic(PS_PROCESSING, &record), 0);
  EXPECT_EQ(
      CPOP3Protocoller::MsgReceive(task_, 0x1234, MSG_DETECT, nullptr, nullptr, nullptr, &record),
      0);
  EXPECT_TRUE(TaskLines().empty());
}

}  // namespace
