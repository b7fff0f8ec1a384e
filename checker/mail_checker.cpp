#include "checker/mail_checker.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "checker/built_in_scanner.h"
#include "checker/check_receiver.h"
#include "checker/clamd_scanner.h"
#include "checker/command_scanner.h"
#include "checker/icap_scanner.h"
#include "checker/notice.h"
#include "checker/quarantine.h"
#include "checker/scanner_address.h"
#include "checker/spam_headers.h"
#include "checker/spamd_tagger.h"
#include "checker/virus_tag.h"
#include "framework/host.h"

namespace checker {

namespace {

// The property the plug-in sets on every message with the mail client's
// process id.
constexpr const char* kMailerPidProperty = "MAILER_PID";
// What the checked body answers (host::AnsweredCommand), set by the plug-in.
constexpr const char* kPop3AnswerProperty = "POP3_ANSWER";
// Blocks read from a message IO.
constexpr uint32_t kReadBlock = 64 * 1024;
// A time-out of 0 would fail every check at once; it means this.
constexpr uint32_t kDefaultScannerTimeoutSeconds = 60;
constexpr uint32_t kDefaultSpamdTimeoutSeconds = 30;
// The longest header block that the X-Pop3guard-Virus field is put into or
// taken out of (as much as a notice reads of a header).
constexpr size_t kMaxTagHeadBytes = HeaderCollector::kMaxHeaderBytes;
constexpr uint32_t kDefaultRspamdTimeoutSeconds = 30;
// What the check request answers for a deferred message.
constexpr HostError kDeferredAnswer = ERR_NOT_AVAILABLE;

// Widened to 64 bits before the multiplication: 5,000,000 seconds are 5,000,000,000 ms, more than
// 32 bits hold. A value of 0 with a fallback of 60 gives 60000 ms.
std::chrono::milliseconds Seconds(uint32_t seconds, uint32_t fallback) {
  return std::chrono::milliseconds(uint64_t{seconds != 0 ? seconds : fallback} * 1000);
}

// Reads an IO object from the start, block by block.
class IoReader {
 public:
  // "*io" must stay open while the reader is used.
  explicit IoReader(HostObject* io) : io_(io) {}

  // Bytes read (0 at the end), or -1 when the read failed.
  int64_t Next(char* buffer, size_t size) {
    uint32_t count = 0;
    // Caps one read at 64 KiB, which also makes the narrowing to 32 bits lossless. A caller asking
    // for more gets less and has to go on until 0 is returned.
    const auto want = static_cast<uint32_t>(std::min<size_t>(size, kReadBlock));
    if (HostFailed(host::ReadAt(io_, &count, offset_, buffer, want))) {
      return -1;
    }
    offset_ += count;
    return count;
  }

  // The returned function points to this reader and moves its offset, so the reader must outlive
  // it. It serves a single pass: a second reading of the message needs a new IoReader.
  BlockReader AsBlockReader() {
    return [this](char* buffer, size_t size) { return Next(buffer, size); };
  }

 private:
  HostObject* const io_;
  uint64_t offset_ = 0;
};

// The whole content of `io` (at most `limit` bytes; false beyond that or
// when a read fails).
bool ReadAll(HostObject* io, uint64_t limit, std::string* out) {
  IoReader reader(io);
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  out->clear();
  for (;;) {
    const int64_t n = reader.Next(buffer.get(), kReadBlock);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    // Tested before appending, so `out` does not grow past the limit; content of exactly `limit`
    // bytes is still accepted. After a false return `out` may hold the first part of the content.
    if (out->size() + static_cast<uint64_t>(n) > limit) {
      return false;
    }
    out->append(buffer.get(), static_cast<size_t>(n));
  }
}

// The first `limit` bytes of `io` (fewer when it is shorter); false when a
// read fails.
bool ReadStart(HostObject* io, size_t limit, std::string* out) {
  out->assign(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    uint32_t count = 0;
    const auto want = static_cast<uint32_t>(std::min<size_t>(limit - have, kReadBlock));
    if (HostFailed(host::ReadAt(io, &count, have, out->data() + have, want))) {
      return false;
    }
    if (count == 0) {
      break;
    }
    have += count;
  }
  out->resize(have);
  return true;
}

// How rewriting a message's header block went.
enum class HeadRewrite {
  kDone,
  kTooLong,     // its header block does not end within the bytes read
  kReadFailed,  // its start could not be read: it is as it was
  kFailed,      // a read or write failed while it was moved: it is cut
};

// Writes the header block of `io` (`size` bytes) again as `rewrite` makes
// it, moving the rest of the message behind the new block: only the first
// `headLimit` bytes are held, so the block must end within them (a message
// no longer than that may be all header). A failed write leaves the message
// empty rather than half-moved.
HeadRewrite RewriteHeadInPlace(HostObject* io, uint64_t size, size_t headLimit,
                               const std::function<std::string(std::string_view)>& rewrite) {
  std::string start;
  if (!ReadStart(io, headLimit, &start)) {
    return HeadRewrite::kReadFailed;
  }
  size_t end = HeaderBlockEnd(start);
  if (end == std::string::npos) {
    if (size > start.size()) {
      return HeadRewrite::kTooLong;
    }
    end = start.size();  // the whole message, all header
  }
  const std::string head = rewrite(std::string_view(start).substr(0, end));
  if (head == std::string_view(start).substr(0, end)) {
    return HeadRewrite::kDone;
  }
  const uint64_t newSize = size - end + head.size();
  uint32_t written = 0;
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  bool ok = true;
  if (head.size() < end) {
    // Each block is read before anything is written over it: the writes
    // stay behind the reads.
    const uint64_t gap = end - head.size();
    for (uint64_t from = end; ok && from < size;) {
      uint32_t count = 0;
      ok = HostSucceeded(host::ReadAt(io, &count, from, buffer.get(), kReadBlock)) && count != 0;
      ok = ok && HostSucceeded(host::WriteAt(io, &written, from - gap, buffer.get(), count)) &&
           written == count;
      from += count;
    }
    ok = ok && HostSucceeded(host::SetSize(io, newSize));
  } else {
    // Grown first (the temporary space is asked once), then moved from the
    // end backwards, so that the writes stay ahead of the reads.
    const uint64_t gap = head.size() - end;
    ok = HostSucceeded(host::SetSize(io, newSize));
    for (uint64_t to = size; ok && to > end;) {
      const auto want = static_cast<uint32_t>(std::min<uint64_t>(kReadBlock, to - end));
      uint32_t count = 0;
      ok = HostSucceeded(host::ReadAt(io, &count, to - want, buffer.get(), want)) && count == want;
      ok = ok && HostSucceeded(host::WriteAt(io, &written, to - want + gap, buffer.get(), want)) &&
           written == want;
      to -= want;
    }
  }
  ok = ok && (head.empty() || (HostSucceeded(host::WriteAt(io, &written, 0, head.data(),
                                                           static_cast<uint32_t>(head.size()))) &&
                               written == head.size()));
  if (ok) {
    return HeadRewrite::kDone;
  }
  host::SetSize(io, 0);
  return HeadRewrite::kFailed;
}

// Removes the message's own X-Spam-* fields from a message too large to
// hold: its header block must end within the first `headLimit` bytes.
// False with the reason in *error; the message may then be cut.
bool RemoveSpamFieldsInPlace(HostObject* io, uint64_t size, size_t headLimit, std::string* error) {
  switch (RewriteHeadInPlace(io, size, headLimit,
                             [](std::string_view head) { return WithSpamFields(head, {}); })) {
    case HeadRewrite::kDone:
      return true;
    case HeadRewrite::kTooLong:
      *error = "its header block is longer than " + std::to_string(headLimit) +
               " bytes (--max-spam-size), so its X-Spam fields cannot be removed";
      return false;
    case HeadRewrite::kReadFailed:
      *error = "the message could not be read";
      return false;
    case HeadRewrite::kFailed:
      break;
  }
  *error = "the message could not be written without its X-Spam fields";
  return false;
}

// Whether a body answering `answered` is mail: anything else is a listing
// the client parses, which no notice or tag may change.
bool IsMessage(host::AnsweredCommand answered) {
  switch (answered) {
    case host::AnsweredCommand::kUnknown:
    case host::AnsweredCommand::kRetr:
    case host::AnsweredCommand::kTop:
      return true;
    case host::AnsweredCommand::kList:
    case host::AnsweredCommand::kUidl:
    case host::AnsweredCommand::kCapa:
    case host::AnsweredCommand::kOther:
      break;
  }
  return false;
}

const char* AnsweredName(host::AnsweredCommand answered) {
  switch (answered) {
    case host::AnsweredCommand::kList:
      return "a LIST listing";
    case host::AnsweredCommand::kUidl:
      return "a UIDL listing";
    case host::AnsweredCommand::kCapa:
      return "a CAPA listing";
    default:
      return "the answer of a command other than RETR or TOP";
  }
}

// The header fields the notice keeps, read from the start of the message.
KeptHeaders ReadHeaders(HostObject* io) {
  HeaderCollector collector;
  IoReader reader(io);
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  while (!collector.Done()) {
    const int64_t n = reader.Next(buffer.get(), kReadBlock);
    // A failed read is treated like the end of the message: the notice then makes do with the
    // fields gathered so far.
    if (n <= 0) {
      break;
    }
    collector.Feed(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  collector.Finish();
  return collector.Headers();
}

// Replaces the whole content of `io` with `content`. When it cannot be
// written, the message is cut to nothing rather than left half-written.
bool ReplaceContent(HostObject* io, const std::string& content) {
  // Emptied first, so that no tail of the old message is left behind when the new content is
  // shorter.
  if (HostSucceeded(host::SetSize(io, 0))) {
    uint64_t offset = 0;
    bool ok = true;
    while (ok && offset < content.size()) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kReadBlock, content.size() - offset));
      uint32_t written = 0;
      // A write that reports success but stores fewer bytes counts as a failure. Content of 150000
      // bytes goes out as 65536, 65536 and 18928.
      ok = HostSucceeded(host::WriteAt(io, &written, offset, content.data() + offset, n)) &&
           written == n;
      offset += n;
    }
    if (ok) {
      return true;
    }
  }
  // Reached when the first cut or any write failed. The result is false whether or not this cut
  // succeeds, and callers defer the message on it.
  host::SetSize(io, 0);
  return false;
}

}  // namespace

const char* CheckActionName(CheckAction action) {
  switch (action) {
    case CheckAction::kTag:
      return "tag";
    case CheckAction::kLog:
      return "log";
    case CheckAction::kReplace:
      break;
  }
  return "replace";
}

std::string DescribeDecision(const CheckDecision& decision) {
  std::string verdict;
  switch (decision.verdict) {
    case CheckVerdict::kClean:
      // Clean but replaced: rspamd's reject with --rspamd-reject replace.
      verdict = decision.replaced ? "rejected as spam" : "clean";
      break;
    case CheckVerdict::kInfected:
      verdict = "infected";
      if (!decision.signature.empty()) {
        verdict += " (" + decision.signature + ")";
      }
      break;
    case CheckVerdict::kError:
      verdict = "not checked (scanner error)";
      break;
  }
  std::string outcome;
  if (decision.deferred) {
    outcome = "deferred: the session ends before the message's end, it stays on the server";
  } else if (decision.replaced) {
    outcome = "replaced by a notice";
  } else if (decision.verdict == CheckVerdict::kInfected &&
             decision.action != CheckAction::kReplace) {
    outcome = decision.tagged ? "delivered with " + std::string(kVirusTagField) + " (action tag)"
              : decision.action == CheckAction::kTag ? "delivered untagged (action tag)"
                                                     : "delivered unchanged (action log)";
  } else {
    outcome = "passed";
  }
  std::string line;
  const MessageOrigin& origin = decision.origin;
  if (origin.session != 0) {
    line = "session " + std::to_string(origin.session);
    std::string named;
    if (!origin.route.empty()) {
      named = "route " + origin.route;
    }
    if (!origin.user.empty()) {
      named += (named.empty() ? "" : ", ") + std::string("user ") + origin.user;
    }
    line += (named.empty() ? std::string() : " (" + named + ")") + ": ";
  }
  // 0: not looked up, or not found.
  line += "check: " + std::to_string(decision.messageBytes) + " bytes" +
          (decision.mailerPid != 0 ? " from process " + std::to_string(decision.mailerPid) : "") +
          ": " + verdict + ", " + outcome;
  if (!decision.quarantineFile.empty()) {
    line += ", quarantined as " + decision.quarantineFile;
  }
  switch (decision.spamTag) {
    case CheckDecision::SpamTag::kNotAsked:
      break;
    case CheckDecision::SpamTag::kTagged:
      line += ", spam tag: " + decision.spamDetail;
      break;
    case CheckDecision::SpamTag::kNotTagged:
      line += ", not spam-tagged: " + decision.spamDetail;
      break;
  }
  if (!decision.detail.empty() && decision.detail != decision.signature) {
    line += " (" + decision.detail + ")";
  }
  if (decision.waited.count() > 0) {
    line += ", after waiting " + std::to_string((decision.waited.count() + 999) / 1000) +
            " ms for its turn (--max-concurrent-checks " + std::to_string(decision.checkLimit) +
            ")";
  }
  return line;
}

framework::LogLevel DecisionLevel(const CheckDecision& decision) {
  // An infected message that was delivered (action tag or log) is what a
  // roll-out is watched for.
  const bool infectedDelivered = decision.verdict == CheckVerdict::kInfected && !decision.replaced;
  return decision.verdict == CheckVerdict::kError || decision.deferred || decision.spamdFailed ||
                 decision.rspamdFailed || infectedDelivered
             ? framework::LogLevel::kWarning
             : framework::LogLevel::kInfo;
}

std::string DescribeOptions(const CheckerOptions& options) {
  if (options.passAll) {
    return "passes every message unchecked";
  }
  std::string line = !options.icapUrl.empty()        ? "icap " + options.icapUrl
                     : !options.clamdAddress.empty() ? "clamd " + options.clamdAddress
                     : !options.scannerArgv.empty()  ? "scanner " + options.scannerArgv.front()
                                                     : std::string("built-in test-string check");
  const char* onError = options.onScannerError == OnScannerError::kPass     ? "pass"
                        : options.onScannerError == OnScannerError::kReject ? "reject"
                                                                            : "defer";
  if (!options.scannerArgv.empty() || !options.clamdAddress.empty() || !options.icapUrl.empty()) {
    line += " (time-out " +
            std::to_string(options.scannerTimeoutSeconds != 0 ? options.scannerTimeoutSeconds
                                                              : kDefaultScannerTimeoutSeconds) +
            " s, on error " + onError + ")";
  }
  if (!options.spamdAddress.empty()) {
    line += ", spam tags by spamd " + options.spamdAddress + " (up to " +
            std::to_string(options.maxSpamBytes) + " bytes, time-out " +
            std::to_string(options.spamdTimeoutSeconds != 0 ? options.spamdTimeoutSeconds
                                                            : kDefaultSpamdTimeoutSeconds) +
            " s)";
  }
  if (!options.rspamdUrl.empty()) {
    line += ", rspamd " + options.rspamdUrl + " (up to " + std::to_string(options.maxSpamBytes) +
            " bytes, time-out " +
            std::to_string(options.rspamdTimeoutSeconds != 0 ? options.rspamdTimeoutSeconds
                                                             : kDefaultRspamdTimeoutSeconds) +
            " s, reject " + (options.rspamdReject == RspamdReject::kReplace ? "replace" : "tag") +
            (options.rspamdPasswordFile.empty() ? "" : ", with a password") + ")";
  }
  if (!options.quarantineDir.empty()) {
    line += ", quarantine " + options.quarantineDir;
  }
  if (options.action == CheckAction::kTag) {
    line += ", infected mail tagged with " + std::string(kVirusTagField) + " (action tag";
    const std::string prefix = CleanDetail(options.tagSubjectPrefix, kMaxSubjectPrefix);
    line += prefix.empty() ? ")" : ", Subject prefix \"" + prefix + "\")";
  } else if (options.action == CheckAction::kLog) {
    line += ", infected mail only logged (action log)";
  }
  return line;
}

class MailChecker::Impl {
 public:
  Impl(framework::Host& host, CheckerOptions options) : host_(host), options_(std::move(options)) {
    const auto scanTimeout = Seconds(options_.scannerTimeoutSeconds, kDefaultScannerTimeoutSeconds);
    if (!options_.icapUrl.empty()) {
      IcapUrl url;
      if (!options_.clamdAddress.empty() || !options_.scannerArgv.empty()) {
        setupError_ = "--icap excludes --clamd and --scanner";
      } else if (IcapUrl::Parse("--icap", options_.icapUrl, &url, &setupError_)) {
        auto icap = std::make_unique<IcapScanner>(std::move(url), scanTimeout);
        icap_ = icap.get();
        scanner_ = std::move(icap);
      }
    } else if (!options_.clamdAddress.empty()) {
      ScannerAddress address;
      if (!options_.scannerArgv.empty()) {
        setupError_ = "--clamd and --scanner exclude each other";
      } else if (ScannerAddress::Parse("--clamd", options_.clamdAddress, &address, &setupError_)) {
        scanner_ = std::make_unique<ClamdScanner>(std::move(address), scanTimeout);
      }
    } else if (!options_.scannerArgv.empty()) {
      scanner_ = std::make_unique<CommandScanner>(options_.scannerArgv, scanTimeout);
    } else {
      scanner_ = std::make_unique<BuiltInScanner>();
    }
    if (!options_.spamdAddress.empty() && setupError_.empty()) {
      ScannerAddress address;
      if (ScannerAddress::Parse("--spamd", options_.spamdAddress, &address, &setupError_)) {
        tagger_ = std::make_unique<SpamdTagger>(
            std::move(address), Seconds(options_.spamdTimeoutSeconds, kDefaultSpamdTimeoutSeconds),
            static_cast<size_t>(options_.maxSpamBytes));
      }
    }
    if (!options_.rspamdUrl.empty() && setupError_.empty()) {
      MakeRspamdClient();
    }
    if (!options_.quarantineDir.empty()) {
      quarantine_ = std::make_unique<Quarantine>(options_.quarantineDir);
    }
  }

  bool Prepare(std::string* error) {
    if (!setupError_.empty()) {
      *error = setupError_;
      return false;
    }
    if (quarantine_ != nullptr && !quarantine_->Prepare(error)) {
      *error = "--quarantine: " + *error;
      return false;
    }
    return true;
  }

  bool ProbeDaemons(std::string* problem) const {
    return rspamd_ == nullptr || rspamd_->Ping(problem);
  }
  bool ProbeScanner(std::string* description, std::string* error) const {
    return icap_ == nullptr || icap_->Probe(description, error);
  }

  HostError Attach(HostObject* source) {
    // The handler holds a plain `this`, so it must be gone before this object is: Detach removes
    // it and waits for checks in progress.
    return receiver_.Attach(
        source, [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io) {
          return OnMessage(msgClass, msgId, sentOn, io);
        });
  }

  void Detach() { receiver_.Detach(); }

  void SetObserver(std::function<void(const CheckDecision&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Installs a new shared function instead of changing the old one, so a check that has already
    // fetched the old observer can still finish calling it.
    observer_ =
        std::make_shared<const std::function<void(const CheckDecision&)>>(std::move(observer));
  }

  CheckDecision Check(HostObject* io, uint32_t mailerPid, const MessageOrigin& origin) {
    CheckDecision decision;
    decision.mailerPid = mailerPid;
    decision.origin = origin;
    CheckSlot slot(options_.gate.get());
    if (options_.gate != nullptr) {
      const auto arrived = std::chrono::steady_clock::now();
      bool waited = false;
      const CheckGate::Entry entry = options_.gate->Enter(&waited);
      slot.Keep(entry);
      if (waited) {
        decision.waited = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - arrived);
        decision.checkLimit = options_.gate->limit();
      }
      if (entry == CheckGate::Entry::kStopped) {
        // No scanner saw it: it stays on the server.
        decision.verdict = CheckVerdict::kError;
        decision.deferred = true;
        decision.detail = "pop3guard is stopping: the check had not begun";
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if (!decision.deferred) {
      Examine(io, &decision);
    }
    slot.Release();
    decision.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::shared_ptr<const std::function<void(const CheckDecision&)>> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = observer_;
    }
    if (observer && *observer) {
      (*observer)(decision);
    }
    return decision;
  }

  HostError Answer(HostObject* sentOn, HostObject* io) {
    if (io == nullptr) {
      return ERR_BAD_PARAMETER;
    }
    const uint32_t property = host_.CustomPropertyId(kMailerPidProperty);
    uint32_t mailerPid = property != 0 ? host::GetDwordProperty(io, property) : 0;
    if (mailerPid == 0 && options_.clientProcessOf) {
      mailerPid = options_.clientProcessOf(sentOn);
    }
    // A deferred message must not be delivered: the failure answer makes
    // the plug-in end the session instead.
    MessageOrigin origin = options_.originOf ? options_.originOf(sentOn) : MessageOrigin{};
    const uint32_t answerProperty = host_.CustomPropertyId(kPop3AnswerProperty);
    if (answerProperty != 0) {
      const uint32_t answered = host::GetDwordProperty(io, answerProperty);
      // A value this checker does not know is no message either.
      origin.answered = answered <= static_cast<uint32_t>(host::AnsweredCommand::kOther)
                            ? static_cast<host::AnsweredCommand>(answered)
                            : host::AnsweredCommand::kOther;
    }
    return Check(io, mailerPid, origin).deferred ? kDeferredAnswer : ERR_OK;
  }

 private:
  HostError OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io) {
    // Other requests are answered with ERR_OK without touching the message.
    if (msgClass != MSGCLS_MAIL_CHECK || msgId != 0) {
      return ERR_OK;
    }
    return Answer(sentOn, io);
  }

  void Examine(HostObject* io, CheckDecision* decision) {
    decision->action = options_.action;
    if (io == nullptr) {
      decision->verdict = CheckVerdict::kError;
      decision->detail = "no message";
      decision->deferred = true;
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
      if (!setupError_.empty()) {
        decision->verdict = CheckVerdict::kError;
        decision->detail = setupError_;
      } else {
        // spamd's fields go in before the scan, so that the scanner judges
        // exactly the bytes the client gets.
        if (!PutSpamFields(io, size, decision) || !RemoveOwnTag(io, decision)) {
          decision->verdict = CheckVerdict::kError;
          decision->deferred = true;
          return;
        }
        // So do rspamd's; its findings stand without a scan.
        const RspamdStep step = AskRspamd(io, decision);
        if (step == RspamdStep::kStop) {
          decision->verdict = CheckVerdict::kError;
          decision->deferred = true;
          return;
        }
        if (step == RspamdStep::kRejected) {
          Replace(io, NoticeKind::kRejected, decision);
          return;
        }
        if (step != RspamdStep::kInfected) {
          // Tagging may have rewritten it: the size as it is scanned.
          uint64_t scanned = 0;
          if (HostFailed(host::GetSize(io, &scanned))) {
            scanned = 0;
          }
          const ScanOutcome outcome = scanner_->ScanFrom(
              [io] {
                // Each reading from the start has a reader of its own,
                // which the BlockReader owns.
                auto reader = std::make_shared<IoReader>(io);
                return BlockReader(
                    [reader](char* buffer, size_t want) { return reader->Next(buffer, want); });
              },
              scanned);
          if (step == RspamdStep::kScanAfterFailure && outcome.verdict != CheckVerdict::kInfected) {
            // rspamd's error stands: the message was not checked by it.
            decision->verdict = CheckVerdict::kError;
            if (outcome.verdict == CheckVerdict::kError) {
              decision->detail += "; " + outcome.detail;
            }
          } else {
            decision->verdict = outcome.verdict;
            decision->detail = outcome.detail;
            decision->signature = outcome.signature;
          }
          if (outcome.stopped) {
            decision->deferred = true;
            return;
          }
        }
      }
    }

    switch (decision->verdict) {
      case CheckVerdict::kClean:
        return;
      case CheckVerdict::kInfected:
        if (options_.action != CheckAction::kReplace) {
          Deliver(io, decision);
          return;
        }
        if (!IsMessage(decision->origin.answered)) {
          // A notice cannot stand in for a listing the client parses; the
          // session ends instead.
          decision->deferred = true;
          decision->detail += std::string(decision->detail.empty() ? "" : "; ") +
                              AnsweredName(decision->origin.answered) +
                              ", not a message: no notice can stand in for it";
          return;
        }
        Replace(io, NoticeKind::kInfected, decision);
        return;
      case CheckVerdict::kError:
        switch (options_.onScannerError) {
          case OnScannerError::kPass:
            return;
          case OnScannerError::kReject:
            if (!IsMessage(decision->origin.answered)) {
              // A notice cannot stand in for a listing the client parses.
              decision->deferred = true;
              decision->detail += std::string("; ") + AnsweredName(decision->origin.answered) +
                                  ", not a message: no notice can stand in for it";
              return;
            }
            Replace(io, NoticeKind::kNotChecked, decision);
            return;
          case OnScannerError::kDefer:
            decision->deferred = true;
            return;
        }
    }
  }

  // An infected message under action tag or log: delivered, with our field
  // (tag) or unchanged (log). A listing cannot take a field: it is
  // delivered unchanged. A field that cannot be put in defers the message.
  void Deliver(HostObject* io, CheckDecision* decision) const {
    if (!IsMessage(decision->origin.answered)) {
      decision->detail += std::string(decision->detail.empty() ? "" : "; ") +
                          AnsweredName(decision->origin.answered) + ", not a message: delivered " +
                          (options_.action == CheckAction::kTag ? "untagged" : "unchanged");
      return;
    }
    if (options_.action != CheckAction::kTag) {
      return;
    }
    const std::string value = VirusTagValue(decision->signature);
    std::string error;
    decision->tagged = RewriteOwnTag(
        io,
        [&value, prefix = options_.tagSubjectPrefix](std::string_view head) {
          return WithVirusTag(head, value, prefix);
        },
        "added", &error);
    if (!decision->tagged) {
      decision->deferred = true;
      decision->detail += (decision->detail.empty() ? "" : "; ") + error;
    }
  }

  // Under action tag a message's own X-Pop3guard-Virus field (a sender's
  // forged verdict) is removed before the scan, so that the scanner judges
  // what is delivered. False with the reason in the decision's detail when
  // it could not be: the message must not be delivered.
  bool RemoveOwnTag(HostObject* io, CheckDecision* decision) const {
    if (options_.action != CheckAction::kTag || !IsMessage(decision->origin.answered)) {
      return true;
    }
    return RewriteOwnTag(
        io, [](std::string_view head) { return WithVirusTag(head, {}, {}); }, "removed",
        &decision->detail);
  }

  // Writes the header block again as `rewrite` makes it; false with the
  // reason in *error (`done`: what could not be done to the field).
  static bool RewriteOwnTag(HostObject* io,
                            const std::function<std::string(std::string_view)>& rewrite,
                            const char* done, std::string* error) {
    uint64_t size = 0;
    HeadRewrite result = HeadRewrite::kReadFailed;
    if (HostSucceeded(host::GetSize(io, &size))) {
      result = RewriteHeadInPlace(io, size, kMaxTagHeadBytes, rewrite);
    }
    const std::string field(kVirusTagField);
    switch (result) {
      case HeadRewrite::kDone:
        return true;
      case HeadRewrite::kTooLong:
        *error = "its header block is longer than " + std::to_string(kMaxTagHeadBytes) +
                 " bytes, so the " + field + " field cannot be " + done;
        return false;
      case HeadRewrite::kReadFailed:
        *error = "the message could not be read to have its " + field + " field " + done;
        return false;
      case HeadRewrite::kFailed:
        break;
    }
    *error = "the message could not be written with its " + field + " field " + done;
    return false;
  }

  // Quarantine, then the notice. Whatever of that fails defers the message.
  void Replace(HostObject* io, NoticeKind kind, CheckDecision* decision) {
    if (quarantine_ != nullptr) {
      IoReader reader(io);
      std::string error;
      const QuarantineRecord record{
          decision->origin.route, decision->origin.user, decision->origin.uidl,
          kind == NoticeKind::kRejected
              ? "rejected as spam (" + decision->spamDetail + ")"
              : QuarantineVerdict(kind == NoticeKind::kInfected, kind == NoticeKind::kInfected
                                                                     ? decision->signature
                                                                     : decision->detail),
          std::time(nullptr)};
      if (!quarantine_->Store(reader.AsBlockReader(), record, &decision->quarantineFile, &error)) {
        decision->deferred = true;
        decision->detail += (decision->detail.empty() ? "" : "; ") + error;
        return;
      }
    }
    KeptHeaders headers = ReadHeaders(io);
    if (kind == NoticeKind::kInfected) {
      LeaveOutInfectedFields(decision->signature, &headers);
    }
    const std::string& finding = kind == NoticeKind::kInfected && !decision->signature.empty()
                                     ? decision->signature
                                 : kind == NoticeKind::kRejected ? decision->spamDetail
                                                                 : decision->detail;
    const std::string notice =
        BuildNotice(headers, kind, finding, std::time(nullptr), decision->quarantineFile);
    decision->replaced = ReplaceContent(io, notice);
    if (!decision->replaced) {
      decision->deferred = true;
      decision->detail += "; the notice could not be written";
    }
  }

  // A kept field in which the scanner finds the message's signature again
  // (or that holds the test string) would carry what was found into the
  // notice: it is left out, and so is a field the scanner cannot judge. A
  // scanner that names no signature is not asked (it could not say which
  // finding it means); the test-string check still is.
  void LeaveOutInfectedFields(const std::string& signature, KeptHeaders* headers) const {
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"From", &headers->from},
        {"To", &headers->to},
        {"Date", &headers->date},
        {"Subject", &headers->subject},
        {"Message-ID", &headers->messageId}};
    const BuiltInScanner builtIn;
    for (const auto& [name, value] : fields) {
      if (!value->has_value()) {
        continue;
      }
      const std::string line = std::string(name) + ": " + **value + "\r\n";
      bool flagged = builtIn.Scan(StringBlockReader(line)).verdict != CheckVerdict::kClean;
      if (!flagged && !signature.empty() && scanner_ != nullptr) {
        const ScanOutcome again = scanner_->ScanFrom([&line] { return StringBlockReader(line); });
        flagged = again.verdict == CheckVerdict::kError ||
                  (again.verdict == CheckVerdict::kInfected && again.signature == signature);
      }
      if (flagged) {
        value->reset();
      }
    }
  }

  // With spamd, the message gets spamd's X-Spam-* fields or none: its own
  // (a sender's forged verdict) are removed whether or not spamd is asked
  // and answers. Tagging fails open: the message goes on untagged. False,
  // with the reason in the decision's detail, when the message could not
  // be rewritten: it must not be delivered.
  bool PutSpamFields(HostObject* io, uint64_t size, CheckDecision* decision) const {
    // A listing (LIST, UIDL, CAPA) is no mail: the client parses it.
    if (tagger_ == nullptr || !IsMessage(decision->origin.answered)) {
      return true;
    }
    decision->spamTag = CheckDecision::SpamTag::kNotTagged;
    if (size > tagger_->maxBytes()) {
      decision->spamDetail = "larger than " + std::to_string(tagger_->maxBytes()) + " bytes";
      return RemoveSpamFieldsInPlace(io, size, tagger_->maxBytes(), &decision->detail);
    }
    std::string message;
    if (!ReadAll(io, tagger_->maxBytes(), &message)) {
      decision->spamDetail = "the message could not be read";
      decision->detail = "the message could not be read to remove its X-Spam fields";
      return false;
    }
    SpamTagResult result = tagger_->Tag(message);
    decision->spamDetail = result.detail;
    decision->spamdFailed = result.kind == SpamTagResult::Kind::kFailed;
    const bool tagged = result.kind == SpamTagResult::Kind::kTagged;
    const std::string rewritten = tagged ? std::move(result.tagged) : WithSpamFields(message, {});
    if (rewritten != message && !ReplaceContent(io, rewritten)) {
      // Neither the new nor the original form is whole any more.
      decision->detail = "the message could not be written with spamd's fields";
      return false;
    }
    if (tagged) {
      decision->spamTag = CheckDecision::SpamTag::kTagged;
      decision->spam = result.spam;
    }
    return true;
  }

  void MakeRspamdClient() {
    if (!options_.spamdAddress.empty()) {
      setupError_ = "--spamd and --rspamd exclude each other";
      return;
    }
    ScannerAddress address;
    std::string password;
    if (!RspamdClient::ParseUrl("--rspamd", options_.rspamdUrl, &address, &setupError_) ||
        (!options_.rspamdPasswordFile.empty() &&
         !RspamdClient::ReadPasswordFile(options_.rspamdPasswordFile, &password, &setupError_))) {
      return;
    }
    rspamd_ = std::make_unique<RspamdClient>(
        std::move(address), std::move(password), options_.rspamdReject,
        Seconds(options_.rspamdTimeoutSeconds, kDefaultRspamdTimeoutSeconds),
        static_cast<size_t>(options_.maxSpamBytes),
        static_cast<size_t>(options_.maxRspamdReplyBytes));
  }

  enum class RspamdStep {
    kScan,              // not asked, or the message is to be delivered: scan it
    kScanAfterFailure,  // rspamd failed: the scan may still find a virus
    kInfected,          // rspamd found a virus (the decision says which)
    kRejected,          // reject, to be replaced by the notice
    kStop,              // the message could not be rewritten: defer it
  };

  // With rspamd, the message gets rspamd's verdict in its fields, and never
  // keeps its own X-Spam-* fields.
  RspamdStep AskRspamd(HostObject* io, CheckDecision* decision) const {
    if (rspamd_ == nullptr || !IsMessage(decision->origin.answered)) {
      return RspamdStep::kScan;
    }
    uint64_t size = 0;
    if (HostFailed(host::GetSize(io, &size))) {
      decision->detail = "the message size could not be read";
      return RspamdStep::kStop;
    }
    decision->spamTag = CheckDecision::SpamTag::kNotTagged;
    if (size > rspamd_->maxBytes()) {
      // As spamc and rspamc do: a large message passes without the check.
      decision->spamDetail =
          "rspamd: larger than " + std::to_string(rspamd_->maxBytes()) + " bytes (--max-spam-size)";
      return RemoveSpamFieldsInPlace(io, size, rspamd_->maxBytes(), &decision->detail)
                 ? RspamdStep::kScan
                 : RspamdStep::kStop;
    }
    std::string message;
    if (!ReadAll(io, rspamd_->maxBytes(), &message)) {
      decision->detail = "the message could not be read for rspamd";
      return RspamdStep::kStop;
    }
    const MessageOrigin& origin = decision->origin;
    const RspamdRequestInfo info{
        origin.user, origin.clientIp,
        origin.session != 0 ? "pop3guard-" + std::to_string(origin.session) : std::string()};
    RspamdOutcome outcome = rspamd_->Check(message, info);
    switch (outcome.kind) {
      case RspamdOutcome::Kind::kInfected:
        decision->spamTag = CheckDecision::SpamTag::kNotAsked;
        decision->verdict = CheckVerdict::kInfected;
        decision->signature = outcome.signature;
        decision->detail = outcome.detail;
        return RspamdStep::kInfected;
      case RspamdOutcome::Kind::kRejected:
        decision->spamTag = CheckDecision::SpamTag::kTagged;
        decision->spam = true;
        decision->spamDetail = "rspamd " + outcome.detail;
        decision->verdict = CheckVerdict::kClean;
        return RspamdStep::kRejected;
      case RspamdOutcome::Kind::kFailed:
      case RspamdOutcome::Kind::kTooLarge: {
        decision->spamTag = CheckDecision::SpamTag::kNotAsked;
        decision->rspamdFailed = true;
        decision->detail = outcome.detail;
        const std::string rewritten = WithSpamFields(message, {});
        if (rewritten != message && !ReplaceContent(io, rewritten)) {
          decision->detail += "; the message could not be written without its X-Spam fields";
          return RspamdStep::kStop;
        }
        return RspamdStep::kScanAfterFailure;
      }
      case RspamdOutcome::Kind::kDelivered:
        break;
    }
    if (outcome.rewritten != message && !ReplaceContent(io, outcome.rewritten)) {
      decision->detail = "the message could not be written with rspamd's fields";
      return RspamdStep::kStop;
    }
    decision->spamTag = CheckDecision::SpamTag::kTagged;
    decision->spam = outcome.spam;
    decision->spamDetail = "rspamd " + outcome.detail;
    return RspamdStep::kScan;
  }

  framework::Host& host_;
  const CheckerOptions options_;
  std::string setupError_;
  std::unique_ptr<MessageScanner> scanner_;
  IcapScanner* icap_ = nullptr;  // scanner_, when it is an ICAP service
  std::unique_ptr<SpamdTagger> tagger_;
  std::unique_ptr<RspamdClient> rspamd_;
  std::unique_ptr<Quarantine> quarantine_;
  std::mutex mutex_;  // guards observer_
  std::shared_ptr<const std::function<void(const CheckDecision&)>> observer_;
  // Last: its handler uses the members above.
  CheckReceiver receiver_{host_};
};

MailChecker::MailChecker(framework::Host& host, CheckerOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

// Detaches while impl_ is still whole, so that checks in progress can finish with the scanner,
// tagger and quarantine they use.
MailChecker::~MailChecker() { impl_->Detach(); }

bool MailChecker::Prepare(std::string* error) { return impl_->Prepare(error); }

bool MailChecker::ProbeDaemons(std::string* problem) { return impl_->ProbeDaemons(problem); }
bool MailChecker::ProbeScanner(std::string* description, std::string* error) const {
  return impl_->ProbeScanner(description, error);
}

HostError MailChecker::Attach(HostObject* source) { return impl_->Attach(source); }

void MailChecker::Detach() { impl_->Detach(); }

void MailChecker::SetObserver(std::function<void(const CheckDecision&)> observer) {
  impl_->SetObserver(std::move(observer));
}

CheckDecision MailChecker::Check(HostObject* io, uint32_t mailerPid, const MessageOrigin& origin) {
  return impl_->Check(io, mailerPid, origin);
}

HostError MailChecker::Answer(HostObject* sentOn, HostObject* io) {
  return impl_->Answer(sentOn, io);
}

}  // namespace checker
