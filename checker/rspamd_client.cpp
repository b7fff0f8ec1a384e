#include "checker/rspamd_client.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "checker/header_text.h"
#include "checker/notice.h"
#include "checker/rspamd_fields.h"
#include "checker/scanner_connection.h"

namespace checker {

namespace {

constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kVirusSuffix = "_VIRUS";
constexpr size_t kMaxRequestValueBytes = 200;
constexpr size_t kJoinedSendBytes = 64 * 1024;

RspamdOutcome Failed(std::string detail) {
  RspamdOutcome outcome;
  outcome.kind = RspamdOutcome::Kind::kFailed;
  outcome.detail = std::move(detail);
  return outcome;
}

// Printable ASCII and blanks only, no line break: it may stand in a
// request header.
bool SafeHeaderValue(std::string_view value) {
  return !value.empty() && value.size() <= kMaxRequestValueBytes &&
         std::all_of(value.begin(), value.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u >= 0x20 && u < 0x7f;
         });
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool RspamdClient::ParseUrl(std::string_view option, std::string_view text, ScannerAddress* out,
                            std::string* error) {
  if (text.substr(0, kUnixPrefix.size()) == kUnixPrefix) {
    return ScannerAddress::Parse(option, text, out, error);
  }
  if (text.substr(0, kHttpPrefix.size()) != kHttpPrefix) {
    *error = std::string(option) + " wants http://HOST:PORT or unix:PATH, not '" +
             CleanDetail(text, 120) + "'";
    return false;
  }
  std::string_view rest = text.substr(kHttpPrefix.size());
  if (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) {
    *error = std::string(option) + " wants http://HOST:PORT (no path, no user), not '" +
             CleanDetail(text, 120) + "'";
    return false;
  }
  std::string parseError;
  if (!ScannerAddress::Parse(option, "tcp:" + std::string(rest), out, &parseError)) {
    *error = std::string(option) + " wants http://HOST:PORT with a port from 1 to 65535, not '" +
             CleanDetail(text, 120) + "'";
    return false;
  }
  return true;
}

bool RspamdClient::ReadPasswordFile(const std::string& path, std::string* password,
                                    std::string* error) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  if (path.empty() || !file.is_open() || !std::getline(file, line)) {
    *error = "--rspamd-password-file: cannot read '" + CleanDetail(path, 200) + "'";
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // It goes into a request header as it is: printable, no line break.
  if (!SafeHeaderValue(line)) {
    *error = "--rspamd-password-file: '" + CleanDetail(path, 200) +
             "' does not begin with a line of printable ASCII (up to 200 bytes)";
    return false;
  }
  *password = std::move(line);
  return true;
}

RspamdClient::RspamdClient(ScannerAddress address, std::string password, RspamdReject reject,
                           std::chrono::milliseconds timeout, size_t maxBytes, size_t maxReply)
    : address_(std::move(address)),
      password_(std::move(password)),
      reject_(reject),
      timeout_(timeout),
      maxBytes_(maxBytes),
      maxReply_(maxReply) {}

std::string RspamdClient::RequestHead(size_t bodyBytes, const RspamdRequestInfo& info) const {
  std::string host = "localhost";
  if (address_.kind == ScannerAddress::Kind::kTcp) {
    const bool v6 = address_.host.find(':') != std::string::npos;
    host = (v6 ? "[" + address_.host + "]" : address_.host) + ":" + std::to_string(address_.port);
  }
  std::string head = "POST /checkv2 HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(bodyBytes) +
                     "\r\n";
  const std::pair<const char*, const std::string*> fields[] = {
      {"User", &info.user}, {"IP", &info.ip}, {"Queue-Id", &info.queueId}};
  for (const auto& [name, value] : fields) {
    if (SafeHeaderValue(*value)) {
      head += std::string(name) + ": " + *value + "\r\n";
    }
  }
  if (!password_.empty()) {
    head += "Password: " + password_ + "\r\n";
  }
  head += "\r\n";
  return head;
}

RspamdOutcome RspamdClient::Judge(const RspamdResult& result, std::string_view message) const {
  RspamdOutcome outcome;
  outcome.action = result.action;
  const std::string score = ", score " + result.score + " / " + result.requiredScore;
  for (const RspamdSymbol& symbol : result.symbols) {
    if (EndsWith(symbol.name, kVirusSuffix)) {
      outcome.kind = RspamdOutcome::Kind::kInfected;
      const std::string named = symbol.options.empty() ? std::string() : symbol.options.front();
      outcome.signature = CleanDetail(named.empty() ? symbol.name : named, 120);
      outcome.detail = "rspamd " + CleanDetail(symbol.name, 60) + " " + outcome.signature + " (" +
                       result.actionText + score + ")";
      return outcome;
    }
  }
  bool flag = false;
  bool rewriteSubject = false;
  std::string shown = result.actionText;
  switch (result.action) {
    case RspamdAction::kNoAction:
    case RspamdAction::kGreylist:
      break;
    case RspamdAction::kAddHeader:
      flag = true;
      break;
    case RspamdAction::kRewriteSubject:
      flag = true;
      rewriteSubject = true;
      break;
    case RspamdAction::kSoftReject:
      return Failed("rspamd " + address_.Describe() + " answered soft reject" + score);
    case RspamdAction::kReject:
      if (reject_ == RspamdReject::kReplace) {
        outcome.kind = RspamdOutcome::Kind::kRejected;
        outcome.spam = true;
        outcome.detail = "reject" + score + ", replaced (--rspamd-reject replace)";
        return outcome;
      }
      flag = true;
      break;
  }
  const RspamdRewrite rewrite = RspamdRewriteOf(result, flag, shown, rewriteSubject);
  outcome.kind = RspamdOutcome::Kind::kDelivered;
  outcome.spam = flag;
  outcome.detail = result.actionText + score +
                   (rewriteSubject && !rewrite.subjectField ? ", subject not rewritten" : "") +
                   (rewrite.dropped.empty() ? std::string() : "; " + rewrite.dropped);
  outcome.rewritten = ApplyRspamdRewrite(message, rewrite);
  return outcome;
}

bool RspamdClient::Ping(std::string* error) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string where = "rspamd " + address_.Describe() + ": ";
  ScannerConnection connection;
  std::string problem;
  std::string head = RequestHead(0, {});
  head.replace(0, head.find("\r\n"), "GET /ping HTTP/1.1");
  if (!connection.Connect(address_, deadline, &problem)) {
    *error = "rspamd " + problem;
    return false;
  }
  if (!connection.SendAll(head, deadline, &problem)) {
    *error = where + problem;
    return false;
  }
  HttpReplyReader reader(4096);
  char buffer[4096];
  while (reader.state() == HttpReplyReader::State::kMore) {
    const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, &problem);
    if (n < 0) {
      *error = where + problem;
      return false;
    }
    if (n == 0) {
      reader.Finish();
      break;
    }
    reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (reader.state() == HttpReplyReader::State::kMalformed) {
    *error = where + reader.problem();
    return false;
  }
  if (reader.reply().status != 200) {
    *error = where + "/ping answered HTTP status " + std::to_string(reader.reply().status);
    return false;
  }
  return true;
}

RspamdOutcome RspamdClient::Check(std::string_view message, const RspamdRequestInfo& info) const {
  if (message.size() > maxBytes_) {
    RspamdOutcome outcome;
    outcome.kind = RspamdOutcome::Kind::kTooLarge;
    outcome.detail = "larger than " + std::to_string(maxBytes_) + " bytes (--max-spam-size)";
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string failed = "rspamd " + address_.Describe() + ": ";
  ScannerConnection connection;
  std::string error;
  if (!connection.Connect(address_, deadline, &error)) {
    return Failed("rspamd " + error);
  }
  // A small message goes in the same write as the head: rspamd then reads
  // the request in one piece.
  std::string request = RequestHead(message.size(), info);
  const bool together = message.size() <= kJoinedSendBytes;
  if (together) {
    request.append(message);
  }
  if (!connection.SendAll(request, deadline, &error) ||
      (!together && !connection.SendAll(message, deadline, &error))) {
    return Failed(failed + error);
  }
  HttpReplyReader reader(maxReply_);
  const ReplyEnd end = ReadReply<16 * 1024>(connection, deadline, &reader, &error);
  if (end == ReplyEnd::kFailed) {
    return Failed(failed + error + " (--rspamd-timeout " + std::to_string(timeout_.count() / 1000) +
                  " s)");
  }
  if (end == ReplyEnd::kClosed) {
    reader.Finish();
  }
  if (reader.state() == HttpReplyReader::State::kMalformed) {
    return Failed(failed + reader.problem());
  }
  const HttpReply& reply = reader.reply();
  if (reply.status != 200) {
    return Failed(failed + "HTTP status " + std::to_string(reply.status) +
                  (reply.reason.empty() ? std::string() : " " + reply.reason));
  }
  RspamdResult result;
  std::string problem;
  if (!ParseRspamdResult(reply.body, &result, &problem)) {
    return Failed(failed + problem);
  }
  return Judge(result, message);
}

}  // namespace checker
