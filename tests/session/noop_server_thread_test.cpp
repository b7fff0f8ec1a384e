#include "session/noop_server_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/fault_injector.h"
#include "tests/session/session_harness.h"
#include "tests/support/io_util.h"

namespace {

using framework::HostOp;
using sessiontest::Bytes;
using sessiontest::Delivery;
using sessiontest::HostFixture;
using sessiontest::Length;

// Opens the fields the tests arrange directly.
class ServerThread : public CNOOPServerThread {
 public:
  void SetPending(int32_t count) { pendingReplies = count; }
  void SetTarget(HostObject* object) { target = object; }
};

class NoopThreadTest : public ::testing::Test, protected HostFixture {};

TEST_F(NoopThreadTest, SendsTheLineEveryIntervalUntilStopped) {
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                SIDE_CLIENT, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, 3));
  EXPECT_EQ(sender.Stop(), ERR_OK);
  const std::vector<Delivery> sent = target->Deliveries();
  ASSERT_GE(sent.size(), 3u);
  for (const Delivery& d : sent) {
    EXPECT_EQ(d.msgId, PS_PROCESSING);
    EXPECT_EQ(d.status, PS_PROCESSING);
    EXPECT_EQ(d.direction, SIDE_CLIENT);
    EXPECT_EQ(d.bytes, kClientKeepAliveLine);
    EXPECT_EQ(d.clientProcessId, sessiontest::kClientProcessId);  // session part copied
  }
  // Nothing answered them, and nothing consumes the client sender's count.
  EXPECT_EQ(sender.PendingReplies(), static_cast<int32_t>(sent.size()));
  EXPECT_EQ(target->Deliveries().size(), sent.size());  // stopped means stopped
}

TEST_F(NoopThreadTest, StopWithinTheFirstIntervalSendsNothing) {
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kQuietIntervalMs, target->object()),
            ERR_OK);
  EXPECT_EQ(sender.Stop(), ERR_OK);
  EXPECT_TRUE(target->Deliveries().empty());
  EXPECT_EQ(sender.PendingReplies(), 0);
}

TEST_F(NoopThreadTest, StartSendingWhileRunningFailsAndKeepsTheRunningLine) {
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  EXPECT_EQ(sender.StartSending(&session, kClientKeepAliveLine, kClientKeepAliveLineLength,
                                SIDE_CLIENT, sessiontest::kBusyIntervalMs, target->object()),
            ERR_UNEXPECTED);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 2));
  sender.Stop();
  EXPECT_EQ(target->CountLines(SIDE_CLIENT, kClientKeepAliveLine), 0u);
}

TEST_F(NoopThreadTest, AFailedSendTakesBackItsCount) {
  target->SetDeliveryAnswer(ERR_NOT_AVAILABLE);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 3));
  sender.Stop();
  EXPECT_EQ(sender.PendingReplies(), 0);
}

TEST_F(NoopThreadTest, AFailedSendInTheHostTakesBackItsCount) {
  host.Faults().FailNth(HostOp::kSendMessage, 1, ERR_NO_MEMORY, /*sticky=*/true);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  // A few attempts, as the host counts them.
  ASSERT_TRUE(
      sessiontest::SpinUntil([&] { return host.Faults().Calls(HostOp::kSendMessage) >= 3; }));
  sender.Stop();
  host.Faults().Clear();
  EXPECT_EQ(sender.PendingReplies(), 0);
  EXPECT_TRUE(target->Deliveries().empty());
}

// A line IO that cannot be made or filled ends the thread at once; nothing
// is sent and a Stop is still needed before the next start.
class NoopRunFailure : public NoopThreadTest, public ::testing::WithParamInterface<HostOp> {};

TEST_P(NoopRunFailure, EndsTheThreadWithoutSending) {
  host.Faults().FailNth(GetParam(), 1, ERR_NO_MEMORY);
  CNOOPThread sender;
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(sessiontest::SpinUntil([&] { return host.Faults().Calls(GetParam()) != 0; }));
  EXPECT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_UNEXPECTED);
  sender.Stop();
  EXPECT_TRUE(target->Deliveries().empty());
  EXPECT_EQ(sender.PendingReplies(), 0);
  host.Faults().Clear();
  // Armed again, it works.
  ASSERT_EQ(sender.StartSending(&session, kServerKeepAliveLine, kServerKeepAliveLineLength,
                                SIDE_SERVER, sessiontest::kBusyIntervalMs, target->object()),
            ERR_OK);
  ASSERT_TRUE(target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
  sender.Stop();
}

INSTANTIATE_TEST_SUITE_P(LineIo, NoopRunFailure,
                         ::testing::Values(HostOp::kCreateObject, HostOp::kWriteAt));

// Reply stripping.

class StripTest : public ::testing::Test, protected HostFixture {
 protected:
  StripTest() { stripper.SetTarget(target->object()); }

  HostError Strip(std::string_view chunk) {
    return stripper.StripReplies(SIDE_SERVER, Bytes(chunk), Length(chunk));
  }
  // The collected data, or "<none>" when GetCollectedContent fails.
  std::string Collect() {
    TrafficProtocoller::IContentItem* item = nullptr;
    const HostError rc = stripper.GetCollectedContent(&item);
    if (HostFailed(rc)) {
      EXPECT_EQ(item, nullptr);
      return "<none>";
    }
    EXPECT_NE(item, nullptr);
    std::string bytes = item == nullptr ? "" : testing_support::ReadAll(item->GetIo());
    EXPECT_EQ(item->GetSide(), SIDE_SERVER);
    EXPECT_EQ(item->IsMessage(), 0);
    stripper.ReleaseCollectedContent(item);
    return bytes;
  }

  ServerThread stripper;
};

struct StripCase {
  const char* name;
  int32_t pending;
  std::string input;
  int32_t pendingAfter;
  std::string collected;  // "<none>": GetCollectedContent fails
};

const StripCase kStripCases[] = {
    {"BareOk", 1, "+OK\r\n", 0, ""},
    {"TwoRepliesInOneChunk", 2, "+OK\r\n+OK\r\n", 0, ""},
    {"LowerCaseWithText", 1, "+ok fine\r\n", 0, ""},
    {"OnlyAsManyAsPending", 1, "+OK\r\n+OK 2 320\r\n", 0, "+OK 2 320\r\n"},
    {"ErrThroughItsLineEnd", 1, "-ERR not now\r\nmore data", 0, "more data"},
    {"LowerCaseErr", 1, "-err\r\n", 0, ""},
    {"ErrWithoutLineEndWaits", 1, "-ERR not now", 1, "<none>"},
    {"OkWithoutLineEndWaits", 1, "+OK still", 1, "<none>"},
    {"NotAReply", 1, "hello\r\n", 1, "<none>"},
    {"FewerThanFiveBytes", 1, "+OK\r", 1, "<none>"},
    {"LineEndBeyond1024Bytes", 1, "+OK " + std::string(1100, 'x') + "\r\n", 1, "<none>"},
    {"DataAfterTheLastReply", 2, "+OK\r\n-ERR\r\n+OK 1 2\r\n", 0, "+OK 1 2\r\n"},
};

class StripCases : public StripTest, public ::testing::WithParamInterface<StripCase> {};

TEST_P(StripCases, Whole) {
  const StripCase& c = GetParam();
  stripper.SetPending(c.pending);
  EXPECT_GE(Strip(c.input), 0);
  EXPECT_EQ(stripper.PendingReplies(), c.pendingAfter);
  EXPECT_EQ(Collect(), c.collected);
}

TEST_P(StripCases, ByteByByte) {
  const StripCase& c = GetParam();
  stripper.SetPending(c.pending);
  for (char byte : c.input) {
    ASSERT_GE(Strip(std::string_view(&byte, 1)), 0);
  }
  EXPECT_EQ(stripper.PendingReplies(), c.pendingAfter);
  EXPECT_EQ(Collect(), c.collected);
}

TEST_P(StripCases, AtEverySplit) {
  const StripCase& c = GetParam();
  for (size_t split = 1; split < c.input.size(); ++split) {
    ServerThread fresh;
    fresh.SetTarget(target->object());
    fresh.SetPending(c.pending);
    const std::string_view input = c.input;
    ASSERT_GE(fresh.StripReplies(SIDE_SERVER, Bytes(input), static_cast<uint32_t>(split)), 0);
    ASSERT_GE(
        fresh.StripReplies(SIDE_SERVER, Bytes(input.substr(split)), Length(input.substr(split))),
        0);
    EXPECT_EQ(fresh.PendingReplies(), c.pendingAfter) << "split " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, StripCases, ::testing::ValuesIn(kStripCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(StripTest, CollectedBytesAreHandedOverOnce) {
  stripper.SetPending(1);
  ASSERT_GE(Strip("+OK\r\nfirst"), 0);
  EXPECT_EQ(Collect(), "first");
  EXPECT_EQ(stripper.BufferedBytes(), 0u);
  stripper.SetPending(1);
  ASSERT_GE(Strip("+OK\r\nsecond"), 0);
  EXPECT_EQ(Collect(), "second");
}

TEST_F(StripTest, DataThatDidNotBeginWithAReplyKeepsItsPlace) {
  // The reply comes in two pieces, the data behind it in a third chunk.
  stripper.SetPending(1);
  ASSERT_GE(Strip("+O"), 0);
  ASSERT_GE(Strip("K\r\n+OK 1"), 0);
  ASSERT_GE(Strip(" 100\r\n"), 0);
  EXPECT_EQ(Collect(), "+OK 1 100\r\n");
}

TEST_F(StripTest, ClientDataIsNotSupported) {
  stripper.SetPending(1);
  EXPECT_EQ(stripper.StripReplies(SIDE_CLIENT, Bytes("+OK\r\n"), 5), ERR_NOT_SUPPORTED);
  EXPECT_EQ(stripper.PendingReplies(), 1);
}

TEST_F(StripTest, GetCollectedContentRules) {
  TrafficProtocoller::IContentItem* item = nullptr;
  EXPECT_EQ(stripper.GetCollectedContent(&item), ERR_NOT_AVAILABLE);  // no buffer yet
  EXPECT_EQ(stripper.GetCollectedContent(nullptr), ERR_BAD_POINTER);
  stripper.SetPending(1);
  ASSERT_GE(Strip("+OK"), 0);
  auto* sentinel = reinterpret_cast<TrafficProtocoller::IContentItem*>(&stripper);
  item = sentinel;
  EXPECT_EQ(stripper.GetCollectedContent(&item), ERR_NOT_AVAILABLE);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(stripper.ReleaseCollectedContent(nullptr), ERR_OK);
}

TEST_F(StripTest, NoReplyBufferIsNotSupported) {
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  stripper.SetPending(1);
  EXPECT_EQ(Strip("+OK\r\n"), ERR_NOT_SUPPORTED);
  EXPECT_EQ(stripper.PendingReplies(), 1);
}

TEST_F(StripTest, AFailedWriteLeavesTheChunkWithTheCaller) {
  stripper.SetPending(1);
  ASSERT_GE(Strip("+O"), 0);
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY);
  EXPECT_EQ(Strip("K\r\n"), ERR_NO_MEMORY);
  EXPECT_EQ(stripper.BufferedBytes(), 2u);
  EXPECT_GE(Strip("K\r\n"), 0);
  EXPECT_EQ(stripper.PendingReplies(), 0);
}

TEST_F(StripTest, AnItemThatCannotBeMadeKeepsTheBytes) {
  stripper.SetPending(1);
  ASSERT_GE(Strip("+OK\r\nkept"), 0);
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);  // the item's own IO
  EXPECT_EQ(Collect(), "<none>");
  EXPECT_EQ(stripper.BufferedBytes(), 4u);
  EXPECT_EQ(Collect(), "kept");
}

}  // namespace
