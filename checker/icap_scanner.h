// An ICAP service (RFC 3507) as a MessageScanner: the message goes to the
// service with RESPMOD as the body of an encapsulated HTTP response
// ("HTTP/1.1 200 OK", Content-Type message/rfc822), chunked.
//
// The service's OPTIONS answer is asked first and kept for its Options-TTL
// (an hour when it gives none; asked again after a connection to the
// server failed, and when a reply's ISTag differs from its own): its Methods must hold RESPMOD and
// its Allow 204, its Preview says how many bytes go first (with "ieof" when that is the whole
// message, else the rest follows its 100 Continue), and its
// Max-Connections bounds the connections kept open to it. Connections are
// kept between scans and reused; one the server closed while it was idle
// is replaced before anything of the message is lost.
//
// Only a whole, well-formed final reply after the whole request counts
// (IcapVerdict): 204 passes, a finding or a replacement is infected (the
// replacement is read and thrown away, never delivered), and an error
// status, a malformed or oversized reply, a connection that ends early or
// the time-out is a scanner error. A 204 to the preview is the server's
// verdict on the message without the rest (how the protocol lets a
// server decline what it does not scan). An answer while the message is
// still being sent is a scanner error unless it names a finding.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "checker/icap_reply.h"
#include "checker/message_scanner.h"
#include "checker/scanner_address.h"

namespace checker {

// "icap://HOST[:PORT]/SERVICE", the port 1344 when none is given; HOST a
// name, an IPv4 address or a bracketed IPv6 one.
struct IcapUrl {
  static constexpr uint16_t kDefaultPort = 1344;

  // False with a one-line reason in *error; `option` names the option.
  static bool Parse(std::string_view option, std::string_view text, IcapUrl* out,
                    std::string* error);

  ScannerAddress address;  // tcp:HOST:PORT
  std::string hostField;   // the Host field: HOST:PORT
  std::string service;     // after the slash, a query included
  // The request URI: icap://HOST:PORT/SERVICE.
  std::string Uri() const { return "icap://" + hostField + "/" + service; }
};

class IcapScanner final : public MessageScanner {
 public:
  // Message bytes per chunk, and the most sent as a preview.
  static constexpr size_t kChunkSize = 64 * 1024;
  // Connections kept when the service names no Max-Connections, and the
  // most kept whatever it names.
  static constexpr uint32_t kDefaultConnections = 8;
  static constexpr uint32_t kMostConnections = 64;
  // How long an OPTIONS answer holds without an Options-TTL.
  static constexpr uint32_t kDefaultOptionsTtlSeconds = 3600;

  IcapScanner(IcapUrl url, std::chrono::milliseconds timeout);
  ~IcapScanner() override;
  IcapScanner(const IcapScanner&) = delete;
  IcapScanner& operator=(const IcapScanner&) = delete;

  // MessageScanner
  ScanOutcome Scan(const BlockReader& read) const override;
  ScanOutcome ScanKnownSize(const BlockReader& read, uint64_t size) const override;
  std::string Name() const override { return "icap " + url_.Uri(); }

  // Asks OPTIONS now (not from the cache): true, with what the service
  // offers in *description, when it can be used; else false with *error.
  bool Probe(std::string* description, std::string* error) const;

  // Connections opened so far (for tests).
  uint64_t ConnectionsOpened() const;

  class Pool;

 private:
  ScanOutcome Run(const BlockReader& read, uint64_t size) const;

  const IcapUrl url_;
  const std::chrono::milliseconds timeout_;
  // The connections and the cached OPTIONS answer: shared by the scans
  // of every thread, guarded inside.
  const std::unique_ptr<Pool> pool_;
};

}  // namespace checker
