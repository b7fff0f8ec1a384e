// Searches one message for the antivirus test string: in its raw bytes,
// in the decoded bytes of every run of base64-looking lines (so that base64
// without a MIME header is found as well), and in what a mail client
// decodes from the message's MIME structure (MimeWalker).
#pragma once

#include <string_view>

#include "checker/base64_line_decoder.h"
#include "checker/mime_walker.h"
#include "checker/stream_matcher.h"

namespace checker {

// Where the string was found, for the decision's detail.
enum class FoundForm {
  kNone,
  kRaw,
  kBase64,
  kQuotedPrintable,
  kEncodedWord,
  kAttachedMessage,
};

class SignatureSearch {
 public:
  SignatureSearch();
  SignatureSearch(const SignatureSearch&) = delete;
  SignatureSearch& operator=(const SignatureSearch&) = delete;

  void Feed(std::string_view bytes);
  // The message ended.
  void Finish();
  bool Found() const { return raw_.Found() || decoded_.Found() || walker_.Found(); }
  // The raw bytes first, then base64 lines, then the MIME walk.
  FoundForm Form() const;

 private:
  StreamMatcher raw_;
  StreamMatcher decoded_;
  Base64LineDecoder decoder_;
  MimeWalker walker_;
};

}  // namespace checker
