// Searches one message for the antivirus test string: in its raw bytes
// and, in addition, in the decoded bytes of every run of base64-looking
// lines, so that the test string sent as a base64 attachment is found as
// well.
#pragma once

#include <string_view>

#include "checker/base64_line_decoder.h"
#include "checker/stream_matcher.h"

namespace checker {

class SignatureSearch {
 public:
  SignatureSearch();
  SignatureSearch(const SignatureSearch&) = delete;
  SignatureSearch& operator=(const SignatureSearch&) = delete;

  void Feed(std::string_view bytes);
  // The message ended.
  void Finish() { decoder_.Finish(); }
  bool Found() const { return raw_.Found() || decoded_.Found(); }
  // Which form held the string, for the decision's detail.
  bool FoundInBase64() const { return !raw_.Found() && decoded_.Found(); }

 private:
  StreamMatcher raw_;
  StreamMatcher decoded_;
  Base64LineDecoder decoder_;
};

}  // namespace checker
