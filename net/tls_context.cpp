#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace net {
namespace {

using ContextHolder = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;

ContextHolder NewContext(const SSL_METHOD* method, std::string* error) {
  ContextHolder context(SSL_CTX_new(method), SSL_CTX_free);
  if (context == nullptr) {
    *error = "cannot make a TLS context: " + TlsContext::TakeErrors("out of memory");
    return context;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Renegotiation would need reads and writes of one connection to wait on
  // each other; nobody needs it.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  // No read-ahead: OpenSSL then never holds a whole record that polling
  // the socket would not show (the streams rely on it).
  SSL_CTX_set_read_ahead(context.get(), 0);
  // Writes continue where a partial one stopped, from a buffer that may move.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// A certificate works out what verifications ask of it (its extensions,
// key identifiers, flags) the first time one asks, and keeps it. Done here,
// while only this thread holds the context, the handshakes that later share
// it only read the trusted certificates.
void CacheTrustedCertificateDetails(SSL_CTX* context) {
  STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* const certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
}

}  // namespace

void TlsContext::Free::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

TlsContext::TlsContext(SSL_CTX* context, bool isServer, bool verifies)
    : context_(context), isServer_(isServer), verifies_(verifies) {}

std::shared_ptr<const TlsContext> TlsContext::ForUpstream(const UpstreamTlsSettings& settings,
                                                          std::string* error) {
  ERR_clear_error();
  ContextHolder context = NewContext(TLS_client_method(), error);
  if (context == nullptr) {
    return nullptr;
  }
  if (settings.verify) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
      *error = "cannot load the system's trust store: " + TakeErrors("unknown error");
      return nullptr;
    }
    if (!settings.caFile.empty() &&
        SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1) {
      *error =
          "cannot use --ca-file " + settings.caFile + ": " + TakeErrors("no certificate in it");
      return nullptr;
    }
    CacheTrustedCertificateDetails(context.get());
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TlsContext>(
      new TlsContext(context.release(), false, settings.verify));
}

std::shared_ptr<const TlsContext> TlsContext::ForClients(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         std::string* error) {
  ERR_clear_error();
  ContextHolder context = NewContext(TLS_server_method(), error);
  if (context == nullptr) {
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1) {
    *error = "cannot use the certificate " + certFile + ": " + TakeErrors("unknown error");
    return nullptr;
  }
  const bool keyLoaded =
      SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!keyLoaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    *error = "cannot use the key " + keyFile + ": " + TakeErrors("unknown error");
    return nullptr;
  }
  if (!keyLoaded || SSL_CTX_check_private_key(context.get()) != 1) {
    *error = "the key " + keyFile + " does not belong to the certificate " + certFile;
    ERR_clear_error();
    return nullptr;
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(context.release(), true, false));
}

std::string TlsContext::TakeErrors(const std::string& fallback) {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    const std::string part = reason != nullptr ? reason : "error " + std::to_string(code);
    if (text.find(part) == std::string::npos) {
      text += (text.empty() ? "" : "; ") + part;
    }
  }
  return text.empty() ? fallback : text;
}

}  // namespace net
