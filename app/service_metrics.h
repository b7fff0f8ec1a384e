// The counts pop3guard serves on its metrics endpoint, and their text in
// the Prometheus format. Per route: sessions open and in all, clients
// turned away, unreachable upstreams, whether the upstream is up, bytes
// to each side, TLS failures by side and reason. For the mail checker:
// checks by outcome, the check duration histogram, spam found, scanner
// errors. For the service: configuration reloads and the routes configured.
//
// Labels carry route names (chosen by the operator), outcomes and reasons
// only: never a user name, an address or anything of a message.
//
// Thread safety: every method may be called from any thread. The counts
// are atomics (sessions and checks never wait for a report); a mutex
// guards only the table of routes, which changes at a start or reload.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "checker/mail_checker.h"
#include "net/proxy_counters.h"

namespace app {

class ServiceMetrics {
 public:
  // What became of one check (each counts as exactly one of these).
  enum class CheckOutcome {
    kClean,         // clean, delivered untagged
    kTagged,        // clean, delivered with spamd's tags
    kInfected,      // replaced by a notice
    kScannerError,  // not checked; replaced by a notice or passed (as told)
    kDeferred,      // not delivered: it stays on the server
    kCount,
  };
  static CheckOutcome OutcomeOf(const checker::CheckDecision& decision);
  static const char* OutcomeLabel(CheckOutcome outcome);

  // Upper bounds (seconds) of the check duration histogram's buckets,
  // +Inf aside.
  static constexpr std::array<double, 14> kDurationBuckets = {
      0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The counters of the route `name`: made at the first call, the same
  // ones at every later call (a route keeps its counts across reloads).
  std::shared_ptr<net::ProxyCounters> Route(const std::string& name);
  // The routes configured now (the others are still reported, with the
  // counts they reached).
  void SetConfiguredRoutes(const std::vector<std::string>& names);

  void RecordDecision(const checker::CheckDecision& decision);
  void RecordReload(bool accepted);
  // The checks running and waiting for their turn are read from `gate`.
  void WatchChecks(std::shared_ptr<const checker::CheckGate> gate);

  // Every family, in the text format.
  std::string Render() const;

  // For tests.
  uint64_t Checks(CheckOutcome outcome) const;

 private:
  mutable std::mutex routesMutex_;
  std::map<std::string, std::shared_ptr<net::ProxyCounters>> routes_;  // guarded
  std::set<std::string> configuredNames_;                              // guarded
  std::atomic<uint64_t> configuredRoutes_{0};

  std::atomic<uint64_t> checks_[static_cast<size_t>(CheckOutcome::kCount)] = {};
  std::atomic<uint64_t> spam_{0};
  std::atomic<uint64_t> virusScannerErrors_{0};
  std::atomic<uint64_t> spamdErrors_{0};
  // Per bucket (not cumulative; summed when rendered), and the +Inf one.
  std::atomic<uint64_t> durationBuckets_[kDurationBuckets.size() + 1] = {};
  std::atomic<uint64_t> durationMicros_{0};

  std::atomic<uint64_t> reloadsAccepted_{0};
  std::atomic<uint64_t> reloadsRefused_{0};
  std::atomic<bool> lastReloadAccepted_{true};
  std::shared_ptr<const checker::CheckGate> checkGate_;  // guarded by routesMutex_
  const uint64_t startTime_;                             // seconds since the epoch
};

}  // namespace app
