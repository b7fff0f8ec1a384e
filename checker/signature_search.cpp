#include "checker/signature_search.h"

#include "checker/antivirus_test_string.h"

namespace checker {

SignatureSearch::SignatureSearch()
    : raw_(&AntivirusTestString()), decoded_(&AntivirusTestString()), decoder_(&decoded_) {}

void SignatureSearch::Feed(std::string_view bytes) {
  raw_.Feed(bytes);
  if (Found()) {
    return;
  }
  decoder_.Feed(bytes);
  walker_.Feed(bytes);
}

void SignatureSearch::Finish() {
  if (Found()) {
    return;
  }
  decoder_.Finish();
  walker_.Finish();
}

FoundForm SignatureSearch::Form() const {
  if (raw_.Found()) {
    return FoundForm::kRaw;
  }
  if (decoded_.Found()) {
    return FoundForm::kBase64;
  }
  switch (walker_.Form()) {
    case DecodedForm::kNone:
      return FoundForm::kNone;
    case DecodedForm::kEncodedWord:
      return FoundForm::kEncodedWord;
    case DecodedForm::kBase64:
      return FoundForm::kBase64;
    case DecodedForm::kQuotedPrintable:
      return FoundForm::kQuotedPrintable;
    case DecodedForm::kAttachedMessage:
      return FoundForm::kAttachedMessage;
  }
  return FoundForm::kNone;
}

}  // namespace checker
