// The per-connection processor of a POP3 session.
#pragma once

#include <cstdint>
#include <memory>

#include "content/content_item.h"
#include "host/custom_properties.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "platform/platform.h"
#include "session/mail_session_processor.h"
#include "session/noop_server_thread.h"

namespace pop3 {

class CPOP3SessionAnalyzer;

// What Init receives; built by the task on its stack for the call.
struct SessionProcessorParams {
  HostObject* task;                        // creator of IO objects
  TrafficProtocoller::session_t* session;  // the MSG_SESSION_CREATED record
  HostObject* messageTarget;               // receiver of every message about the session
};

// Passes client chunks to the server, feeds server chunks to the analyzer,
// has every multi-line body checked before it reaches the client, and keeps
// the server alive while a check runs.
//
// The task, the session record and the message target are not owned; the
// session record must stay valid until the processor is destroyed. The
// analyzer and the server keep-alive are owned.
//
// Calls for one session may come from several threads at once: Detect,
// Process (with the content loop it runs) and destruction are serialised
// by the processor's own lock, so a response reset never destroys an item
// in use and two chunks never run the content loop together. A call waits
// while another one is inside a mail check. The keep-alive threads and the
// host's sends never take that lock.
class CPOP3SessionProcessor : public CMailSessionProcessor {
 public:
  // `keepAliveIntervalMs`: the interval of both keep-alive senders;
  // `keepAliveClock` (not owned, must outlive the processor; null: real
  // time) what they wait on between two lines.
  explicit CPOP3SessionProcessor(uint32_t keepAliveIntervalMs = KEEPALIVE_INTERVAL_MS,
                                 IKeepAliveClock* keepAliveClock = nullptr);
  // The task's interval, KEEPALIVE_INTERVAL_MS, on `keepAliveClock` (as
  // above), for the tests that check it reaches the senders.
  explicit CPOP3SessionProcessor(IKeepAliveClock* keepAliveClock)
      : CPOP3SessionProcessor(KEEPALIVE_INTERVAL_MS, keepAliveClock) {}
  // Close.
  ~CPOP3SessionProcessor() override;

  // CMailSessionProcessor
  int32_t Run() override;
  int32_t Detect(int32_t side, const uint8_t* data, uint32_t length) override;
  HostError Process(int32_t side, const uint8_t* data, uint32_t length) override;
  HostError Init(const void* params) override;
  // FlushOnClose, then the analyzer and the server keep-alive go. Later
  // calls find no analyzer and do nothing.
  void Close() override;

  // Inspection.
  int32_t PendingReplies() const { return serverKeepAlive_.PendingReplies(); }
  bool ServerKeepAliveRunning() const { return serverKeepAlive_.IsSending(); }
  CPOP3SessionAnalyzer* Analyzer() const { return analyzer_.get(); }

 private:
  HostError ProcessClientChunk(const uint8_t* data, uint32_t length);
  HostError ProcessServerChunk(int32_t side, const uint8_t* data, uint32_t length);
  // Both answer the delivery's send: negative when the traffic monitor did
  // not take the data.
  HostError DeliverStatusLine(TrafficProtocoller::IContentItem* item);
  HostError DeliverMessage(TrafficProtocoller::IContentItem* item);
  // The mail check of an unchecked message: 0 when it was checked and
  // turned back into its wire form.
  HostError CheckMessage(TrafficProtocoller::IContentItem* item);
  // The properties of every item sent for checking; POP3_ANSWER says what
  // the item answers.
  void SetCheckProperties(HostObject* message, host::AnsweredCommand answered);
  // The notice that ends a session whose data cannot be delivered. It is
  // the last delivery of the session either way: after it nothing goes to
  // the client and no client chunk goes to the server.
  void SendFailedNotice();
  // A delivery to the client failed: the notice goes out, and nothing the
  // analyzer still holds follows the hole in the client's stream.
  void EndDeliveries();
  // Sends `data` toward `direction` with `status` (PS_PROCESSING, PS_PROCESSED,
  // or PS_FAILED for the notice, without data).
  HostError SendDelivery(int32_t direction, uint32_t status, HostObject* data);
  void FlushOnClose();

  // Serialises the calls for the session; re-entrant, so Process can run
  // Run. Outlives every other member.
  platform::CriticalSection lock_;
  const uint32_t keepAliveInterval_;
  IKeepAliveClock* const keepAliveClock_;
  HostObject* task_ = nullptr;
  TrafficProtocoller::session_t* session_ = nullptr;
  HostObject* messageTarget_ = nullptr;
  std::unique_ptr<CPOP3SessionAnalyzer> analyzer_;
  CNOOPServerThread serverKeepAlive_;
  // Set by EndDeliveries.
  bool deliveriesEnded_ = false;
  // The tail of a client line that has not ended, not yet passed on. A
  // command line is at most 255 bytes; an SASL line may be longer.
  static constexpr uint32_t kHeldLineLimit = 1024;
  uint8_t heldLine_[kHeldLineLimit] = {};
  uint32_t heldLength_ = 0;
};

}  // namespace pop3
