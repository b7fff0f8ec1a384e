#include "checker/mail_checker.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "checker/notice.h"
#include "checker/scanner_process.h"
#include "checker/test_signature.h"
#include "framework/host.h"

namespace checker {

namespace {

// The property the plug-in sets on every message with the mail client's
// process id.
constexpr const char* kMailerPidProperty = "MAILER_PID";
// Blocks read from a message IO.
constexpr uint32_t kReadBlock = 64 * 1024;
// A scanner time-out of 0 would fail every check at once; it means this.
constexpr uint32_t kDefaultScannerTimeoutSeconds = 60;

// Reads an IO object from the start, block by block.
class IoReader {
 public:
  // "*io" must stay open while the reader is used.
  explicit IoReader(HostObject* io) : io_(io) {}

  // Bytes read (0 at the end), or -1 when the read failed.
  int64_t Next(char* buffer, size_t size) {
    uint32_t count = 0;
    const auto want = static_cast<uint32_t>(std::min<size_t>(size, kReadBlock));
    if (HostFailed(host::ReadAt(io_, &count, offset_, buffer, want))) return -1;
    offset_ += count;
    return count;
  }

 private:
  HostObject* const io_;
  uint64_t offset_ = 0;
};

// The built-in check: the antivirus test string, raw or base64-encoded.
CheckVerdict BuiltInCheck(HostObject* io, std::string* detail) {
  TestSignatureScanner scanner;
  IoReader reader(io);
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  for (;;) {
    const int64_t n = reader.Next(buffer.get(), kReadBlock);
    if (n < 0) {
      *detail = "the message could not be read";
      return CheckVerdict::kError;
    }
    if (n == 0) break;
    scanner.Feed(std::string_view(buffer.get(), static_cast<size_t>(n)));
    if (scanner.Found()) break;
  }
  scanner.Finish();
  if (!scanner.Found()) return CheckVerdict::kClean;
  *detail =
      scanner.FoundInBase64() ? "antivirus test string (base64-encoded)" : "antivirus test string";
  return CheckVerdict::kInfected;
}

// The header fields the notice keeps, read from the start of the message.
KeptHeaders ReadHeaders(HostObject* io) {
  HeaderCollector collector;
  IoReader reader(io);
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  while (!collector.Done()) {
    const int64_t n = reader.Next(buffer.get(), kReadBlock);
    if (n <= 0) break;
    collector.Feed(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  collector.Finish();
  return collector.Headers();
}

// Replaces the whole content of `io` with `notice`. When the notice cannot
// be written, the message is cut to nothing rather than left half-written.
bool ReplaceContent(HostObject* io, const std::string& notice) {
  if (HostSucceeded(host::SetSize(io, 0))) {
    uint32_t written = 0;
    const HostError rc =
        host::WriteAt(io, &written, 0, notice.data(), static_cast<uint32_t>(notice.size()));
    if (HostSucceeded(rc) && written == notice.size()) return true;
  }
  host::SetSize(io, 0);
  return false;
}

}  // namespace

class MailChecker::Impl {
 public:
  Impl(framework::Host& host, CheckerOptions options) : host_(host), options_(std::move(options)) {}

  HostError Attach(HostObject* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiver_ != nullptr) return ERR_UNEXPECTED;
    HostObject* receiver = host_.NewObject(nullptr, 0);
    if (receiver == nullptr) return ERR_NO_MEMORY;
    const HostError rc =
        host_.AddHandler(receiver, MSGCLS_MAIL_CHECK, source, 0,
                         [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn,
                                HostObject* context, void*, int32_t) {
                           return OnMessage(msgClass, msgId, sentOn, context);
                         });
    if (HostFailed(rc)) {
      host::CloseObject(receiver);
      return rc;
    }
    receiver_ = receiver;
    return ERR_OK;
  }

  void Detach() {
    HostObject* receiver = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver = std::exchange(receiver_, nullptr);
    }
    if (receiver == nullptr) return;
    // Waits for checks in progress on other threads.
    host_.RemoveHandlers(receiver, MSGCLS_MAIL_CHECK);
    host::CloseObject(receiver);
  }

  void SetObserver(std::function<void(const CheckDecision&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ =
        std::make_shared<const std::function<void(const CheckDecision&)>>(std::move(observer));
  }

  CheckDecision Check(HostObject* io, uint32_t mailerPid) {
    CheckDecision decision;
    decision.mailerPid = mailerPid;
    Examine(io, &decision);
    std::shared_ptr<const std::function<void(const CheckDecision&)>> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = observer_;
    }
    if (observer && *observer) (*observer)(decision);
    return decision;
  }

 private:
  HostError OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io) {
    if (msgClass != MSGCLS_MAIL_CHECK || msgId != 0) return ERR_OK;
    if (io == nullptr) return ERR_BAD_PARAMETER;
    const uint32_t property = host_.CustomPropertyId(kMailerPidProperty);
    uint32_t mailerPid = property != 0 ? host::GetDwordProperty(io, property) : 0;
    if (mailerPid == 0 && options_.clientProcessOf) mailerPid = options_.clientProcessOf(sentOn);
    Check(io, mailerPid);
    return ERR_OK;
  }

  void Examine(HostObject* io, CheckDecision* decision) const {
    if (io == nullptr) {
      decision->verdict = CheckVerdict::kError;
      decision->detail = "no message";
      return;
    }
    uint64_t size = 0;
    if (HostFailed(host::GetSize(io, &size))) {
      decision->verdict = CheckVerdict::kError;
      decision->detail = "the message size could not be read";
    } else {
      decision->messageBytes = size;
      if (options_.passAll) {
        decision->verdict = CheckVerdict::kClean;
        return;
      }
      if (options_.scannerArgv.empty()) {
        decision->verdict = BuiltInCheck(io, &decision->detail);
      } else {
        IoReader reader(io);
        const uint32_t seconds = options_.scannerTimeoutSeconds != 0
                                     ? options_.scannerTimeoutSeconds
                                     : kDefaultScannerTimeoutSeconds;
        const ScanOutcome outcome = ScannerProcess::Run(
            options_.scannerArgv, std::chrono::milliseconds(uint64_t{seconds} * 1000),
            [&reader](char* buffer, size_t length) { return reader.Next(buffer, length); });
        decision->verdict = outcome.verdict;
        decision->detail = outcome.detail;
      }
    }

    NoticeKind kind = NoticeKind::kInfected;
    if (decision->verdict == CheckVerdict::kClean) return;
    if (decision->verdict == CheckVerdict::kError) {
      if (options_.onScannerError == OnScannerError::kPass) return;
      kind = NoticeKind::kNotChecked;
    }
    const std::string notice =
        BuildNotice(ReadHeaders(io), kind, decision->detail, std::time(nullptr));
    decision->replaced = ReplaceContent(io, notice);
    if (!decision->replaced) decision->detail += "; the notice could not be written";
  }

  framework::Host& host_;
  const CheckerOptions options_;
  std::mutex mutex_;  // guards receiver_ and observer_
  HostObject* receiver_ = nullptr;
  std::shared_ptr<const std::function<void(const CheckDecision&)>> observer_;
};

MailChecker::MailChecker(framework::Host& host, CheckerOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

MailChecker::~MailChecker() { impl_->Detach(); }

HostError MailChecker::Attach(HostObject* source) { return impl_->Attach(source); }

void MailChecker::Detach() { impl_->Detach(); }

void MailChecker::SetObserver(std::function<void(const CheckDecision&)> observer) {
  impl_->SetObserver(std::move(observer));
}

CheckDecision MailChecker::Check(HostObject* io, uint32_t mailerPid) {
  return impl_->Check(io, mailerPid);
}

}  // namespace checker
