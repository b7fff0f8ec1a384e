// The per-connection processor of a POP3 session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host_object.h"
#include "host/traffic_records.h"
#include "session/mail_session_processor.h"
#include "session/noop_server_thread.h"

class CPOP3SessionAnalyzer;

// What Init receives; built by the task on its stack for the call.
struct SessionProcessorParams {
  HostObject* task;                          // creator of IO objects
  TrafficProtocoller::session_t* session;    // the MSG_SESSION_CREATED record
  HostObject* messageTarget;                 // receiver of every message about the session
};

// Passes client chunks to the server, feeds server chunks to the analyzer,
// has every multi-line body checked before it reaches the client, and keeps
// the server alive while a check runs.
//
// The task, the session record and the message target are not owned; the
// session record must stay valid until the processor is destroyed. The
// analyzer and the server keep-alive are owned.
class CPOP3SessionProcessor : public CMailSessionProcessor {
 public:
  CPOP3SessionProcessor();
  // FlushOnClose, then the analyzer, then the server keep-alive.
  ~CPOP3SessionProcessor() override;

  // CMailSessionProcessor
  int32_t Run() override;
  int32_t Detect(int32_t side, const uint8_t* data, uint32_t length) override;
  HostError Process(int32_t side, const uint8_t* data, uint32_t length) override;
  HostError Init(const void* params) override;

 private:
  void FlushOnClose();

  HostObject* task_ = nullptr;
  TrafficProtocoller::session_t* session_ = nullptr;
  HostObject* messageTarget_ = nullptr;
  std::unique_ptr<CPOP3SessionAnalyzer> analyzer_;
  CNOOPServerThread serverKeepAlive_;
};
