#include "checker/spamd_tagger.h"

#include <utility>

#include "checker/scanner_connection.h"
#include "checker/spam_headers.h"
#include "checker/spamd_reply.h"

namespace checker {

namespace {

constexpr std::string_view kRequestLine = "HEADERS SPAMC/1.5\r\n";
constexpr std::string_view kContentLength = "Content-length: ";
constexpr std::string_view kCrLf = "\r\n";
// Room for what spamd adds to the header block it sends back.
constexpr size_t kReplySlack = 64 * 1024;

SpamTagResult Failed(std::string detail) {
  SpamTagResult result;
  result.kind = SpamTagResult::Kind::kFailed;
  result.detail = std::move(detail);
  return result;
}

}  // namespace

SpamdTagger::SpamdTagger(ScannerAddress address, std::chrono::milliseconds timeout, size_t maxBytes)
    : address_(std::move(address)), timeout_(timeout), maxBytes_(maxBytes) {}

SpamTagResult SpamdTagger::Tag(std::string_view message) const {
  if (message.size() > maxBytes_) {
    SpamTagResult result;
    result.kind = SpamTagResult::Kind::kTooLarge;
    result.detail = "larger than " + std::to_string(maxBytes_) + " bytes";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string where = address_.Describe();
  const std::string failed = "spamd " + where + ": ";
  ScannerConnection connection;
  std::string error;
  if (!connection.Connect(address_, deadline, &error)) {
    return Failed("spamd " + error);
  }
  std::string head(kRequestLine);
  head += kContentLength;
  head += std::to_string(message.size());
  head += kCrLf;
  head += kCrLf;
  if (!connection.SendAll(head, deadline, &error) ||
      !connection.SendAll(message, deadline, &error)) {
    return Failed(failed + error);
  }
  connection.ShutdownWrite();

  SpamdReplyReader reader(message.size() + kReplySlack);
  const ReplyEnd end = ReadReply<16 * 1024>(connection, deadline, &reader, &error);
  if (end == ReplyEnd::kFailed) {
    return Failed(failed + error);
  }
  if (end == ReplyEnd::kClosed) {
    reader.Finish();
  }
  if (reader.state() == SpamdReplyReader::State::kMalformed) {
    return Failed(failed + reader.problem());
  }
  const SpamdReply& reply = reader.reply();
  if (reply.code != 0) {
    return Failed("spamd " + where + " answered error " + std::to_string(reply.code) +
                  (reply.message.empty() ? std::string() : " " + reply.message));
  }
  const SpamFields fields = SpamFieldsOf(reply.body, message);
  const std::string dropped = fields.dropped.empty() ? std::string() : "; " + fields.dropped;
  if (fields.fields.empty()) {
    return Failed("spamd " + where + " added no X-Spam fields" + dropped);
  }

  SpamTagResult result;
  result.kind = SpamTagResult::Kind::kTagged;
  result.spam = reply.spam;
  result.score = reply.score;
  result.threshold = reply.threshold;
  result.detail = std::string(reply.spam ? "spam" : "not spam") + ", score " + reply.score + " / " +
                  reply.threshold + dropped;
  result.tagged = WithSpamFields(message, fields.fields);
  return result;
}

}  // namespace checker
