// The TLS settings of one side of the proxy, held as an OpenSSL context
// that every connection of that side is made from:
//   ForUpstream  connections to the mail server: TLS 1.2 or later, the
//                server's certificate verified against the system's trust
//                store (plus an optional CA file) unless verification is
//                explicitly turned off.
//   ForClients   connections from mail clients: TLS 1.2 or later, with the
//                given certificate chain and private key.
// A context is immutable once made and shared by every connection (and
// thread) that uses it; each connection keeps it alive while it runs.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace net {

struct UpstreamTlsSettings {
  // PEM file with more trust anchors; empty: the system's store alone.
  std::string caFile;
  // False only when the user asked for it: the certificate is then not
  // checked at all (every connection logs a warning).
  bool verify = true;
};

class TlsContext {
 public:
  // Null and a one-line reason when a file cannot be used.
  static std::shared_ptr<const TlsContext> ForUpstream(const UpstreamTlsSettings& settings,
                                                       std::string* error);
  static std::shared_ptr<const TlsContext> ForClients(const std::string& certFile,
                                                      const std::string& keyFile,
                                                      std::string* error);

  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Get() const { return context_.get(); }
  // Connections made from it accept (client side) rather than connect.
  bool IsServer() const { return isServer_; }
  // The peer's certificate is checked (upstream contexts).
  bool Verifies() const { return verifies_; }

  // OpenSSL's queued errors of this thread as one line (and the queue
  // emptied); `fallback` when there are none.
  static std::string TakeErrors(const std::string& fallback);

 private:
  struct Free {
    void operator()(SSL_CTX* context) const;
  };
  TlsContext(SSL_CTX* context, bool isServer, bool verifies);

  const std::unique_ptr<SSL_CTX, Free> context_;
  const bool isServer_;
  const bool verifies_;
};

}  // namespace net
