/*
 * Checks that SessionLockScope takes a host lock when it is made and gives it back when it ends,
 * but only if the taking succeeded. Each case sets a FakeLock's answers, reads Count while the
 * scope lives and compares the recorded calls afterwards.
 */
#include "task/session_lock_scope.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace pop3;  // the plug-in under test

namespace {

// A lock object that records its calls and fails on demand.
struct FakeLock {
  static HostError Lock(HostObject* self, uint32_t exclusive) {
    FakeLock* const lock = From(self);
    lock->calls += exclusive != 0 ? "X" : "S";
    return lock->lockAnswer;
  }
  static HostError Unlock(HostObject* self, uint32_t reserved) {
    FakeLock* const lock = From(self);
    // An unlock with a reserved argument other than 0 leaves a question mark, which no expected
    // string contains.
    lock->calls += reserved == 0 ? "u" : "?";
    return lock->unlockAnswer;
  }
  static FakeLock* From(HostObject* self) { return reinterpret_cast<FakeLock*>(self); }
  HostObject* Object() { return reinterpret_cast<HostObject*>(this); }

  static constexpr HostLockMethods kMethods{&FakeLock::Lock, &FakeLock::Unlock};
  // Calls find the lock's methods through this leading word, so it must stay the first field.
  const void* methods = &kMethods;
  const HostSystemInterface* system = nullptr;
  HostError lockAnswer = ERR_OK;
  HostError unlockAnswer = ERR_OK;
  std::string calls;
};

struct ScopeCase {
  const char* name;
  bool exclusive;
  HostError lockAnswer;
  HostError unlockAnswer;
  // What Count gives while the scope lives: 1 with the lock held, 0 when taking it failed.
  uint32_t countInside;
  const char* calls;  // S/X: shared/exclusive lock, u: unlock
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class SessionLockScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(SessionLockScopeTest, ReleasesWhatItTook) {
  const ScopeCase& c = GetParam();
  FakeLock lock;
  lock.lockAnswer = c.lockAnswer;
  lock.unlockAnswer = c.unlockAnswer;
  {
    // The inner block ends the scope before the comparison, because the unlock is recorded only in
    // the destructor.
    SessionLockScope scope(lock.Object(), c.exclusive);
    EXPECT_EQ(scope.Count(), c.countInside);
  }
  EXPECT_EQ(lock.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLockScopeTest,
    ::testing::Values(ScopeCase{"Shared", false, ERR_OK, ERR_OK, 1, "Su"},
                      ScopeCase{"Exclusive", true, ERR_OK, ERR_OK, 1, "Xu"},
                      // a positive answer is success too
                      ScopeCase{"PositiveAnswer", false, 1, ERR_OK, 1, "Su"},
                      // a lock that cannot be taken is not released
                      ScopeCase{"LockFails", true, ERR_NOT_AVAILABLE, ERR_OK, 0, "X"},
                      // a failing unlock ends the release
                      ScopeCase{"UnlockFails", false, ERR_OK, ERR_UNEXPECTED, 1, "Su"}),
    [](const ::testing::TestParamInfo<ScopeCase>& param) { return param.param.name; });

TEST(SessionLockScope, NullLockLocksNothing) {
  // The destructor runs on the null lock too and must not call it.
  SessionLockScope scope(nullptr, true);
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
