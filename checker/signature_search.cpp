/*
 * Passes each piece to the raw matcher and, until the decoded stream has matched, to the decoder
 * feeding decoded_.
 */
#include "checker/signature_search.h"

#include "checker/antivirus_test_string.h"

namespace checker {

SignatureSearch::SignatureSearch()
    : raw_(&AntivirusTestString()), decoded_(&AntivirusTestString()), decoder_(&decoded_) {}

void SignatureSearch::Feed(std::string_view bytes) {
  raw_.Feed(bytes);
  if (!decoded_.Found()) {
    decoder_.Feed(bytes);
  }
}

}  // namespace checker
