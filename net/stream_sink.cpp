#include "net/stream_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace net {

StreamSink::StreamSink(std::unique_ptr<ConnectionStream> stream, Side side,
                       std::shared_ptr<std::atomic<uint64_t>> written)
    : stream_(std::move(stream)), side_(side), written_(std::move(written)) {}

StreamSink::~StreamSink() = default;

void StreamSink::OnUnplaced(std::function<bool(const std::string& why)> unplaced) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  unplaced_ = std::move(unplaced);
}

bool StreamSink::RelayUnplaced(const std::string& why) {
  if (unplaced_ && unplaced_(why)) {
    following_ = false;
    return true;
  }
  Close();
  return false;
}

bool StreamSink::StillUnfollowed() {
  // A handler may claim the session later: from then on it must be POP3
  // the dialogue can follow, which it no longer can.
  if (unplaced_ && unplaced_("the session was claimed after its dialogue was lost")) {
    return true;
  }
  Close();
  return false;
}

bool StreamSink::ClientSent(const uint8_t* data, size_t length,
                            pop3::Pop3Dialogue::Command* lastLine) {
  if (lastLine != nullptr) {
    *lastLine = pop3::Pop3Dialogue::Command::kOther;
  }
  if (side_ != Side::kClient) {
    return false;
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!following_) {
    return StillUnfollowed();
  }
  // Line by line, so that each line's command is seen (the dialogue takes
  // at most 4 GiB at once).
  for (size_t done = 0; done < length;) {
    const size_t left = length - done;
    const void* const lf = std::memchr(data + done, '\n', left);
    const size_t line =
        lf == nullptr ? left
                      : static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) - done + 1;
    const uint32_t part = line < UINT32_MAX ? static_cast<uint32_t>(line) : UINT32_MAX;
    if (!dialogue_.ClientSent(data + done, part)) {
      break;
    }
    done += part;
    if (lf != nullptr && part == line) {
      using Command = pop3::Pop3Dialogue::Command;
      const Command command = dialogue_.LastLine();
      loginBegan_ = loginBegan_ || (command != Command::kCapa && command != Command::kNoop &&
                                    command != Command::kStls);
    }
  }
  if (dialogue_.Failed()) {
    // Where the server's answers stand can no longer be told.
    return RelayUnplaced(
        "the client sent what its dialogue cannot follow (a CR inside a line, or more than " +
        std::to_string(pop3::Pop3Dialogue::kMaxPending) + " commands at once)");
  }
  if (lastLine != nullptr) {
    *lastLine = dialogue_.LastLine();
  }
  return true;
}

bool StreamSink::Following() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return side_ == Side::kClient && following_;
}

bool StreamSink::LoginBegan() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return loginBegan_;
}

std::string StreamSink::ClientUserName() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return std::string(dialogue_.UserName());
}

bool StreamSink::StlsDue() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return StlsDueLocked();
}

bool StreamSink::StlsDueLocked() const {
  using Expect = pop3::Pop3Dialogue::Expect;
  return side_ == Side::kClient && following_ && dialogue_.Pending() != 0 &&
         dialogue_.Next() == Expect::kStatus &&
         dialogue_.FrontCommand() == pop3::Pop3Dialogue::Command::kStls;
}

void StreamSink::WakeWhenStlsDue(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  stlsDueWake_ = std::move(wake);
}

void StreamSink::OfferStls(bool offer) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  filter_.OfferStls(offer);
}

bool StreamSink::StartTls(const uint8_t* answer, size_t length,
                          const std::function<std::unique_ptr<ConnectionStream>(int fd)>& upgrade,
                          std::string* error) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (side_ != Side::kClient || !following_ || startingTls_) {
      *error = "TLS cannot begin here";
      Close();
      return false;
    }
    if (!WriteLocked(answer, length)) {
      *error = "the answer to STLS could not be written";
      return false;
    }
    if (dialogue_.Pending() != 0 || !following_) {
      // The answer was not the last thing due: what follows it would cross
      // the boundary in plain.
      *error = "more than the answer to STLS was due toward the client";
      Close();
      return false;
    }
    // The socket stays open through the duplicate once the plain stream is
    // let go; until then a Close shuts the one socket down for both.
    fd = fcntl(stream_->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("cannot duplicate the client's socket: ") + std::strerror(errno);
      Close();
      return false;
    }
    startingTls_ = true;
  }
  std::unique_ptr<ConnectionStream> secured = upgrade(fd);
  std::unique_ptr<ConnectionStream> plain;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    startingTls_ = false;
    if (secured == nullptr) {
      *error = "the TLS handshake failed";
      Close();
      return false;
    }
    {
      std::lock_guard<std::mutex> streamLock(streamMutex_);
      plain = std::move(stream_);
      stream_ = std::move(secured);
    }
    // Once in TLS, STLS is never offered again.
    filter_.OfferStls(false);
    if (closed_.load()) {
      // Closed during the handshake: the new stream is shut down too.
      stream_->Shutdown();
      *error = "the client side was closed during the TLS handshake";
      return false;
    }
  }
  return true;  // `plain` closes its own descriptor, the socket stays
}

bool StreamSink::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (startingTls_) {
    // Nothing is due toward the client while its TLS begins.
    Close();
    return false;
  }
  return WriteLocked(data, length);
}

bool StreamSink::WriteIfStatusDue(std::string_view line, DueFor dueFor) {
  using Expect = pop3::Pop3Dialogue::Expect;
  using Answer = pop3::Pop3Dialogue::Answer;
  using Command = pop3::Pop3Dialogue::Command;
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Decided and written under one lock: no other write comes between.
  if (side_ != Side::kClient || !following_ || closed_.load() || lastWordWritten_ || startingTls_ ||
      dialogue_.Next() != Expect::kStatus || dialogue_.FrontAnswer() == Answer::kKeepAlive) {
    return false;
  }
  const Command front = dialogue_.FrontCommand();
  if (dueFor == DueFor::kMessage && front != Command::kRetr && front != Command::kTop) {
    return false;
  }
  if (!WriteLocked(reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
    return false;
  }
  // The last word: a later answer would be taken for that of the next
  // command the client sent.
  lastWordWritten_ = true;
  return true;
}

bool StreamSink::WriteLocked(const uint8_t* data, size_t length) {
  if (closed_.load() || lastWordWritten_) {
    return false;
  }
  const uint8_t* out = data;
  size_t count = length;
  std::string filtered;
  if (side_ == Side::kClient && !following_ && !StillUnfollowed()) {
    return false;
  }
  if (side_ == Side::kClient && following_) {
    switch (filter_.Filter(data, length, &filtered)) {
      case CapabilityFilter::Result::kUnchanged:
        break;
      case CapabilityFilter::Result::kFiltered:
        out = reinterpret_cast<const uint8_t*>(filtered.data());
        count = filtered.size();
        break;
      case CapabilityFilter::Result::kUnplaced:
        // Fail closed: nothing the dialogue cannot place reaches the client
        // (unless no POP3 session is seen here: it goes on as it came).
        if (!RelayUnplaced("bytes toward the client that its dialogue cannot place")) {
          return false;
        }
        break;
    }
  }
  const bool written = count == 0 || stream_->Write(out, count);
  if (!written) {
    Close();
    return false;
  }
  if (written_ != nullptr) {
    written_->fetch_add(count, std::memory_order_relaxed);
  }
  if (stlsDueWake_ && StlsDueLocked()) {
    stlsDueWake_();
  }
  return true;
}

void StreamSink::Close() {
  if (!closed_.exchange(true)) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    stream_->Shutdown();
  }
}

}  // namespace net
