// Running out of memory while a session processor is made.

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "tests/task/task_fixture.h"

namespace {

// When set, the next allocation through the nothrow operator new fails.
std::atomic<bool> g_failNextNothrowNew{false};

}  // namespace

// Replaces the global nothrow allocation for this test binary; everything
// else goes to the ordinary operator new, so deallocation stays matched.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNextNothrowNew.exchange(false)) {
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using task_test::FakeSession;
using task_test::TaskTest;

TEST_F(TaskTest, AProcessorThatCannotBeMadeIsTracedAsAnException) {
  OfferTrafficMonitor();
  ASSERT_EQ(SetState(TASK_REQUEST_RUN), ERR_OK);
  FakeSession session;
  session.lock = host_.NewSessionLock();
  session.target = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  Bind(session.record, SER_SESSION, session);

  g_failNextNothrowNew = true;
  const HostError answer =
      pop3::CPOP3Protocoller::MsgReceive(task_, MSGCLS_TRAFFIC_PROTOCOLLER, MSG_SESSION_CREATED,
                                         session.target, nullptr, nullptr, &session.record);
  const bool failedHere = !g_failNextNothrowNew.exchange(false);
  ASSERT_TRUE(failedHere) << "the task did not allocate its processor";

  EXPECT_EQ(answer, ERR_BAD_PARAMETER);
  EXPECT_EQ(session.ProcessorWord(), 0u);
  EXPECT_EQ(Task()->sessionCount, 0);
  EXPECT_EQ(TaskLines(300),
            (std::vector<std::string>{"POP3::MsgReceive exception: std::bad_alloc"}));
  EXPECT_TRUE(TaskLines(400).empty());

  // The next session is served again.
  FakeSession next;
  EXPECT_EQ(CreateSession(next), ERR_OK);
  EXPECT_NE(next.ProcessorWord(), 0u);
  EXPECT_EQ(CloseSession(next), ERR_OK);
}

}  // namespace
