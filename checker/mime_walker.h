// Walks the MIME structure of a message as it streams past and searches
// what a mail client decodes from it for the antivirus test string: header
// fields with their encoded words decoded, bodies declared base64 or
// quoted-printable decoded, the parts of multiparts and attached messages
// (message/*) with their own header fields and encodings, to a bounded
// depth. Holds no copy of the message: one header line and field, the
// start of a line that may be a boundary, and the decoders' few bytes for
// each entity open at once.
#pragma once

#include <memory>
#include <string_view>

namespace checker {

class MimeEntity;

// Where the walker found the string.
enum class DecodedForm {
  kNone,
  kEncodedWord,      // in a header field's encoded words
  kBase64,           // in a body declared base64
  kQuotedPrintable,  // in a body declared quoted-printable
  kAttachedMessage,  // in the decoded text of an attached message
};

class MimeWalker {
 public:
  // Parts nested deeper than this are not taken apart: their bytes are
  // searched as they are (the raw search of the message, or of the decoded
  // attached message they lie in, covers them).
  static constexpr int kMaxDepth = 8;
  // A longer boundary is not followed (its multipart is searched as it is).
  static constexpr size_t kMaxBoundary = 256;
  // The part of a header line or of an unfolded field that is decoded.
  static constexpr size_t kMaxFieldBytes = 64 * 1024;

  MimeWalker();
  ~MimeWalker();
  MimeWalker(const MimeWalker&) = delete;
  MimeWalker& operator=(const MimeWalker&) = delete;

  void Feed(std::string_view bytes);
  // The message ended.
  void Finish();
  bool Found() const { return form_ != DecodedForm::kNone; }
  DecodedForm Form() const { return form_; }

 private:
  DecodedForm form_ = DecodedForm::kNone;
  std::unique_ptr<MimeEntity> root_;
  bool atLineStart_ = true;
};

}  // namespace checker
