#include "checker/icap_reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "checker/header_text.h"
#include "checker/notice.h"
#include "framework/decimal_text.h"

namespace checker {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// A chunk-size line (size, extensions such as "; ieof") is short.
constexpr size_t kMaxChunkLine = 1024;
// A name's length in the log line and the notice.
constexpr size_t kMaxFindingName = 100;
// Offsets and lengths: whole numbers of at most 18 digits.
constexpr framework::DecimalBounds kIcapNumber{.maxDigits = 18};

// The items of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string_view> SplitList(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const size_t at = text.find(separator);
    const std::string_view item = TrimBlanks(text.substr(0, at));
    if (!item.empty()) {
      items.push_back(item);
    }
    if (at == std::string_view::npos) {
      break;
    }
    text.remove_prefix(at + 1);
  }
  return items;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

// Printable ASCII and tabs only: a reply line holds no other bytes.
bool IsLineText(std::string_view line) {
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return false;
    }
  }
  return true;
}

bool IsHeaderSection(std::string_view name) { return name == "req-hdr" || name == "res-hdr"; }

bool IsBodySection(std::string_view name) {
  return name == "req-body" || name == "res-body" || name == "opt-body" || name == "null-body";
}

// The threat lines of X-Violations-Found: its count, then four lines per
// violation (file name, threat, problem id, resolution).
std::string ViolationNames(std::string_view value) {
  std::vector<std::string_view> lines;
  while (!value.empty()) {
    const size_t at = value.find('\n');
    lines.push_back(TrimBlanks(value.substr(0, at)));
    if (at == std::string_view::npos) {
      break;
    }
    value.remove_prefix(at + 1);
  }
  std::string names;
  for (size_t i = 2; i < lines.size(); i += 4) {
    if (!lines[i].empty() && lines[i] != "-") {
      names += (names.empty() ? "" : ", ") + std::string(lines[i]);
    }
  }
  return names;
}

ScanOutcome Outcome(CheckVerdict verdict, std::string detail, std::string signature = {}) {
  ScanOutcome outcome;
  outcome.verdict = verdict;
  outcome.detail = std::move(detail);
  outcome.signature = std::move(signature);
  return outcome;
}

}  // namespace

const std::string* IcapReply::Find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (IEquals(fieldName, name)) {
      return &value;
    }
  }
  return nullptr;
}

std::string IcapReply::StatusText() const {
  return CleanDetail("ICAP " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
}

IcapReplyReader::IcapReplyReader(size_t maxHeadBytes, uint64_t maxBodyBytes)
    : maxHeadBytes_(maxHeadBytes), maxBodyBytes_(maxBodyBytes) {}

IcapReplyReader::State IcapReplyReader::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  in_.clear();
  pos_ = 0;
  return state_;
}

IcapReplyReader::State IcapReplyReader::Feed(std::string_view bytes) {
  if (bytes.empty()) {
    return state_;
  }
  if (state_ == State::kComplete) {
    // Kept for Restart, bounded: a peer out of step is not read further.
    if (extra_.size() < maxHeadBytes_) {
      extra_.append(bytes.substr(0, maxHeadBytes_ - extra_.size()));
    }
    return state_;
  }
  if (state_ == State::kFailed) {
    return state_;
  }
  started_ = true;
  in_.append(bytes);
  while (state_ == State::kMore && Step()) {
  }
  if (state_ == State::kMore) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  return state_;
}

IcapReplyReader::State IcapReplyReader::Restart() {
  state_ = State::kMore;
  phase_ = Phase::kHead;
  reply_ = IcapReply{};
  error_.clear();
  in_.clear();
  pos_ = 0;
  encapsulatedBytes_ = 0;
  chunkLeft_ = 0;
  trailerBytes_ = 0;
  bodyMd5_ = framework::Md5();
  started_ = false;
  const std::string pending = std::move(extra_);
  extra_.clear();
  return pending.empty() ? state_ : Feed(pending);
}

bool IcapReplyReader::TakeLine(size_t limit, const char* what, std::string_view* line) {
  const size_t end = in_.find(kCrLf, pos_);
  if (end == std::string::npos) {
    if (in_.size() - pos_ > limit) {
      Fail(std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
    }
    return false;
  }
  if (end - pos_ > limit) {
    Fail(std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
    return false;
  }
  *line = std::string_view(in_).substr(pos_, end - pos_);
  pos_ = end + kCrLf.size();
  return true;
}

bool IcapReplyReader::Step() {
  switch (phase_) {
    case Phase::kHead: {
      const size_t end = in_.find("\r\n\r\n", pos_);
      if (end == std::string::npos) {
        if (in_.size() - pos_ > maxHeadBytes_) {
          Fail("the reply's head is longer than " + std::to_string(maxHeadBytes_) + " bytes");
        }
        return false;
      }
      if (end + 4 - pos_ > maxHeadBytes_) {
        Fail("the reply's head is longer than " + std::to_string(maxHeadBytes_) + " bytes");
        return false;
      }
      const std::string head = in_.substr(pos_, end + 2 - pos_);
      pos_ = end + 4;
      if (!ParseHead(head)) {
        return false;
      }
      if (encapsulatedBytes_ > maxHeadBytes_ - head.size()) {
        Fail("the reply's head is longer than " + std::to_string(maxHeadBytes_) + " bytes");
        return false;
      }
      phase_ = encapsulatedBytes_ > 0 ? Phase::kEncapsulated
               : reply_.hasBody       ? Phase::kChunkSize
                                      : Phase::kDone;
      return true;
    }
    case Phase::kEncapsulated: {
      if (in_.size() - pos_ < encapsulatedBytes_) {
        return false;
      }
      reply_.encapsulatedHeaders = in_.substr(pos_, encapsulatedBytes_);
      pos_ += encapsulatedBytes_;
      const std::string& sections = reply_.encapsulatedHeaders;
      if (sections.size() < 4 || sections.compare(sections.size() - 4, 4, "\r\n\r\n") != 0) {
        Fail("the encapsulated header does not end where Encapsulated says");
        return false;
      }
      phase_ = reply_.hasBody ? Phase::kChunkSize : Phase::kDone;
      return true;
    }
    case Phase::kChunkSize: {
      std::string_view line;
      if (!TakeLine(kMaxChunkLine, "a chunk-size line", &line)) {
        return false;
      }
      size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
      }
      const std::string_view rest = TrimBlanks(line.substr(digits));
      if (digits == 0 || digits > 15 || (!rest.empty() && rest.front() != ';') ||
          !IsLineText(rest)) {
        Fail("a malformed chunk-size line: " + CleanDetail(line, 60));
        return false;
      }
      uint64_t size = 0;
      std::from_chars(line.data(), line.data() + digits, size, 16);
      if (size == 0) {
        phase_ = Phase::kTrailer;
        return true;
      }
      if (size > maxBodyBytes_ - reply_.bodyBytes) {
        Fail("the reply's body is over " + std::to_string(maxBodyBytes_) + " bytes");
        return false;
      }
      chunkLeft_ = size;
      phase_ = Phase::kChunkData;
      return true;
    }
    case Phase::kChunkData: {
      const uint64_t have = in_.size() - pos_;
      if (have == 0) {
        return false;
      }
      const uint64_t take = std::min(have, chunkLeft_);
      bodyMd5_.Update(in_.data() + pos_, static_cast<size_t>(take));
      pos_ += static_cast<size_t>(take);
      chunkLeft_ -= take;
      reply_.bodyBytes += take;
      if (chunkLeft_ == 0) {
        phase_ = Phase::kChunkEnd;
      }
      return true;
    }
    case Phase::kChunkEnd: {
      if (in_.size() - pos_ < kCrLf.size()) {
        return false;
      }
      if (in_.compare(pos_, kCrLf.size(), kCrLf) != 0) {
        Fail("a chunk's data is not followed by CR LF");
        return false;
      }
      pos_ += kCrLf.size();
      phase_ = Phase::kChunkSize;
      return true;
    }
    case Phase::kTrailer: {
      std::string_view line;
      if (!TakeLine(maxHeadBytes_, "a trailer line", &line)) {
        return false;
      }
      if (line.empty()) {
        phase_ = Phase::kDone;
        return true;
      }
      trailerBytes_ += line.size() + kCrLf.size();
      if (trailerBytes_ > maxHeadBytes_) {
        Fail("the reply's trailer is longer than " + std::to_string(maxHeadBytes_) + " bytes");
        return false;
      }
      return true;
    }
    case Phase::kDone:
      state_ = State::kComplete;
      reply_.bodyDigest = bodyMd5_.Finish();
      extra_ = in_.substr(pos_);
      in_.clear();
      pos_ = 0;
      return false;
  }
  return false;
}

bool IcapReplyReader::ParseHead(std::string_view head) {
  // `head` is lines each ended by CR LF; the blank line is not in it.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t end = head.find(kCrLf);
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + kCrLf.size());
  }
  for (std::string_view line : lines) {
    if (!IsLineText(line)) {
      Fail("a control byte in the reply's head");
      return false;
    }
  }
  const std::string_view status = lines.empty() ? std::string_view() : lines.front();
  // "ICAP/1.0 204 Unmodified": a version, three digits, a reason.
  constexpr std::string_view kVersion = "ICAP/1.";
  if (status.size() < kVersion.size() + 5 || status.substr(0, kVersion.size()) != kVersion ||
      !std::isdigit(static_cast<unsigned char>(status[kVersion.size()])) ||
      status[kVersion.size() + 1] != ' ' || !std::isdigit(static_cast<unsigned char>(status[9])) ||
      !std::isdigit(static_cast<unsigned char>(status[10])) ||
      !std::isdigit(static_cast<unsigned char>(status[11])) ||
      (status.size() > 12 && status[12] != ' ')) {
    Fail("not an ICAP status line: " + CleanDetail(status, 80));
    return false;
  }
  reply_.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (reply_.status < 100 || reply_.status > 599) {
    Fail("not an ICAP status line: " + CleanDetail(status, 80));
    return false;
  }
  reply_.reason =
      std::string(TrimBlanks(status.size() > 12 ? status.substr(13) : std::string_view()));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.empty() && IsBlank(line.front())) {
      if (reply_.fields.empty()) {
        Fail("a folded line before any field");
        return false;
      }
      reply_.fields.back().second += "\n" + std::string(TrimBlanks(line));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      Fail("a malformed header field: " + CleanDetail(line, 80));
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) {
        Fail("a malformed header field: " + CleanDetail(line, 80));
        return false;
      }
    }
    reply_.fields.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  if (reply_.status == 100) {
    return true;  // interim: neither sections nor body
  }
  const std::string* encapsulated = reply_.Find("Encapsulated");
  if (encapsulated == nullptr) {
    // A 204 or an error needs none; a 200 says what it carries.
    if (reply_.status == 200) {
      Fail("a 200 reply without an Encapsulated field");
      return false;
    }
    return true;
  }
  return ParseEncapsulated(*encapsulated);
}

bool IcapReplyReader::ParseEncapsulated(const std::string& value) {
  const std::vector<std::string_view> entries = SplitList(value, ',');
  uint64_t previous = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t equals = entries[i].find('=');
    const std::string_view name =
        TrimBlanks(entries[i].substr(0, equals == std::string_view::npos ? 0 : equals));
    uint64_t offset = 0;
    const bool last = i + 1 == entries.size();
    if (equals == std::string_view::npos ||
        !framework::ParseDecimal(TrimBlanks(entries[i].substr(equals + 1)), kIcapNumber, &offset) ||
        !(last ? IsBodySection(name) : IsHeaderSection(name)) || (i == 0 && offset != 0) ||
        (i > 0 && offset <= previous)) {
      Fail("a malformed Encapsulated field: " + CleanDetail(value, 80));
      return false;
    }
    previous = offset;
    if (last) {
      if (offset > maxHeadBytes_) {
        Fail("the reply's head is longer than " + std::to_string(maxHeadBytes_) + " bytes");
        return false;
      }
      encapsulatedBytes_ = static_cast<size_t>(offset);
      reply_.hasBody = name != "null-body";
    }
  }
  if (entries.empty()) {
    Fail("an empty Encapsulated field");
    return false;
  }
  return true;
}

bool IcapServiceOptionsOf(const IcapReply& reply, IcapServiceOptions* out, std::string* error) {
  if (reply.status != 200) {
    *error = "OPTIONS answered " + reply.StatusText();
    return false;
  }
  IcapServiceOptions options;
  const auto number = [&reply, error](const char* name, uint64_t max, uint32_t* into, bool* given) {
    const std::string* value = reply.Find(name);
    if (value == nullptr) {
      return true;
    }
    uint64_t parsed = 0;
    if (!framework::ParseDecimal(*value, kIcapNumber, &parsed)) {
      *error = std::string("OPTIONS: a malformed ") + name + " field: " + CleanDetail(*value, 40);
      return false;
    }
    *into = static_cast<uint32_t>(std::min(parsed, max));
    if (given != nullptr) {
      *given = true;
    }
    return true;
  };
  if (!number("Preview", 0xffffffffu, &options.preview, &options.previewOffered) ||
      !number("Max-Connections", 0xffffffffu, &options.maxConnections, nullptr) ||
      !number("Options-TTL", 0xffffffffu, &options.ttlSeconds, nullptr)) {
    return false;
  }
  const std::string* methods = reply.Find("Methods");
  const std::string_view methodList = methods != nullptr ? std::string_view(*methods) : "";
  for (std::string_view method : SplitList(methodList, ',')) {
    options.respmod = options.respmod || IEquals(method, "RESPMOD");
  }
  if (!options.respmod) {
    *error = "the ICAP service does not offer RESPMOD (Methods: " +
             (methods != nullptr ? CleanDetail(*methods, 60) : std::string("none given")) + ")";
    return false;
  }
  const std::string* allow = reply.Find("Allow");
  const std::string_view allowList = allow != nullptr ? std::string_view(*allow) : "";
  for (std::string_view item : SplitList(allowList, ',')) {
    options.allow204 = options.allow204 || item == "204";
  }
  if (!options.allow204) {
    *error = "the ICAP service does not offer 204 answers (Allow: " +
             (allow != nullptr ? CleanDetail(*allow, 40) : std::string("none given")) +
             "): a clean message would come back as a 200, which cannot be told from a replacement";
    return false;
  }
  if (const std::string* preview = reply.Find("Transfer-Preview")) {
    options.transferPreview = CleanDetail(*preview, 60);
  }
  if (const std::string* istag = reply.Find("ISTag")) {
    options.istag = *istag;
  }
  if (const std::string* service = reply.Find("Service")) {
    options.service = CleanDetail(*service, 80);
  }
  *out = options;
  return true;
}

std::string IcapThreatName(std::string_view value) {
  for (std::string_view item : SplitList(value, ';')) {
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && IEquals(TrimBlanks(item.substr(0, equals)), "Threat")) {
      return std::string(TrimBlanks(item.substr(equals + 1)));
    }
  }
  return {};
}

ScanOutcome IcapVerdict(const IcapReply& reply, const IcapSentMessage* sent) {
  const std::string* infection = reply.Find("X-Infection-Found");
  const std::string* violations = reply.Find("X-Violations-Found");
  const std::string* virusId = reply.Find("X-Virus-ID");
  if ((infection != nullptr || violations != nullptr || virusId != nullptr) &&
      reply.status >= 200 && reply.status < 300) {
    std::string name = infection != nullptr ? IcapThreatName(*infection) : std::string();
    if (name.empty() && violations != nullptr) {
      name = ViolationNames(*violations);
    }
    if (name.empty() && virusId != nullptr) {
      name = *virusId;
    }
    name = CleanDetail(name, kMaxFindingName);
    if (name.empty()) {
      return Outcome(
          CheckVerdict::kInfected,
          "the ICAP server reported a finding without naming it (" + reply.StatusText() + ")");
    }
    return Outcome(CheckVerdict::kInfected, name, name);
  }
  if (reply.status == 204) {
    return Outcome(CheckVerdict::kClean, reply.StatusText());
  }
  if (reply.status == 200 && reply.hasBody && sent != nullptr && reply.bodyBytes == sent->bytes &&
      reply.bodyDigest == sent->digest) {
    return Outcome(CheckVerdict::kClean, "ICAP 200 with the message unchanged");
  }
  if (reply.status == 200 && reply.hasBody) {
    return Outcome(CheckVerdict::kInfected,
                   "the ICAP server replaced the message without naming a finding (ICAP 200 "
                   "without X-Infection-Found)");
  }
  if (reply.status == 200) {
    return Outcome(CheckVerdict::kError,
                   "ICAP 200 with neither a finding nor a replacement body: not a verdict");
  }
  return Outcome(CheckVerdict::kError, "the ICAP server answered " + reply.StatusText());
}

}  // namespace checker
