// The entry, the registration and the trace function, driven directly with
// the host library's root.

#include "plugin/entry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "framework/host.h"
#include "host/custom_properties.h"
#include "host/plugin_root.h"
#include "host/trace.h"

using namespace pop3;  // the plug-in under test

namespace {

using framework::HostOp;

// Gives each test a host of its own, while the plug-in's root and property ids are reached through
// free functions and so outlive a single test.
class EntryTest : public ::testing::Test {
 protected:
  // The destructor body runs before `host_` is destroyed, so the root passed here is still alive;
  // without this step `host::PluginRoot()` could keep pointing at a host that has gone. It also
  // runs after tests that never registered or have already unregistered, so Entry must accept
  // that.
  ~EntryTest() override {
    uint32_t result = 0;
    pop3::Entry(host_.Root(), ENTRY_REASON_UNREGISTER, &result);
  }

  std::vector<framework::TraceLine> Lines() { return host_.Trace().Lines(); }

  framework::Host host_;
};

TEST_F(EntryTest, RegistersAndKeepsTheRoot) {
  uint32_t result = 0xdeadbeef;
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 1);
  EXPECT_TRUE(HostSucceeded(static_cast<HostError>(result))) << result;
  EXPECT_EQ(host::PluginRoot(), host_.Root());
  EXPECT_NE(host::MessageIsIncomingPropertyId(), 0u);
  EXPECT_EQ(host::MessageIsIncomingPropertyId(), host_.CustomPropertyId("MESSAGE_IS_INCOMING"));
  EXPECT_EQ(host::MailMessageOsPidPropertyId(), host_.CustomPropertyId("MAILMESSAGE_OS_PID"));
  EXPECT_EQ(host::MailerPidPropertyId(), host_.CustomPropertyId("MAILER_PID"));
  EXPECT_NE(host::Pop3AnswerPropertyId(), 0u);
  EXPECT_EQ(host::Pop3AnswerPropertyId(), host_.CustomPropertyId("POP3_ANSWER"));
  EXPECT_NE(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(EntryTest, ANullResultWordIsNotWritten) {
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, nullptr), 1);
  EXPECT_NE(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
}

TEST_F(EntryTest, ANullRootIsNotRegistered) {
  uint32_t result = 0;
  EXPECT_EQ(pop3::Entry(nullptr, ENTRY_REASON_REGISTER, &result), 0);
  EXPECT_EQ(static_cast<HostError>(result), ERR_UNEXPECTED);
  EXPECT_EQ(host::PluginRoot(), nullptr);
}

// `WithParamInterface` rather than `TestWithParam`, because EntryTest already derives from
// `::testing::Test`.
class OtherReasonTest : public EntryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OtherReasonTest, AnswersOneAndKeepsTheRoot) {
  uint32_t result = 0;
  ASSERT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 1);
  uint32_t untouched = 0x5a5a5a5a;
  // A second host makes the difference visible: had Entry acted on this call, the root would have
  // changed or the interface would show up in `other`.
  framework::Host other;
  EXPECT_EQ(pop3::Entry(other.Root(), GetParam(), &untouched), 1);
  EXPECT_EQ(host::PluginRoot(), host_.Root());
  EXPECT_EQ(untouched, 0x5a5a5a5au);
  EXPECT_EQ(other.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
}

// Neither the register nor the unregister reason may be listed here: one would take over the
// second root, the other would forget the first.
INSTANTIATE_TEST_SUITE_P(Reasons, OtherReasonTest,
                         ::testing::Values(0u, 1u, 2u, 3u, 99u, 102u, 0xffffffffu));

TEST_F(EntryTest, UnregisterForgetsTheRootAndTraceAnswersUnexpected) {
  uint32_t result = 0;
  ASSERT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 1);
  // Traces once while the root is set, so that the refusal further down comes from the missing
  // root and not from a trace function that was never resolved.
  EXPECT_TRUE(HostSucceeded(host::Trace(nullptr, 500, "resolves the trace function")));
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_UNREGISTER, &result), 1);
  EXPECT_EQ(host::PluginRoot(), nullptr);
  EXPECT_EQ(host::Trace(nullptr, 500, "dropped"), ERR_UNEXPECTED);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text, "resolves the trace function");
  // The registration stays: nothing is unregistered.
  EXPECT_NE(host_.FindInterface(IID_TASK, PID_POP3_PROTOCOLLER), nullptr);
}

// Without the fixture there is no host at all; the root is cleared explicitly so that the outcome
// does not depend on which test ran before.
TEST(TraceWithoutRoot, AnswersUnexpected) {
  host::SetPluginRoot(nullptr);
  EXPECT_EQ(host::Trace(nullptr, 400, "nothing"), ERR_UNEXPECTED);
}

TEST_F(EntryTest, TraceWritesThroughTheHostOnBehalfOfTheObject) {
  uint32_t result = 0;
  ASSERT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 1);
  HostObject* const object = host_.NewObject(nullptr, 1);
  EXPECT_TRUE(HostSucceeded(host::Trace(object, 400, "pop3\t%s %d 0x%08x", "count", 3, 0xabcu)));
  const std::vector<framework::TraceLine> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].object, object);
  EXPECT_EQ(lines[0].level, 400u);
  EXPECT_EQ(lines[0].text, "pop3\tcount 3 0x00000abc");
}

// The interface is registered before the properties, so its failure ends the registration with
// none of them attempted successfully and all three ids at zero, whatever earlier tests left in
// them.
TEST_F(EntryTest, AFailedInterfaceRegistrationRegistersNoProperty) {
  host_.Faults().FailNth(HostOp::kRegisterInterface, 1, ERR_INTERNAL);
  uint32_t result = 0;
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 0);
  EXPECT_EQ(static_cast<HostError>(result), ERR_INTERNAL);
  EXPECT_EQ(host::PluginRoot(), host_.Root()) << "a failed registration keeps the root";
  EXPECT_TRUE(host_.CustomProperties().empty());
  EXPECT_EQ(host::MessageIsIncomingPropertyId(), 0u);
  EXPECT_EQ(host::MailMessageOsPidPropertyId(), 0u);
  EXPECT_EQ(host::MailerPidPropertyId(), 0u);

  const std::vector<framework::TraceLine> lines = Lines();
  // Two lines in this order: the outcome of the interface call with its error name, then the
  // summary, both on behalf of the root.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 200u);
  EXPECT_EQ(lines[0].object, host_.Root());
  EXPECT_EQ(lines[0].text,
            "Task(IID_TASK) registered [" + framework::TraceSink::ErrorName(ERR_INTERNAL) + "]");
  EXPECT_EQ(lines[1].level, 300u);
  EXPECT_EQ(lines[1].object, host_.Root());
  EXPECT_EQ(lines[1].text, "cannot register \"Task\" interface");
}

struct PropertyFailureCase {
  uint32_t failing;  // 1..4
  HostError code;
};

// googletest finds this by argument-dependent lookup and prints it for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const PropertyFailureCase& c, std::ostream* os) { *os << "property " << c.failing; }

class PropertyFailureTest : public EntryTest,
                            public ::testing::WithParamInterface<PropertyFailureCase> {};

TEST_P(PropertyFailureTest, KeepsThePropertiesBeforeIt) {
  host_.Faults().FailNth(HostOp::kRegisterCustomProperty, GetParam().failing, GetParam().code);
  uint32_t result = 0;
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 0);
  EXPECT_EQ(static_cast<HostError>(result), GetParam().code);
  const uint32_t ids[] = {host::MessageIsIncomingPropertyId(), host::MailMessageOsPidPropertyId(),
                          host::MailerPidPropertyId(), host::Pop3AnswerPropertyId()};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ids[i] != 0, i + 1 < GetParam().failing) << "property " << i + 1;
  }
  EXPECT_EQ(host_.CustomProperties().size(), GetParam().failing - 1);
  const std::vector<framework::TraceLine> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 300u);
  EXPECT_EQ(lines[0].text, "cannot register \"Task\" interface");
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyFailureTest,
                         ::testing::Values(PropertyFailureCase{1, ERR_NO_MEMORY},
                                           PropertyFailureCase{2, ERR_NO_MEMORY},
                                           PropertyFailureCase{3, ERR_NOT_SUPPORTED},
                                           PropertyFailureCase{4, ERR_NO_MEMORY}));

}  // namespace
