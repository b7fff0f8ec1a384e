/*
 * Plans failures of single host operations and checks which call fails, with which code, and what
 * is left untouched. The parameterized tests set a plan through host_.Faults(), then call Run(),
 * which performs the operation of the current case and hands back its code. A plan has to be set
 * before the call it should hit, since its count starts there. The plain tests at the end look at
 * side effects of a failed send and write, and drive a bare FaultInjector without a host.
 */
#include "framework/fault_injector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/host.h"
#include "host/host_object.h"
#include "tests/support/io_util.h"

namespace {

using framework::HostOp;
using testing_support::ScopedObject;

struct OpCase {
  const char* name;
  HostOp op;
};

// Each entry needs a matching case in Run(), or its tests get ERR_UNEXPECTED. The names become
// part of test names, so GoogleTest requires them to be unique and made of letters, digits or
// underscores.
constexpr OpCase kOps[] = {
    {"CreateObject", HostOp::kCreateObject},
    {"ReadAt", HostOp::kReadAt},
    {"WriteAt", HostOp::kWriteAt},
    {"GetSize", HostOp::kGetSize},
    {"SetSize", HostOp::kSetSize},
    {"HeapRealloc", HostOp::kHeapRealloc},
    {"SendMessage", HostOp::kSendMessage},
    {"RegisterInterface", HostOp::kRegisterInterface},
    {"RegisterCustomProperty", HostOp::kRegisterCustomProperty},
    {"Lock", HostOp::kLock},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Runs one host operation of the given kind through the ABI, as the plug-in
// would, and answers its code (cleaning up whatever it made).
class FaultTest : public ::testing::TestWithParam<OpCase> {
 protected:
  // The handler answers 0, so an undisturbed SendMessage in Run() counts as ERR_OK like the other
  // operations.
  FaultTest() : io_(testing_support::NewIoWith(host_, "abc")), lock_(host_.NewSessionLock()) {
    host_.AddHandler(host_.NewObject(nullptr, 0), kClass, nullptr, 0,
                     [this](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                       ++delivered_;
                       return 0;
                     });
  }

  HostError Run() {
    switch (GetParam().op) {
      case HostOp::kCreateObject: {
        HostObject* io = nullptr;
        const HostError rc = host::CreateTempIo(host_.Root(), &io);
        // A refused creation leaves io null, and then there is nothing to close.
        if (io != nullptr) host::CloseObject(io);
        return rc;
      }
      case HostOp::kReadAt: {
        char buffer[4];
        uint32_t count = 0;
        // Asks for four bytes of a three-byte stream; the tests expect ERR_OK, so a short read is
        // no error.
        return host::ReadAt(io_, &count, 0, buffer, sizeof(buffer));
      }
      case HostOp::kWriteAt:
        return host::WriteAt(io_, nullptr, 0, "x", 1);
      case HostOp::kGetSize: {
        uint64_t size = 0;
        return host::GetSize(io_, &size);
      }
      case HostOp::kSetSize:
        // Three is the length the stream already has, so repeated runs do not change it.
        return host::SetSize(io_, 3);
      case HostOp::kHeapRealloc: {
        void* block = nullptr;
        const HostError rc = host::HeapRealloc(host_.Root(), &block, nullptr, 8);
        // The code is saved before this call, so the result of the free cannot hide a planned
        // failure.
        host::HeapFree(host_.Root(), block);
        return rc;
      }
      case HostOp::kSendMessage:
        return host::SendMessage(host_.Root(), kClass, 1, nullptr, nullptr, 0);
      case HostOp::kRegisterInterface:
        return host::MethodsOf<HostRootMethods>(host_.Root())
            ->RegisterInterface(host_.Root(), 1, 2, 0, 1, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                0);
      case HostOp::kRegisterCustomProperty: {
        uint32_t id = 0;
        return host::RegisterCustomProperty(host_.Root(), &id, "NAME", 0);
      }
      case HostOp::kLock: {
        const HostError rc = host::Lock(lock_, true);
        // After an injected failure the lock is not held, so it must not be released.
        if (HostSucceeded(rc)) host::Unlock(lock_);
        return rc;
      }
      case HostOp::kCount:
        break;
    }
    return ERR_UNEXPECTED;
  }

  static constexpr uint32_t kClass = 0x44440000u;
  // Declared before io_ and lock_, which are made from it and therefore have to be destroyed
  // first.
  framework::Host host_;
  ScopedObject io_;
  ScopedObject lock_;
  int delivered_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Ops, FaultTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<OpCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(FaultTest, NthCallFailsOnce) {
  // Call 1 passes, call 2 fails and uses the plan up, so calls 3 and 4 pass again.
  host_.Faults().FailNth(GetParam().op, 2, ERR_INTERNAL);
  EXPECT_EQ(Run(), ERR_OK);
  EXPECT_EQ(Run(), ERR_INTERNAL);
  EXPECT_EQ(Run(), ERR_OK);
  EXPECT_EQ(Run(), ERR_OK);
}

TEST_P(FaultTest, StickyFailureKeepsFailing) {
  // The last argument keeps the plan in force after its first hit, until Clear().
  host_.Faults().FailNth(GetParam().op, 1, ERR_NO_MEMORY, true);
  EXPECT_EQ(Run(), ERR_NO_MEMORY);
  EXPECT_EQ(Run(), ERR_NO_MEMORY);
  host_.Faults().Clear();
  EXPECT_EQ(Run(), ERR_OK);
}

TEST_P(FaultTest, CallsAreCountedFromThePlan) {
  Run();
  Run();
  // At least two, because the fixture's constructor may already have made calls of the same kind.
  EXPECT_GE(host_.Faults().Calls(GetParam().op), 2u);
  const uint32_t before = host_.Faults().Calls(GetParam().op);
  // "Nth from now": two calls already made do not count toward it.
  host_.Faults().FailNth(GetParam().op, 1, ERR_NOT_FOUND);
  EXPECT_EQ(Run(), ERR_NOT_FOUND);
  // The call that was made to fail is counted too.
  EXPECT_EQ(host_.Faults().Calls(GetParam().op), before + 1);
  host_.Faults().Clear();
  EXPECT_EQ(host_.Faults().Calls(GetParam().op), 0u);
}

TEST(FaultInjectorTest, FailedSendReachesNoHandler) {
  framework::Host host;
  int delivered = 0;
  host.AddHandler(host.NewObject(nullptr, 0), 5, nullptr, 0,
                  [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                    ++delivered;
                    return 1;
                  });
  host.Faults().FailNth(HostOp::kSendMessage, 1, ERR_NOT_AVAILABLE);
  EXPECT_EQ(host::SendMessage(host.Root(), 5, 0, nullptr, nullptr, 0), ERR_NOT_AVAILABLE);
  EXPECT_EQ(delivered, 0);
  // The plan is spent, and the answer 1 proves the handler was registered during the failed send.
  EXPECT_EQ(host::SendMessage(host.Root(), 5, 0, nullptr, nullptr, 0), 1);
}

TEST(FaultInjectorTest, FailedWriteLeavesTheStreamAlone) {
  framework::Host host;
  ScopedObject io(testing_support::NewIoWith(host, "abc"));
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY);
  // Starts at 9 so that the zero expected below must come from the failed call.
  uint32_t written = 9;
  // Offset 3 is the end of "abc"; a write that got through would leave "abcdef".
  EXPECT_EQ(host::WriteAt(io, &written, 3, "def", 3), ERR_NO_MEMORY);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(testing_support::ReadAll(io), "abc");
}

TEST(FaultInjectorTest, OtherOperationsAreUnaffected) {
  framework::FaultInjector faults;
  faults.FailNth(HostOp::kReadAt, 1, ERR_INTERNAL);
  // Checking another operation does not use up the plan for reads, so the next check still fails.
  EXPECT_EQ(faults.Check(HostOp::kWriteAt), ERR_OK);
  EXPECT_EQ(faults.Check(HostOp::kReadAt), ERR_INTERNAL);
  faults.FailNth(HostOp::kReadAt, 0, ERR_INTERNAL);  // 0: no plan
  EXPECT_EQ(faults.Check(HostOp::kReadAt), ERR_OK);
}

}  // namespace
