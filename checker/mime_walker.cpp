#include "checker/mime_walker.h"

#include <cctype>
#include <cstring>
#include <string>

#include "checker/antivirus_test_string.h"
#include "checker/base64_line_decoder.h"
#include "checker/byte_sink.h"
#include "checker/encoded_words.h"
#include "checker/header_text.h"
#include "checker/quoted_printable_decoder.h"
#include "checker/stream_matcher.h"

namespace checker {

namespace {

// Blanks a boundary line may carry after the boundary before it is taken
// for text.
constexpr size_t kMaxDelimiterBlanks = 1024;

// Searches what it is fed for the test string; says `form` in `*found`
// when it is there.
class SearchSink final : public ByteSink {
 public:
  // "*found" must outlive the sink.
  SearchSink(DecodedForm form, DecodedForm* found)
      : matcher_(&AntivirusTestString()), form_(form), found_(found) {}

  // ByteSink
  void Feed(std::string_view bytes) override {
    if (*found_ != DecodedForm::kNone) {
      return;
    }
    matcher_.Feed(bytes);
    if (matcher_.Found()) {
      *found_ = form_;
    }
  }
  void ResetPartial() override { matcher_.ResetPartial(); }

 private:
  StreamMatcher matcher_;
  const DecodedForm form_;
  DecodedForm* const found_;
};

// The value of parameter `name` (lower case) in a Content-Type value, its
// quotes and escapes taken off; empty when it is not there.
std::string Parameter(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    const size_t equals = value.find('=', i);
    if (equals == std::string_view::npos) {
      return {};
    }
    const std::string key = Lower(TrimLine(value.substr(i, equals - i)));
    size_t at = equals + 1;
    while (at < value.size() && IsBlank(value[at])) {
      ++at;
    }
    std::string parsed;
    if (at < value.size() && value[at] == '"') {
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) {
          ++at;
        }
        parsed.push_back(value[at]);
      }
      i = value.find(';', at);
    } else {
      const size_t end = value.find(';', at);
      parsed =
          std::string(TrimLine(value.substr(at, end == std::string_view::npos ? end : end - at)));
      i = end;
    }
    if (key == name) {
      while (!parsed.empty() && IsBlank(parsed.back())) {
        parsed.pop_back();
      }
      return parsed;
    }
  }
  return {};
}

}  // namespace

// One entity (a message or a part): its header fields, then its body.
// Takes its input as pieces of lines, so that a multipart hands each part
// its lines without splitting them again.
class MimeEntity {
 public:
  // "*found" must outlive the entity. `digestPart`: a part of a
  // multipart/digest, whose type is message/rfc822 unless it says another.
  MimeEntity(int depth, bool digestPart, DecodedForm* found)
      : depth_(depth),
        digestPart_(digestPart),
        found_(found),
        headerSearch_(DecodedForm::kEncodedWord, found) {}
  MimeEntity(const MimeEntity&) = delete;
  MimeEntity& operator=(const MimeEntity&) = delete;

  // A piece of one line: it begins the line when `lineStart`, and ends it
  // (its last byte the LF) when `lineEnd`.
  void Line(std::string_view piece, bool lineStart, bool lineEnd) {
    if (state_ == State::kHeaders) {
      HeaderLine(piece, lineEnd);
    } else {
      BodyLine(piece, lineStart, lineEnd);
    }
  }

  // The entity's bytes ended (a last line may lack its LF).
  void Finish();

 private:
  enum class State { kHeaders, kBody };
  enum class Body { kAsItIs, kDecoded, kMultipart, kMessage };

  void HeaderLine(std::string_view piece, bool lineEnd);
  void EndHeaderLine();
  void EndField();
  void StartBody();
  void BodyLine(std::string_view piece, bool lineStart, bool lineEnd);
  void MultipartLine(std::string_view piece, bool lineStart, bool lineEnd);
  // The line held at a multipart's line start ended: a delimiter or text.
  void EndHeldLine(bool lineEnd);
  // 0: `line` (without its LF) is no delimiter; 1: it opens a part; 2: it
  // closes the multipart.
  int Delimiter(std::string_view line) const;
  bool CouldBeDelimiter(std::string_view start) const;
  void PartLine(std::string_view piece, bool lineStart, bool lineEnd) {
    if (part_ != nullptr) {
      part_->Line(piece, lineStart, lineEnd);
    }
  }

  const int depth_;
  const bool digestPart_;
  DecodedForm* const found_;
  State state_ = State::kHeaders;

  // The header block: the current line and the unfolded field (both cut at
  // kMaxFieldBytes).
  std::string line_;
  std::string field_;
  bool firstLine_ = true;
  bool haveType_ = false;
  bool haveEncoding_ = false;
  std::string type_;
  std::string boundary_;
  std::string encoding_;
  SearchSink headerSearch_;

  Body body_ = Body::kAsItIs;
  // A body declared base64 or quoted-printable: the decoder feeds
  // `bodySearch_`, or for an attached message `decodedMessage_`.
  std::unique_ptr<SearchSink> bodySearch_;
  std::unique_ptr<Base64Decoder> base64_;
  std::unique_ptr<QuotedPrintableDecoder> quotedPrintable_;

  // A multipart: the delimiter it looks for ("--" boundary), the start of
  // a line held while it may be one, and the part open now.
  std::string delimiter_;
  std::string held_;
  bool holding_ = false;
  bool closed_ = false;
  bool digest_ = false;
  std::unique_ptr<MimeEntity> part_;

  // An attached message: taken from the body's lines as they are, and, when
  // the body is encoded, from its decoded bytes too.
  std::unique_ptr<MimeEntity> message_;
  class DecodedMessage;
  std::unique_ptr<DecodedMessage> decodedMessage_;
};

// Hands `entity` the lines of `bytes`, a piece of its stream;
// `*atLineStart` says whether the piece begins a line, and is kept for the
// next.
void FeedLines(std::string_view bytes, bool* atLineStart, MimeEntity* entity) {
  while (!bytes.empty()) {
    const auto* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const size_t n = lf == nullptr ? bytes.size() : static_cast<size_t>(lf - bytes.data()) + 1;
    entity->Line(bytes.substr(0, n), *atLineStart, lf != nullptr);
    *atLineStart = lf != nullptr;
    bytes.remove_prefix(n);
  }
}

// The decoded bytes of an encoded attached message: searched as they are
// and walked as a message of their own.
class MimeEntity::DecodedMessage final : public ByteSink {
 public:
  DecodedMessage(int depth, DecodedForm* found)
      : search_(DecodedForm::kAttachedMessage, found), entity_(depth, false, found) {}

  // ByteSink
  void Feed(std::string_view bytes) override {
    search_.Feed(bytes);
    FeedLines(bytes, &atLineStart_, &entity_);
  }
  void ResetPartial() override { search_.ResetPartial(); }

  void Finish() { entity_.Finish(); }

 private:
  SearchSink search_;
  MimeEntity entity_;
  bool atLineStart_ = true;
};

void MimeEntity::HeaderLine(std::string_view piece, bool lineEnd) {
  if (line_.size() < MimeWalker::kMaxFieldBytes) {
    line_.append(piece.substr(0, MimeWalker::kMaxFieldBytes - line_.size()));
  }
  if (lineEnd) {
    EndHeaderLine();
  }
}

void MimeEntity::EndHeaderLine() {
  std::string line;
  line.swap(line_);
  std::string_view text = line;
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  const bool first = firstLine_;
  firstLine_ = false;
  if (text.empty()) {
    EndField();
    StartBody();
    return;
  }
  if (first && text.substr(0, 5) == "From ") {
    return;  // an mbox separator line
  }
  if (IsBlank(text.front())) {
    if (!field_.empty()) {
      field_.append(text.substr(
          0, MimeWalker::kMaxFieldBytes - std::min(MimeWalker::kMaxFieldBytes, field_.size())));
    }
    return;
  }
  size_t colon = 0;
  while (colon < text.size() && text[colon] != ':' && text[colon] > 0x20 && text[colon] < 0x7f) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') {
    // No header field: as clients do, the header block ends and this line
    // is the body's first.
    EndField();
    StartBody();
    BodyLine(line, true, true);
    return;
  }
  EndField();
  field_.assign(text);
}

void MimeEntity::EndField() {
  std::string field;
  field.swap(field_);
  const size_t colon = field.find(':');
  if (colon == std::string::npos) {
    return;
  }
  const std::string name = Lower(std::string_view(field).substr(0, colon));
  const std::string_view value = TrimLine(std::string_view(field).substr(colon + 1));
  if (MayHoldEncodedWords(value)) {
    headerSearch_.ResetPartial();
    headerSearch_.Feed(DecodeEncodedWords(value));
  }
  // The first occurrence counts, as clients take it.
  if (name == "content-type" && !haveType_) {
    haveType_ = true;
    type_ = Lower(TrimLine(value.substr(0, value.find(';'))));
    boundary_ = Parameter(value, "boundary");
  } else if (name == "content-transfer-encoding" && !haveEncoding_) {
    haveEncoding_ = true;
    encoding_ = Lower(TrimLine(value));
  }
}

void MimeEntity::StartBody() {
  state_ = State::kBody;
  std::string type = type_;
  if (type.find('/') == std::string::npos) {
    type = digestPart_ ? "message/rfc822" : "text/plain";
  }
  const bool base64 = encoding_ == "base64";
  const bool quotedPrintable = encoding_ == "quoted-printable";
  const bool nestable = depth_ < MimeWalker::kMaxDepth;
  if (type.rfind("multipart/", 0) == 0) {
    // Without a boundary clients show the body as text; one too long or
    // too deep is searched as it is.
    if (nestable && !boundary_.empty() && boundary_.size() <= MimeWalker::kMaxBoundary) {
      body_ = Body::kMultipart;
      delimiter_ = "--" + boundary_;
      digest_ = type == "multipart/digest";
    }
    return;
  }
  if (type.rfind("message/", 0) == 0) {
    if (!nestable) {
      return;
    }
    body_ = Body::kMessage;
    if (base64 || quotedPrintable) {
      decodedMessage_ = std::make_unique<DecodedMessage>(depth_ + 1, found_);
      if (base64) {
        base64_ = std::make_unique<Base64Decoder>(decodedMessage_.get());
      } else {
        quotedPrintable_ = std::make_unique<QuotedPrintableDecoder>(decodedMessage_.get());
      }
    }
    if (!base64) {
      // Some clients do not decode a message: its lines as they are too.
      message_ = std::make_unique<MimeEntity>(depth_ + 1, false, found_);
    }
    return;
  }
  if (base64) {
    body_ = Body::kDecoded;
    bodySearch_ = std::make_unique<SearchSink>(DecodedForm::kBase64, found_);
    base64_ = std::make_unique<Base64Decoder>(bodySearch_.get());
  } else if (quotedPrintable) {
    body_ = Body::kDecoded;
    bodySearch_ = std::make_unique<SearchSink>(DecodedForm::kQuotedPrintable, found_);
    quotedPrintable_ = std::make_unique<QuotedPrintableDecoder>(bodySearch_.get());
  }
}

void MimeEntity::BodyLine(std::string_view piece, bool lineStart, bool lineEnd) {
  switch (body_) {
    case Body::kAsItIs:
      return;  // the raw search sees it
    case Body::kMultipart:
      MultipartLine(piece, lineStart, lineEnd);
      return;
    case Body::kMessage:
      if (message_ != nullptr) {
        message_->Line(piece, lineStart, lineEnd);
      }
      [[fallthrough]];
    case Body::kDecoded:
      if (base64_ != nullptr) {
        base64_->Feed(piece);
      } else if (quotedPrintable_ != nullptr) {
        quotedPrintable_->Feed(piece);
      }
      return;
  }
}

void MimeEntity::MultipartLine(std::string_view piece, bool lineStart, bool lineEnd) {
  if (lineStart) {
    held_.clear();
    holding_ = true;
  }
  if (!holding_) {
    PartLine(piece, false, lineEnd);
    return;
  }
  held_.append(piece);
  if (lineEnd || !CouldBeDelimiter(held_)) {
    EndHeldLine(lineEnd);
  }
}

void MimeEntity::EndHeldLine(bool lineEnd) {
  holding_ = false;
  std::string_view line = held_;
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  const int delimiter = Delimiter(line);
  if (delimiter == 0) {
    if (!closed_) {
      PartLine(held_, true, lineEnd);
    }
    return;
  }
  if (part_ != nullptr) {
    part_->Finish();
    part_.reset();
  }
  if (delimiter == 2) {
    closed_ = true;  // the epilogue follows
    return;
  }
  closed_ = false;
  part_ = std::make_unique<MimeEntity>(depth_ + 1, digest_, found_);
}

int MimeEntity::Delimiter(std::string_view line) const {
  if (line.substr(0, delimiter_.size()) != delimiter_) {
    return 0;
  }
  std::string_view rest = line.substr(delimiter_.size());
  const bool close = rest.substr(0, 2) == "--";
  if (close) {
    rest.remove_prefix(2);
  }
  if (!rest.empty() && rest.back() == '\r') {
    rest.remove_suffix(1);
  }
  for (const char c : rest) {
    if (!IsBlank(c)) {
      return 0;
    }
  }
  return close ? 2 : 1;
}

bool MimeEntity::CouldBeDelimiter(std::string_view start) const {
  if (start.size() <= delimiter_.size()) {
    return std::string_view(delimiter_).substr(0, start.size()) == start;
  }
  if (start.substr(0, delimiter_.size()) != delimiter_ ||
      start.size() > delimiter_.size() + 2 + kMaxDelimiterBlanks) {
    return false;
  }
  std::string_view rest = start.substr(delimiter_.size());
  if (rest == "-") {
    return true;
  }
  if (rest.substr(0, 2) == "--") {
    rest.remove_prefix(2);
  }
  if (!rest.empty() && rest.back() == '\r') {
    rest.remove_suffix(1);  // the LF may follow
  }
  for (const char c : rest) {
    if (!IsBlank(c)) {
      return false;
    }
  }
  return true;
}

void MimeEntity::Finish() {
  if (state_ == State::kHeaders) {
    if (!line_.empty()) {
      EndHeaderLine();
    }
    EndField();
    if (state_ == State::kHeaders) {
      return;  // no body
    }
  }
  if (holding_) {
    EndHeldLine(false);
  }
  if (part_ != nullptr) {
    part_->Finish();
    part_.reset();
  }
  if (message_ != nullptr) {
    message_->Finish();
  }
  if (base64_ != nullptr) {
    base64_->Finish();
  }
  if (quotedPrintable_ != nullptr) {
    quotedPrintable_->Finish();
  }
  if (decodedMessage_ != nullptr) {
    decodedMessage_->Finish();
  }
}

MimeWalker::MimeWalker() : root_(std::make_unique<MimeEntity>(0, false, &form_)) {}

MimeWalker::~MimeWalker() = default;

void MimeWalker::Feed(std::string_view bytes) {
  if (!Found()) {
    FeedLines(bytes, &atLineStart_, root_.get());
  }
}

void MimeWalker::Finish() {
  if (!Found()) {
    root_->Finish();
  }
}

}  // namespace checker
