// TLS over a connected socket, as a ConnectionStream.
//
// The socket is switched to non-blocking; every wait is a poll with a
// deadline, so a slow peer holds up only the thread that serves it. Reads
// come from the connection's thread, writes from any thread: one lock
// serialises whole writes, another every call into OpenSSL, and a write
// waiting for the socket lets reads go on meanwhile.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/scoped_fd.h"
#include "net/connection_stream.h"
#include "net/tls_context.h"

namespace net {

class TlsStream final : public ConnectionStream {
 public:
  // What made a Handshake fail.
  enum class HandshakeFailure {
    kNone,         // it did not fail (or has not run)
    kHandshake,    // the TLS exchange itself (protocol, version, a closed peer)
    kCertificate,  // the peer's certificate was not accepted
    kTimeout,      // it did not end within its time
    kCancelled,    // the cancel descriptor became readable
  };

  // Takes ownership of `fd` (closed by the destructor, also when this
  // fails) and keeps `context` alive. A write that makes no progress for
  // `sendTimeoutMs` fails. Null and a reason when OpenSSL cannot make the
  // connection object.
  static std::unique_ptr<TlsStream> Make(std::shared_ptr<const TlsContext> context, int fd,
                                         uint32_t sendTimeoutMs, std::string* error);
  ~TlsStream() override = default;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake: as the client toward `peerName` (a host name, set
  // as SNI and checked against the certificate, or an IP address, checked
  // as such), or as the server when the context is a server's (`peerName`
  // unused). Gives up after `timeoutMs` or once `cancelFd` (when not -1)
  // is readable. False and a one-line reason; a certificate that fails
  // verification is named with the verifier's error.
  // REQUIRES: called once, before any Read or Write.
  bool Handshake(const std::string& peerName, uint32_t timeoutMs, int cancelFd, std::string* error);
  // After a Handshake that answered false: what failed.
  HandshakeFailure Failure() const { return failure_; }

  // After the handshake: "TLSv1.3, cipher TLS_AES_256_GCM_SHA384".
  std::string Describe() const;

  // ConnectionStream
  int Fd() const override { return fd_.get(); }
  ReadResult Read(uint8_t* buffer, size_t capacity, size_t* got, std::string* error) override;
  bool Buffered() const override;
  bool Write(const uint8_t* data, size_t length) override;
  void Shutdown() override;

 private:
  struct Free {
    void operator()(SSL* ssl) const;
  };
  TlsStream(std::shared_ptr<const TlsContext> context, int fd, uint32_t sendTimeoutMs);

  const std::shared_ptr<const TlsContext> context_;
  const framework::ScopedFd fd_;  // closed after ssl_ is freed
  const uint32_t sendTimeoutMs_;
  std::unique_ptr<SSL, Free> ssl_;  // every use under sslMutex_
  mutable std::mutex sslMutex_;
  std::mutex writeMutex_;  // one Write at a time
  std::atomic<bool> shut_{false};
  HandshakeFailure failure_ = HandshakeFailure::kNone;  // set by Handshake only
};

}  // namespace net
