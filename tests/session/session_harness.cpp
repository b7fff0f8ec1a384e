/*
 * Feeds a session processor the way the host's task does: each chunk goes through Detect and then
 * Process, on the calling thread. The scripted login and the keep-alive scenario are built from
 * those two feeds, the manual clock and the fixture's target.
 */
#include "tests/session/session_harness.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pop3;  // the plug-in under test

namespace sessiontest {

// ProcessorHarness

ProcessorHarness::ProcessorHarness(uint32_t keepAliveIntervalMs)
    : processor(std::make_unique<CPOP3SessionProcessor>(keepAliveIntervalMs, &clock)) {}

// Runs before the members and the HostFixture base are destroyed, so the processor stops while the
// clock, task and target still exist.
ProcessorHarness::~ProcessorHarness() { Close(); }

HostError ProcessorHarness::Init() {
  const SessionProcessorParams params{task, &session, target->object()};
  return processor->Init(&params);
}

void ProcessorHarness::Client(std::string_view chunk) {
  processor->Detect(SIDE_CLIENT, Bytes(chunk), Length(chunk));
  EXPECT_EQ(processor->Process(SIDE_CLIENT, Bytes(chunk), Length(chunk)), ERR_OK);
}

void ProcessorHarness::LogIn() {
  Server("+OK ready\r\n");
  Client("USER bob\r\n");
  Server("+OK\r\n");
  Client("PASS secret\r\n");
  Server("+OK logged in\r\n");
}

bool ProcessorHarness::HoldThroughAKeepAlive(std::string_view command, std::string_view response) {
  Client(command);
  target->SetCheckMode(CheckMode::kSlow);
  // Counted before the server thread starts: with 2 earlier NOOPs, the wait below is for the
  // third.
  const size_t noopsBefore = target->CountLines(SIDE_SERVER, kServerKeepAliveLine);
  // The slow check blocks this feed, so it needs its own thread.
  std::thread server([&] { Server(response); });
  bool held = target->WaitCheckBlocked();
  if (held) {
    clock.Tick();
    held = target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, noopsBefore + 1);
  }
  // Released on failure too, or the join could hang.
  target->ReleaseCheck();
  server.join();
  target->SetCheckMode(CheckMode::kPass);
  return held;
}

std::string ProcessorHarness::PendingReplyAnswers() const {
  std::string replies;
  for (int32_t i = 0; i < processor->PendingReplies(); ++i) replies += "+OK\r\n";
  return replies;
}

void ProcessorHarness::Server(std::string_view chunk) {
  processor->Detect(SIDE_SERVER, Bytes(chunk), Length(chunk));
  EXPECT_GE(processor->Process(SIDE_SERVER, Bytes(chunk), Length(chunk)), 0);
}

void ProcessorHarness::ServerByteByByte(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    Server(chunk.substr(i, 1));
  }
}

void ProcessorHarness::Close() {
  // A repeated Close finds null and does nothing.
  if (processor != nullptr) {
    processor->Stop();
    processor.reset();
  }
}

}  // namespace sessiontest
