// Spam tagging by spamd: the message goes to spamd with the spamc
// protocol's HEADERS command (SPAMC/1.5, Content-length), spamd answers
// the header block it would give the message, and the X-Spam-* fields of
// that block are put into the original (WithSpamFields). Only fields that
// cannot carry content are taken (SpamFieldsOf); the rest is left out and
// counted in the result's detail. One connection per message, every step
// within one deadline. Tagging never holds mail back: whatever fails, the
// caller passes the message untagged.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "checker/scanner_address.h"

namespace checker {

struct SpamTagResult {
  enum class Kind {
    kTagged,    // `tagged` holds the message with spamd's fields
    kTooLarge,  // above the size limit: not sent
    kFailed,    // spamd unreachable, slow, or its reply unusable
  };
  Kind kind = Kind::kFailed;
  bool spam = false;
  std::string score;      // kTagged: "1002.3"
  std::string threshold;  // kTagged: "5.0"
  std::string detail;     // one line for the log (never message text)
  std::string tagged;
};

class SpamdTagger {
 public:
  SpamdTagger(ScannerAddress address, std::chrono::milliseconds timeout, size_t maxBytes);

  SpamTagResult Tag(std::string_view message) const;
  size_t maxBytes() const { return maxBytes_; }
  std::string Name() const { return "spamd " + address_.Describe(); }

 private:
  const ScannerAddress address_;
  const std::chrono::milliseconds timeout_;
  const size_t maxBytes_;
};

}  // namespace checker
