// An ICAP server's reply (RFC 3507), read from pieces of any size: the
// status line, the ICAP header fields, the encapsulated HTTP header
// sections the Encapsulated field announces, and a chunked body. The body
// is never kept: pop3guard delivers only what it checked, never what a
// server sends instead, so the body is counted and thrown away, bounded.
// What the reply means is decided apart from reading it: the answer to
// OPTIONS (IcapServiceOptions) and to RESPMOD (IcapVerdict).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checker/message_scanner.h"
#include "framework/md5.h"

namespace checker {

struct IcapReply {
  int status = 0;  // 100 to 599
  std::string reason;
  // The ICAP header fields in order, a folded value's lines joined by '\n'.
  std::vector<std::pair<std::string, std::string>> fields;
  // The encapsulated HTTP header sections (res-hdr, req-hdr), as sent.
  std::string encapsulatedHeaders;
  // The reply carries a body (req-body, res-body, opt-body, not null-body).
  bool hasBody = false;
  uint64_t bodyBytes = 0;  // the body's bytes, after de-chunking
  // The body's MD5: tells the message sent back unchanged from a
  // replacement without keeping either.
  framework::Md5::Digest bodyDigest{};

  // The first field of that name (case-blind), or null.
  const std::string* Find(std::string_view name) const;
  // "ICAP 204 Unmodified", printable, for a log line.
  std::string StatusText() const;
};

class IcapReplyReader {
 public:
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr uint64_t kMaxBodyBytes = 1024 * 1024;

  enum class State { kMore, kComplete, kFailed };

  // Replies whose head (status line, fields and encapsulated header
  // sections) or body run past these bounds fail.
  explicit IcapReplyReader(size_t maxHeadBytes = kMaxHeadBytes,
                           uint64_t maxBodyBytes = kMaxBodyBytes);

  // Takes the next bytes of the reply. Bytes after a complete reply are
  // kept (extra()), not parsed: a 100 Continue is followed by the final
  // reply (Restart), anything else there is a peer out of step.
  State Feed(std::string_view bytes);
  State state() const { return state_; }
  // kComplete: the reply. kFailed: what was wrong, one line.
  const IcapReply& reply() const { return reply_; }
  const std::string& error() const { return error_; }
  // Whether anything of a reply has come yet (for a peer that closed
  // before answering at all).
  bool started() const { return started_; }
  // The bytes that came after the complete reply.
  const std::string& extra() const { return extra_; }
  // Reads the next reply on the same connection, beginning with extra().
  State Restart();
  // A final reply may send the message back whole: its body may then be
  // as large as the message.
  void SetMaxBodyBytes(uint64_t bytes) { maxBodyBytes_ = bytes; }

 private:
  enum class Phase { kHead, kEncapsulated, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  State Fail(std::string why);
  // One step on `in_` from `pos_`; false when it needs more bytes.
  bool Step();
  bool ParseHead(std::string_view head);
  bool ParseEncapsulated(const std::string& value);
  // A line ended by CR LF from `pos_`, bounded; false when it needs more.
  bool TakeLine(size_t limit, const char* what, std::string_view* line);

  size_t maxHeadBytes_;
  uint64_t maxBodyBytes_;
  State state_ = State::kMore;
  Phase phase_ = Phase::kHead;
  IcapReply reply_;
  std::string error_;
  std::string in_;  // bytes not yet consumed, from pos_
  size_t pos_ = 0;
  size_t encapsulatedBytes_ = 0;  // kEncapsulated: the sections' length
  uint64_t chunkLeft_ = 0;        // kChunkData
  size_t trailerBytes_ = 0;
  framework::Md5 bodyMd5_;
  bool started_ = false;
  std::string extra_;
};

// What an OPTIONS reply says about a service.
struct IcapServiceOptions {
  uint32_t preview = 0;  // 0: no preview
  bool previewOffered = false;
  uint32_t maxConnections = 0;  // 0: not said
  uint32_t ttlSeconds = 0;      // 0: not said
  bool allow204 = false;
  bool respmod = false;
  std::string transferPreview;  // as given, for the log
  std::string service;          // the Service field, for the log
  std::string istag;            // the ISTag field: the service's state
};

// Reads a complete OPTIONS reply. False with one line in *error for an
// error status, a malformed field, or a service pop3guard cannot use: one
// without RESPMOD in Methods, or without 204 in Allow (without it a clean
// message would come back as a 200, indistinguishable from a replacement).
bool IcapServiceOptionsOf(const IcapReply& reply, IcapServiceOptions* out, std::string* error);

// The whole message as it was sent: its length and MD5.
struct IcapSentMessage {
  uint64_t bytes = 0;
  framework::Md5::Digest digest{};
};

// The verdict of a complete final RESPMOD reply. 204 is clean. A finding
// (X-Infection-Found with its Threat=NAME;, X-Violations-Found with its
// threat line, X-Virus-ID) is infected whatever the 2xx status says. A 200
// with a body but no finding is clean when the body is the message sent
// (`sent`, given when the server had all of it: same length and MD5; some
// servers send every message back rather than answer 204), else it
// replaced the message: infected, with a detail saying the server named
// nothing. Any other reply, a 200 without finding or body included, is a
// scanner error.
ScanOutcome IcapVerdict(const IcapReply& reply, const IcapSentMessage* sent = nullptr);

// The finding's name in an X-Infection-Found value ("Type=0; Resolution=2;
// Threat=NAME;"), empty when there is none.
std::string IcapThreatName(std::string_view value);

}  // namespace checker
