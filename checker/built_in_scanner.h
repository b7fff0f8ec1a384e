// The built-in scanner: the standard antivirus test string, raw, in a run
// of base64 lines, or in what a mail client decodes from the message
// (SignatureSearch).
#pragma once

#include "checker/message_scanner.h"

namespace checker {

class BuiltInScanner final : public MessageScanner {
 public:
  static constexpr const char* kRawFinding = "antivirus test string";
  static constexpr const char* kBase64Finding = "antivirus test string (base64-encoded)";
  static constexpr const char* kQuotedPrintableFinding =
      "antivirus test string (quoted-printable-encoded)";
  static constexpr const char* kEncodedWordFinding =
      "antivirus test string (in an encoded header word)";
  static constexpr const char* kAttachedMessageFinding =
      "antivirus test string (in an encoded attached message)";

  // MessageScanner
  ScanOutcome Scan(const BlockReader& read) const override;
  std::string Name() const override { return "built-in test-string check"; }
};

}  // namespace checker
