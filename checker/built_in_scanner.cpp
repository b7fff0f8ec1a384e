#include "checker/built_in_scanner.h"

#include <memory>

#include "checker/signature_search.h"

namespace checker {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

const char* Finding(FoundForm form) {
  switch (form) {
    case FoundForm::kBase64:
      return BuiltInScanner::kBase64Finding;
    case FoundForm::kQuotedPrintable:
      return BuiltInScanner::kQuotedPrintableFinding;
    case FoundForm::kEncodedWord:
      return BuiltInScanner::kEncodedWordFinding;
    case FoundForm::kAttachedMessage:
      return BuiltInScanner::kAttachedMessageFinding;
    case FoundForm::kNone:
    case FoundForm::kRaw:
      break;
  }
  return BuiltInScanner::kRawFinding;
}

}  // namespace

ScanOutcome BuiltInScanner::Scan(const BlockReader& read) const {
  ScanOutcome outcome;
  SignatureSearch scanner;
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  for (;;) {
    const int64_t n = read(buffer.get(), kReadBlock);
    if (n < 0) {
      outcome.verdict = CheckVerdict::kError;
      outcome.detail = "the message could not be read";
      return outcome;
    }
    if (n == 0) {
      break;
    }
    scanner.Feed(std::string_view(buffer.get(), static_cast<size_t>(n)));
    if (scanner.Found()) {
      break;
    }
  }
  scanner.Finish();
  if (!scanner.Found()) {
    outcome.verdict = CheckVerdict::kClean;
    return outcome;
  }
  outcome.verdict = CheckVerdict::kInfected;
  outcome.detail = Finding(scanner.Form());
  outcome.signature = outcome.detail;
  return outcome;
}

}  // namespace checker
