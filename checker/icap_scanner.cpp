#include "checker/icap_scanner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "checker/header_text.h"
#include "checker/notice.h"
#include "checker/scanner_connection.h"

namespace checker {

namespace {

using Deadline = ScannerConnection::Deadline;

constexpr std::string_view kScheme = "icap://";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kLastChunkIeof = "0; ieof\r\n\r\n";
constexpr uint64_t kUnknownSize = UINT64_MAX;

// One chunk of the chunked body: its size in hex, the bytes, CR LF.
void AppendChunk(std::string_view bytes, std::string* out) {
  if (bytes.empty()) {
    return;
  }
  char size[24];
  const int n = std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  out->append(size, static_cast<size_t>(n));
  out->append(bytes);
  out->append("\r\n");
}

// Reads from `read` until `want` bytes or the message's end.
bool ReadUpTo(const BlockReader& read, size_t want, std::string* out, bool* ended) {
  out->resize(want);
  size_t have = 0;
  *ended = false;
  while (have < want) {
    const int64_t n = read(out->data() + have, want - have);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      *ended = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  return true;
}

constexpr size_t kIcapReadSize = 16 * 1024;

// Why a reply did not come whole, for the detail.
ScanOutcome NoReply(const std::string& who, ReplyEnd end, const IcapReplyReader& reader,
                    const std::string& error) {
  if (end == ReplyEnd::kWhole) {  // the reader failed
    return ErrorOutcome(who + ": a malformed reply: " + reader.error());
  }
  if (end == ReplyEnd::kFailed && IsTimeOut(error)) {
    return ErrorOutcome(who + ": " + error, true);
  }
  const std::string how = end == ReplyEnd::kFailed ? " (" + error + ")" : std::string();
  return ErrorOutcome(who +
                      (reader.started() ? " closed the connection in the middle of its reply"
                                        : " closed the connection without a reply") +
                      how);
}

enum class Duplex {
  kSent,      // every byte is written (a reply may have begun meanwhile)
  kAnswered,  // the reply came whole, or broke, before that
  kClosed,    // the server closed or reset first (*error when it said why)
  kFailed,    // the deadline passed or the socket failed (*error)
};

// Writes `bytes` while reading whatever the server sends meanwhile into
// `reader`, so that neither side waits on the other's full buffers.
Duplex SendReading(ScannerConnection& connection, std::string_view bytes, Deadline deadline,
                   IcapReplyReader* reader, std::string* error) {
  while (!bytes.empty()) {
    switch (connection.SendUntilAnswered(&bytes, deadline, error)) {
      case ScannerConnection::SendResult::kSent:
        break;
      case ScannerConnection::SendResult::kFailed:
        return Duplex::kFailed;
      case ScannerConnection::SendResult::kPeerFirst: {
        char buffer[16 * 1024];
        std::string readError;
        const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, &readError);
        if (n < 0) {
          *error = readError;
          return IsTimeOut(readError) ? Duplex::kFailed : Duplex::kClosed;
        }
        if (n == 0) {
          return Duplex::kClosed;
        }
        reader->Feed(std::string_view(buffer, static_cast<size_t>(n)));
        if (reader->state() != IcapReplyReader::State::kMore) {
          return Duplex::kAnswered;
        }
        break;
      }
    }
  }
  return Duplex::kSent;
}

// A complete reply leaves the connection fit for the next request unless
// more came after it or the server said it closes.
bool Reusable(const IcapReplyReader& reader) {
  const std::string* connection = reader.reply().Find("Connection");
  return reader.extra().empty() &&
         (connection == nullptr || Lower(*connection).find("close") == std::string::npos);
}

}  // namespace

bool IcapUrl::Parse(std::string_view option, std::string_view text, IcapUrl* out,
                    std::string* error) {
  const std::string prefix = std::string(option) + ": ";
  const std::string wanted = "wants icap://HOST[:PORT]/SERVICE, not '" + CleanDetail(text) + "'";
  if (text.size() <= kScheme.size() || !IEquals(text.substr(0, kScheme.size()), kScheme)) {
    *error = prefix + wanted;
    return false;
  }
  std::string_view rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
    *error = prefix + "names no service: " + wanted;
    return false;
  }
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view service = rest.substr(slash + 1);
  for (char c : service) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      *error = prefix + "the service holds a blank or a control byte";
      return false;
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos ||
        (close + 1 < authority.size() && authority[close + 1] != ':')) {
      *error = prefix + "wants icap://[IPV6]:PORT/SERVICE";
      return false;
    }
    host = authority.substr(0, close + 1);
    port = close + 1 < authority.size() ? authority.substr(close + 2) : std::string_view();
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") {
    *error = prefix + "names no host: " + wanted;
    return false;
  }
  const std::string portText = port.empty() ? std::to_string(kDefaultPort) : std::string(port);
  IcapUrl url;
  if (!ScannerAddress::Parse(option, "tcp:" + std::string(host) + ":" + portText, &url.address,
                             error)) {
    return false;
  }
  url.hostField = std::string(host) + ":" + portText;
  url.service = std::string(service);
  *out = std::move(url);
  return true;
}

// The kept connections and the service's OPTIONS answer.
class IcapScanner::Pool {
 public:
  struct Lease {
    std::unique_ptr<ScannerConnection> connection;
    bool reused = false;
  };

  explicit Pool(ScannerAddress address) : address_(std::move(address)) {}

  // A kept connection, or a new one while fewer than the limit are open;
  // else waits for one to come free, up to the deadline.
  bool Acquire(Deadline deadline, Lease* lease, std::string* error, bool* timedOut) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (!idle_.empty()) {
          lease->connection = std::move(idle_.back());
          idle_.pop_back();
          lease->reused = true;
          return true;
        }
        if (open_ < limit_) {
          ++open_;
          break;
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= limit_) {
          *error = "no connection to the ICAP server came free in time (" + std::to_string(limit_) +
                   " open at most)";
          *timedOut = true;
          return false;
        }
      }
    }
    auto connection = std::make_unique<ScannerConnection>();
    if (!connection->Connect(address_, deadline, error)) {
      *timedOut = IsTimeOut(*error);
      Release(nullptr, false);
      // The server may come back with other options.
      Forget();
      return false;
    }
    ++opened_;
    lease->connection = std::move(connection);
    lease->reused = false;
    return true;
  }

  // Gives a leased connection back: kept when `keep` and there is room,
  // else closed.
  void Release(std::unique_ptr<ScannerConnection> connection, bool keep) {
    std::unique_ptr<ScannerConnection> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keep && connection != nullptr && open_ <= limit_) {
        idle_.push_back(std::move(connection));
      } else {
        closing = std::move(connection);
        --open_;
      }
    }
    freed_.notify_one();
  }

  // The cached OPTIONS answer while it holds.
  bool CachedOptions(IcapServiceOptions* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!haveOptions_ || std::chrono::steady_clock::now() >= optionsUntil_) {
      return false;
    }
    *out = options_;
    return true;
  }

  void StoreOptions(const IcapServiceOptions& options) {
    std::vector<std::unique_ptr<ScannerConnection>> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      options_ = options;
      haveOptions_ = true;
      const uint32_t ttl = options.ttlSeconds != 0 ? options.ttlSeconds : kDefaultOptionsTtlSeconds;
      optionsUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
      limit_ = std::clamp<uint32_t>(
          options.maxConnections != 0 ? options.maxConnections : kDefaultConnections, 1,
          kMostConnections);
      // Kept beyond a lower limit: closed now.
      while (open_ > limit_ && !idle_.empty()) {
        closing.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --open_;
      }
    }
    freed_.notify_all();
  }

  // Closes the kept connections: one found closed by the server says the
  // others are likely gone too (a restart), and the next try must not
  // take another of them.
  void DropIdle() {
    std::vector<std::unique_ptr<ScannerConnection>> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ -= static_cast<uint32_t>(idle_.size());
      closing.swap(idle_);
    }
    freed_.notify_all();
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    haveOptions_ = false;
  }

  uint64_t opened() const { return opened_; }

 private:
  const ScannerAddress address_;
  std::mutex mutex_;
  std::condition_variable freed_;
  // Guarded by mutex_:
  std::vector<std::unique_ptr<ScannerConnection>> idle_;
  uint32_t open_ = 0;  // leased and idle
  uint32_t limit_ = kDefaultConnections;
  IcapServiceOptions options_;
  bool haveOptions_ = false;
  std::chrono::steady_clock::time_point optionsUntil_;
  std::atomic<uint64_t> opened_{0};
};

namespace {

// Asks OPTIONS on a pooled connection; one the server had closed while
// it was kept is replaced once.
bool FetchOptions(IcapScanner::Pool& pool, const IcapUrl& url, Deadline deadline,
                  IcapServiceOptions* out, std::string* error, bool* timedOut) {
  const std::string who = "ICAP server " + url.hostField;
  const std::string request = "OPTIONS " + url.Uri() + " ICAP/1.0\r\nHost: " + url.hostField +
                              "\r\nUser-Agent: pop3guard\r\nEncapsulated: null-body=0\r\n\r\n";
  for (int attempt = 0;; ++attempt) {
    IcapScanner::Pool::Lease lease;
    if (!pool.Acquire(deadline, &lease, error, timedOut)) {
      *error = who + ": " + *error;
      return false;
    }
    IcapReplyReader reader;
    std::string sendError;
    const ScannerConnection::SendResult sent =
        lease.connection->SendUnlessAnswered(request, deadline, &sendError);
    if (sent == ScannerConnection::SendResult::kFailed) {
      pool.Release(nullptr, false);
      *error = who + ": " + sendError;
      *timedOut = IsTimeOut(sendError);
      return false;
    }
    std::string readError;
    const ReplyEnd end = ReadReply<kIcapReadSize>(*lease.connection, deadline, &reader, &readError);
    if (end != ReplyEnd::kWhole && !reader.started() && lease.reused && attempt == 0) {
      pool.Release(nullptr, false);  // closed while it was kept
      pool.DropIdle();
      continue;
    }
    if (end != ReplyEnd::kWhole || reader.state() != IcapReplyReader::State::kComplete) {
      pool.Release(nullptr, false);
      const ScanOutcome why = NoReply(who + " (OPTIONS)", end, reader, readError);
      *error = why.detail;
      *timedOut = why.timedOut;
      return false;
    }
    const bool keep = sent == ScannerConnection::SendResult::kSent && Reusable(reader);
    pool.Release(keep ? std::move(lease.connection) : nullptr, keep);
    if (!IcapServiceOptionsOf(reader.reply(), out, error)) {
      *error = who + ": " + *error;
      return false;
    }
    pool.StoreOptions(*out);
    return true;
  }
}

}  // namespace

IcapScanner::IcapScanner(IcapUrl url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout), pool_(std::make_unique<Pool>(url_.address)) {}

IcapScanner::~IcapScanner() = default;

uint64_t IcapScanner::ConnectionsOpened() const { return pool_->opened(); }

ScanOutcome IcapScanner::Scan(const BlockReader& read) const { return Run(read, kUnknownSize); }

ScanOutcome IcapScanner::ScanKnownSize(const BlockReader& read, uint64_t size) const {
  return Run(read, size);
}

bool IcapScanner::Probe(std::string* description, std::string* error) const {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  IcapServiceOptions options;
  bool timedOut = false;
  if (!FetchOptions(*pool_, url_, deadline, &options, error, &timedOut)) {
    return false;
  }
  *description =
      Name() + ": RESPMOD, " +
      (options.previewOffered ? "preview " + std::to_string(options.preview) + " bytes"
                              : std::string("no preview")) +
      ", " +
      (options.maxConnections != 0 ? std::to_string(options.maxConnections) + " connections at most"
                                   : std::string("no connection limit given")) +
      ", options for " +
      std::to_string(options.ttlSeconds != 0 ? options.ttlSeconds : kDefaultOptionsTtlSeconds) +
      " s" + (options.service.empty() ? "" : " (" + options.service + ")");
  return true;
}

ScanOutcome IcapScanner::Run(const BlockReader& read, uint64_t size) const {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string who = "ICAP server " + url_.hostField;
  std::string error;
  bool timedOut = false;
  IcapServiceOptions options;
  if (!pool_->CachedOptions(&options) &&
      !FetchOptions(*pool_, url_, deadline, &options, &error, &timedOut)) {
    return ErrorOutcome(error, timedOut);
  }
  // The first block is read before anything is sent: a kept connection
  // the server has closed is then replaced with nothing of the message
  // lost.
  std::string first;
  bool ended = false;
  if (!ReadUpTo(read, kChunkSize, &first, &ended)) {
    return ErrorOutcome("the message could not be read");
  }
  if (ended && size != kUnknownSize && size != first.size()) {
    return ErrorOutcome("the message changed while it was read");
  }
  if (ended) {
    size = first.size();
  }
  // What was sent, to tell the message sent back unchanged from a
  // replacement.
  framework::Md5 sentDigest;
  sentDigest.Update(first.data(), first.size());
  std::string http = "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\n";
  if (size != kUnknownSize) {
    http += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  http += "\r\n";
  const bool preview = options.previewOffered;
  const size_t previewBytes = preview ? std::min<size_t>(options.preview, first.size()) : 0;
  const bool ieof = preview && ended && previewBytes == first.size();
  std::string request = "RESPMOD " + url_.Uri() + " ICAP/1.0\r\nHost: " + url_.hostField +
                        "\r\nUser-Agent: pop3guard\r\nAllow: 204\r\n";
  if (preview) {
    request += "Preview: " + std::to_string(previewBytes) + "\r\n";
  }
  request += "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
  request += http;
  // What goes after a 100 Continue (with a preview), else after the
  // first block.
  std::string_view rest;
  if (preview) {
    AppendChunk(std::string_view(first).substr(0, previewBytes), &request);
    request += ieof ? kLastChunkIeof : kLastChunk;
    rest = std::string_view(first).substr(previewBytes);
  } else {
    AppendChunk(first, &request);
    if (ended) {
      request += kLastChunk;
    }
  }
  // Whether the whole message is in `request`: then its reply is final.
  const bool whole = preview ? ieof : ended;

  // A reply to the whole message may carry all of it back.
  const uint64_t bodyBound = std::max<uint64_t>(IcapReplyReader::kMaxBodyBytes,
                                                size != kUnknownSize ? size : first.size());
  Pool::Lease lease;
  IcapReplyReader reader;
  ReplyEnd end = ReplyEnd::kWhole;
  std::string readError;
  Duplex sent = Duplex::kSent;
  for (int attempt = 0;; ++attempt) {
    if (!pool_->Acquire(deadline, &lease, &error, &timedOut)) {
      return ErrorOutcome(who + ": " + error, timedOut);
    }
    reader = IcapReplyReader(IcapReplyReader::kMaxHeadBytes, bodyBound);
    readError.clear();
    sent = SendReading(*lease.connection, request, deadline, &reader, &error);
    const bool stale = !reader.started() && lease.reused && attempt == 0;
    if (sent == Duplex::kClosed && stale) {
      pool_->Release(nullptr, false);  // closed while it was kept: once more on a new one
      pool_->DropIdle();
      continue;
    }
    if (sent != Duplex::kSent || (!whole && !preview)) {
      break;  // else the rest of the message follows before the reply
    }
    end = ReadReply<kIcapReadSize>(*lease.connection, deadline, &reader, &readError);
    if (end != ReplyEnd::kWhole && stale) {
      pool_->Release(nullptr, false);
      pool_->DropIdle();
      continue;
    }
    break;
  }
  const auto fail = [this](ScanOutcome outcome) {
    pool_->Release(nullptr, false);
    return outcome;
  };
  // What ended the sending before every byte was written: a reply that
  // came whole (or broken) meanwhile says nothing about the message, unless
  // it is a finding; else the server went away or the time ran out.
  const auto cutShort = [&](Duplex how) {
    if (how == Duplex::kFailed) {
      return fail(ErrorOutcome(who + ": " + error, IsTimeOut(error)));
    }
    if (how == Duplex::kClosed) {
      return fail(NoReply(who, ReplyEnd::kClosed, reader, error));
    }
    if (reader.state() == IcapReplyReader::State::kComplete) {
      const ScanOutcome verdict = IcapVerdict(reader.reply());
      if (verdict.verdict == CheckVerdict::kInfected) {
        return fail(verdict);
      }
      return fail(ErrorOutcome(
          who + " answered before the end of the message: " + reader.reply().StatusText()));
    }
    return fail(NoReply(who, ReplyEnd::kWhole, reader, readError));
  };
  if (sent != Duplex::kSent) {
    return cutShort(sent);
  }
  bool continued = false;
  uint64_t sentBytes = first.size();
  if (preview && !ieof) {
    if (end != ReplyEnd::kWhole || reader.state() != IcapReplyReader::State::kComplete) {
      return fail(NoReply(who, end, reader, readError));
    }
    if (reader.reply().status == 100) {
      continued = true;
      // The final reply may begin at once; it must not end before the rest.
      if (reader.Restart() != IcapReplyReader::State::kMore) {
        return cutShort(Duplex::kAnswered);
      }
    }
  }
  if ((preview && continued) || (!preview && !ended)) {
    // The rest of the message, chunk by chunk. The reply may begin while
    // it is sent (a server that streams the message back): it is read
    // meanwhile, and counts only if it ends after the last chunk.
    std::string chunk;
    std::string block;
    std::string_view pending = rest;
    bool last = preview && ended;
    for (;;) {
      chunk.clear();
      AppendChunk(pending, &chunk);
      if (last) {
        chunk += kLastChunk;
      }
      const Duplex how = SendReading(*lease.connection, chunk, deadline, &reader, &error);
      if (how != Duplex::kSent) {
        return cutShort(how);
      }
      if (last) {
        break;
      }
      bool blockEnded = false;
      if (!ReadUpTo(read, kChunkSize, &block, &blockEnded)) {
        return fail(ErrorOutcome("the message could not be read"));
      }
      pending = block;
      last = blockEnded;
      sentBytes += block.size();
      sentDigest.Update(block.data(), block.size());
      reader.SetMaxBodyBytes(std::max(bodyBound, sentBytes));
    }
    end = ReadReply<kIcapReadSize>(*lease.connection, deadline, &reader, &readError);
  }
  if (end != ReplyEnd::kWhole || reader.state() != IcapReplyReader::State::kComplete) {
    return fail(NoReply(who, end, reader, readError));
  }
  if (reader.reply().status == 100) {
    return fail(ErrorOutcome(who + " sent a 100 Continue where its verdict was due"));
  }
  if ((continued || !preview) && size != kUnknownSize && sentBytes != size) {
    return fail(ErrorOutcome("the message changed while it was read"));
  }
  // The server had the whole message unless it answered its preview.
  const IcapSentMessage message{sentBytes, sentDigest.Finish()};
  const bool hadAll = !preview || ieof || continued;
  ScanOutcome outcome = IcapVerdict(reader.reply(), hadAll ? &message : nullptr);
  if (outcome.verdict == CheckVerdict::kError) {
    outcome.detail = who + ": " + outcome.detail;
  } else if (outcome.verdict == CheckVerdict::kClean && preview && !ieof && !continued) {
    outcome.detail += " to the preview of " + std::to_string(previewBytes) + " bytes";
  }
  // Another ISTag says the service changed (new signatures, another
  // configuration): its options are asked again for the next message.
  const std::string* istag = reader.reply().Find("ISTag");
  if (istag != nullptr && *istag != options.istag) {
    pool_->Forget();
  }
  const bool keep = Reusable(reader);
  pool_->Release(keep ? std::move(lease.connection) : nullptr, keep);
  return outcome;
}

}  // namespace checker
