// One side of a proxied connection as a session sink: writes go to its
// stream. On the client's side every write is also placed in the
// client-facing dialogue (what the client has asked for, in order) and goes
// through the capability filter, so that no CAPA listing offers the client
// what the handler cannot serve; bytes the dialogue cannot place are not
// written, and the sink closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "monitor/session_sink.h"
#include "net/capability_filter.h"
#include "net/connection_stream.h"
#include "protocol/pop3_dialogue.h"

namespace net {

class StreamSink final : public monitor::SessionSink {
 public:
  enum class Side { kClient, kServer };

  // Owns `stream`; it is closed when the last holder of the sink lets go.
  // Bytes written are added to `*written` as well when it is set (kept
  // alive by the sink).
  StreamSink(std::unique_ptr<ConnectionStream> stream, Side side,
             std::shared_ptr<std::atomic<uint64_t>> written = nullptr);
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // The stream now in use. REQUIRES: called by the connection's thread
  // (the only one that replaces the stream, in StartTls).
  ConnectionStream& Stream() const { return *stream_; }

  // Client side only (the server's answers false, kOther and does nothing).
  //
  // Where the dialogue cannot follow the client or place bytes toward it,
  // `unplaced` is asked (under the write lock; it must not write), with why.
  // It answers true for a session whose bytes need not be POP3 (an
  // unclaimed one, relayed as it came): the bytes go on and the dialogue is
  // no longer followed. False (and without a handler): fail closed, the
  // bytes are not written and the sink closes; the handler ends the session.
  void OnUnplaced(std::function<bool(const std::string& why)> unplaced);
  // The client's `length` bytes, in the order it sent them, before they go
  // on to the server or are answered here. False when the dialogue cannot
  // follow them (the sink is then closed). *lastLine: what the client's
  // last complete line was taken for.
  bool ClientSent(const uint8_t* data, size_t length,
                  pop3::Pop3Dialogue::Command* lastLine = nullptr);
  // The client-facing dialogue is followed (it has not failed).
  bool Following() const;
  // The client sent a complete command other than CAPA, NOOP and STLS
  // (USER, AUTH, ...): its login may have begun.
  bool LoginBegan() const;
  // The name of the client's last USER command, as its dialogue read it
  // (empty before one).
  std::string ClientUserName() const;
  // Everything the client sent before its last STLS has been answered: the
  // STLS answer is due now.
  bool StlsDue() const;
  // `wake` is called after a write once StlsDue() may have turned true
  // (from the writing thread, under the write lock: it must not write).
  void WakeWhenStlsDue(std::function<void()> wake);

  // Client side: CAPA listings from now on offer STLS (or not).
  void OfferStls(bool offer);
  // Client side: writes `answer` (the "+OK" to the client's STLS, placed in
  // the dialogue as its answer) and, once nothing else is due toward the
  // client, has `upgrade` make the TLS stream over a duplicate of the
  // socket and run its handshake, then writes and reads through that
  // stream. Other threads' writes meanwhile fail and close the sink:
  // nothing may reach the client between the answer and the handshake.
  // False (*error says why, and the sink is closed) when the answer could
  // not be written, something else was still due or `upgrade` gave null.
  // REQUIRES: called by the connection's thread; `upgrade` takes ownership
  // of the descriptor it is given (it closes it, also on failure).
  bool StartTls(const uint8_t* answer, size_t length,
                const std::function<std::unique_ptr<ConnectionStream>(int fd)>& upgrade,
                std::string* error);

  // SessionSink
  bool Write(const uint8_t* data, size_t length) override;
  // Client side: due where the client-facing dialogue's next answer is a
  // status line for a command the client sent (not a keep-alive reply).
  // Once written, nothing more is (later writes answer false).
  bool WriteIfStatusDue(std::string_view line, DueFor dueFor) override;
  // Shuts the stream down, which also wakes the connection's reader.
  void Close() override;

 private:
  bool StlsDueLocked() const;
  // REQUIRES: writeMutex_ held.
  bool WriteLocked(const uint8_t* data, size_t length);
  // The dialogue failed: true to go on without it.
  bool RelayUnplaced(const std::string& why);
  // The dialogue is no longer followed: true while that may go on.
  bool StillUnfollowed();

  // Replaced only by StartTls, under writeMutex_ and streamMutex_; Close
  // takes streamMutex_ alone (it may run under writeMutex_ or without it).
  std::unique_ptr<ConnectionStream> stream_;
  mutable std::mutex streamMutex_;
  const Side side_;
  const std::shared_ptr<std::atomic<uint64_t>> written_;
  mutable std::mutex writeMutex_;
  // The client-facing dialogue and the filter that follows it; guarded by
  // writeMutex_, client side only.
  pop3::Pop3Dialogue dialogue_;
  CapabilityFilter filter_{&dialogue_};
  bool following_ = true;
  bool loginBegan_ = false;
  bool lastWordWritten_ = false;  // by WriteIfStatusDue
  std::function<bool(const std::string&)> unplaced_;
  // Between StartTls's answer and the end of its handshake; guarded by
  // writeMutex_.
  bool startingTls_ = false;
  // Guarded by writeMutex_; client side only.
  std::function<void()> stlsDueWake_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
