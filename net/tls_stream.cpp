#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { kReady, kTimedOut, kCancelled, kFailed };

// Waits until `fd` shows `events`, the deadline passes or `cancelFd` (when
// not -1) becomes readable.
Wait WaitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return Wait::kTimedOut;
    }
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return Wait::kFailed;
    }
    if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return Wait::kCancelled;
    }
    if (fds[0].revents != 0) {
      return Wait::kReady;
    }
  }
}

bool IsIpAddress(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

int ClampLength(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

}  // namespace

void TlsStream::Free::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, int fd, uint32_t sendTimeoutMs)
    : context_(std::move(context)), fd_(fd), sendTimeoutMs_(sendTimeoutMs) {}

std::unique_ptr<TlsStream> TlsStream::Make(std::shared_ptr<const TlsContext> context, int fd,
                                           uint32_t sendTimeoutMs, std::string* error) {
  // From here on the stream owns the descriptor.
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(context), fd, sendTimeoutMs));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = std::string("cannot make the socket non-blocking: ") + std::strerror(errno);
    return nullptr;
  }
  ERR_clear_error();
  stream->ssl_.reset(SSL_new(stream->context_->Get()));
  if (stream->ssl_ == nullptr || SSL_set_fd(stream->ssl_.get(), fd) != 1) {
    *error = "cannot make a TLS connection: " + TlsContext::TakeErrors("out of memory");
    return nullptr;
  }
  if (stream->context_->IsServer()) {
    SSL_set_accept_state(stream->ssl_.get());
  } else {
    SSL_set_connect_state(stream->ssl_.get());
  }
  return stream;
}

bool TlsStream::Handshake(const std::string& peerName, uint32_t timeoutMs, int cancelFd,
                          std::string* error) {
  std::lock_guard<std::mutex> lock(sslMutex_);
  SSL* const ssl = ssl_.get();
  ERR_clear_error();
  if (!context_->IsServer() && !peerName.empty()) {
    const bool ip = IsIpAddress(peerName);
    // Server name indication carries host names only, never addresses.
    const bool named =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peerName.c_str()) == 1
           : SSL_set_tlsext_host_name(ssl, peerName.c_str()) == 1 &&
                 SSL_set1_host(ssl, peerName.c_str()) == 1;
    if (!named) {
      *error = "cannot check the certificate against '" + peerName +
               "': " + TlsContext::TakeErrors("not a usable name");
      failure_ = HandshakeFailure::kCertificate;
      return false;
    }
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      return true;
    }
    const int code = SSL_get_error(ssl, rc);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      const long verified = SSL_get_verify_result(ssl);
      if (context_->Verifies() && verified != X509_V_OK) {
        *error = "the certificate was not accepted: " +
                 std::string(X509_verify_cert_error_string(verified)) + " (verification error " +
                 std::to_string(verified) + ")";
        ERR_clear_error();
      } else if (code == SSL_ERROR_SYSCALL) {
        const int saved = errno;
        *error = "TLS handshake failed: " +
                 TlsContext::TakeErrors(saved != 0 ? std::strerror(saved)
                                                   : "the peer closed the connection");
      } else {
        *error = "TLS handshake failed: " + TlsContext::TakeErrors("unknown error");
      }
      failure_ = context_->Verifies() && verified != X509_V_OK ? HandshakeFailure::kCertificate
                                                               : HandshakeFailure::kHandshake;
      return false;
    }
    switch (WaitFor(fd_.get(), events, deadline, cancelFd)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        *error = "TLS handshake timed out";
        failure_ = HandshakeFailure::kTimeout;
        return false;
      case Wait::kCancelled:
        *error = "cancelled";
        failure_ = HandshakeFailure::kCancelled;
        return false;
      case Wait::kFailed:
        *error = std::string("TLS handshake failed: ") + std::strerror(errno);
        failure_ = HandshakeFailure::kHandshake;
        return false;
    }
  }
}

std::string TlsStream::Describe() const {
  std::lock_guard<std::mutex> lock(sslMutex_);
  const char* cipher = SSL_get_cipher_name(ssl_.get());
  return std::string(SSL_get_version(ssl_.get())) + ", cipher " +
         (cipher != nullptr ? cipher : "(none)");
}

ConnectionStream::ReadResult TlsStream::Read(uint8_t* buffer, size_t capacity, size_t* got,
                                             std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
  for (;;) {
    int code = 0;
    int savedErrno = 0;
    {
      std::lock_guard<std::mutex> lock(sslMutex_);
      ERR_clear_error();
      int rc = SSL_read(ssl_.get(), buffer, ClampLength(capacity));
      if (rc > 0) {
        // One record at a time is at most 16 KiB: take what else has come,
        // so that a chunk is as large as it would be from a plain socket.
        size_t total = static_cast<size_t>(rc);
        while (total < capacity) {
          rc = SSL_read(ssl_.get(), buffer + total, ClampLength(capacity - total));
          if (rc <= 0) {
            // Whatever stopped it shows again at the next read.
            ERR_clear_error();
            break;
          }
          total += static_cast<size_t>(rc);
        }
        *got = total;
        return ReadResult::kData;
      }
      code = SSL_get_error(ssl_.get(), rc);
      savedErrno = errno;
      if (code == SSL_ERROR_SSL) {
        *error = TlsContext::TakeErrors("TLS error");
      }
    }
    switch (code) {
      case SSL_ERROR_WANT_READ:
        return ReadResult::kNothing;
      case SSL_ERROR_WANT_WRITE:
        // A protocol message OpenSSL owes the peer waits for room.
        if (WaitFor(fd_.get(), POLLOUT, deadline, -1) != Wait::kReady) {
          *error = "the connection makes no progress";
          return ReadResult::kError;
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return ReadResult::kEnd;
      case SSL_ERROR_SYSCALL:
        if (savedErrno == 0 || shut_.load()) {
          return ReadResult::kEnd;
        }
        *error = std::strerror(savedErrno);
        return ReadResult::kError;
      default:
        if (shut_.load()) {
          return ReadResult::kEnd;
        }
        if (error->empty()) {
          *error = "TLS error";
        }
        return ReadResult::kError;
    }
  }
}

bool TlsStream::Buffered() const {
  std::lock_guard<std::mutex> lock(sslMutex_);
  // Decrypted bytes only: the bytes of a partial record stay in OpenSSL's
  // buffer until the rest arrives, which polling the socket does show (and
  // counting them here would spin). Without read-ahead nothing else waits.
  return SSL_pending(ssl_.get()) > 0;
}

bool TlsStream::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> writing(writeMutex_);
  while (length > 0) {
    if (shut_.load()) {
      return false;
    }
    int code = 0;
    {
      std::lock_guard<std::mutex> lock(sslMutex_);
      ERR_clear_error();
      const int rc = SSL_write(ssl_.get(), data, ClampLength(length));
      if (rc > 0) {
        data += rc;
        length -= static_cast<size_t>(rc);
        continue;
      }
      code = SSL_get_error(ssl_.get(), rc);
      ERR_clear_error();
    }
    // The lock is let go while waiting, so the reader goes on reading.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
    short events = 0;
    if (code == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (code == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else {
      return false;
    }
    if (WaitFor(fd_.get(), events, deadline, -1) != Wait::kReady) {
      return false;
    }
  }
  return true;
}

void TlsStream::Shutdown() {
  if (shut_.exchange(true)) {
    return;
  }
  // A closing alert when no write is half done; never waits for the peer.
  std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
  if (writing.owns_lock()) {
    std::lock_guard<std::mutex> lock(sslMutex_);
    ERR_clear_error();
    if (SSL_is_init_finished(ssl_.get()) == 1) {
      SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }
  shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace net
