// The built-in scanner: the standard antivirus test string, raw or in a run
// of base64 lines (SignatureSearch).
#pragma once

#include "checker/message_scanner.h"

namespace checker {

class BuiltInScanner final : public MessageScanner {
 public:
  static constexpr const char* kRawFinding = "antivirus test string";
  static constexpr const char* kBase64Finding = "antivirus test string (base64-encoded)";

  // MessageScanner
  ScanOutcome Scan(const BlockReader& read) const override;
  std::string Name() const override { return "built-in test-string check"; }
};

}  // namespace checker
