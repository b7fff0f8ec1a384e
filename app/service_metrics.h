// The counts pop3guard serves on its metrics endpoint, and their text in
// the Prometheus format. Per route: sessions open and in all, clients
// turned away, unreachable upstreams, whether the upstream is up, bytes
// to each side, TLS failures by side and reason. For the mail checker, per
// route (the route the checked answer came through): checks by kind
// (message or listing) and outcome, the check duration histogram, spam
// found, scanner errors. For the service: configuration reloads, the routes
// configured and the most sessions allowed at once.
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

class PrometheusText;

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

  // What was checked: a retrieved message (RETR, TOP; an answer that does
  // not say counts as one, as the checker takes it), or a listing held with
  // them (LIST, UIDL, CAPA, ...), which is no message.
  enum class CheckKind {
    kMessage,
    kListing,
    kCount,
  };
  static CheckKind KindOf(const checker::CheckDecision& decision);
  static const char* KindLabel(CheckKind kind);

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
  // The most sessions served at once (max-sessions), for an alert on
  // sessions near it.
  void SetSessionLimit(uint64_t limit);

  void RecordDecision(const checker::CheckDecision& decision);
  void RecordReload(bool accepted);
  // The checks running and waiting for their turn are read from `gate`.
  void WatchChecks(std::shared_ptr<const checker::CheckGate> gate);

  // Every family, in the text format.
  std::string Render() const;

  // For tests: every route's and kind's checks of `outcome`, and one
  // route's of one kind.
  uint64_t Checks(CheckOutcome outcome) const;
  uint64_t Infected(checker::CheckAction action) const;
  uint64_t Checks(const std::string& route, CheckKind kind, CheckOutcome outcome) const;

 private:
  // The checks of one route.
  struct RouteChecks {
    std::atomic<uint64_t> checks[static_cast<size_t>(CheckKind::kCount)]
                                [static_cast<size_t>(CheckOutcome::kCount)] = {};
    // Infected messages delivered or replaced, by checker::CheckAction.
    std::atomic<uint64_t> infectedByAction[checker::kCheckActionCount] = {};
    std::atomic<uint64_t> spam{0};
    std::atomic<uint64_t> virusScannerErrors{0};
    std::atomic<uint64_t> spamdErrors{0};
    std::atomic<uint64_t> rspamdErrors{0};
    // Per bucket (not cumulative; summed when rendered), and the +Inf one.
    std::atomic<uint64_t> durationBuckets[kDurationBuckets.size() + 1] = {};
    std::atomic<uint64_t> durationMicros{0};
  };
  // Made at the first call for `route`; lives as long as the metrics.
  RouteChecks& ChecksOf(const std::string& route);
  static void RenderChecks(
      const std::vector<std::pair<std::string, std::shared_ptr<const RouteChecks>>>& checks,
      PrometheusText* out);

  mutable std::mutex routesMutex_;
  std::map<std::string, std::shared_ptr<net::ProxyCounters>> routes_;  // guarded
  std::set<std::string> configuredNames_;                              // guarded
  std::map<std::string, std::shared_ptr<RouteChecks>> checks_;         // guarded
  std::atomic<uint64_t> configuredRoutes_{0};
  std::atomic<uint64_t> sessionLimit_{0};

  std::atomic<uint64_t> reloadsAccepted_{0};
  std::atomic<uint64_t> reloadsRefused_{0};
  std::atomic<bool> lastReloadAccepted_{true};
  std::shared_ptr<const checker::CheckGate> checkGate_;  // guarded by routesMutex_
  const uint64_t startTime_;                             // seconds since the epoch
};

}  // namespace app
