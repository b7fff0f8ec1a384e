// The session processor's test harness: a processor over the plug-in's
// host fixture.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/pop3_session_processor.h"
#include "tests/plugin_support/plugin_fixture.h"

namespace sessiontest {

using namespace plugintest;  // the fixture's names, as sessiontest::X too

// What the client gets for ProcessorHarness::LogIn.
inline constexpr const char* kLogInResponses = "+OK ready\r\n+OK\r\n+OK logged in\r\n";

// A processor over a HostFixture; chunks go through Detect and then
// Process, as the task hands them on. Both keep-alive senders run on
// `clock`: a line goes out only when the test ticks it.
class ProcessorHarness : public HostFixture {
 public:
  explicit ProcessorHarness(uint32_t keepAliveIntervalMs = kQuietIntervalMs);
  ~ProcessorHarness();

  HostError Init();
  void Client(std::string_view chunk);
  void Server(std::string_view chunk);
  // The chunk one byte at a time.
  void ServerByteByByte(std::string_view chunk);
  // Greeting, USER and PASS, each answered "+OK" (kLogInResponses).
  void LogIn();
  // Sends `command`, then feeds `response` (its answer, a message) with a
  // slow check during which one keep-alive interval passes, so that one
  // NOOP goes to the server and the message is held for its reply. False
  // when the check or the NOOP did not come.
  bool HoldThroughAKeepAlive(std::string_view command, std::string_view response);
  // "+OK" CR LF for every keep-alive reply the processor waits for.
  std::string PendingReplyAnswers() const;
  // Destroys the processor (FlushOnClose and all).
  void Close();

  ManualClock clock;
  std::unique_ptr<pop3::CPOP3SessionProcessor> processor;
};

}  // namespace sessiontest
