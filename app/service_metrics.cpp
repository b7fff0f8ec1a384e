#include "app/service_metrics.h"

#include <ctime>

#include "app/prometheus_text.h"
#include "app/version_info.h"

namespace app {
namespace {

using Labels = PrometheusText::Labels;
using TlsSide = net::ProxyCounters::TlsSide;
using TlsFailure = net::ProxyCounters::TlsFailure;

uint64_t Get(const std::atomic<uint64_t>& value) { return value.load(std::memory_order_relaxed); }

// The failures that can happen on each side, with their labels.
struct TlsCase {
  TlsSide side;
  TlsFailure failure;
  const char* sideLabel;
  const char* reasonLabel;
};
constexpr TlsCase kTlsCases[] = {
    {TlsSide::kClient, TlsFailure::kHandshake, "client", "handshake"},
    {TlsSide::kClient, TlsFailure::kTimeout, "client", "timeout"},
    {TlsSide::kUpstream, TlsFailure::kHandshake, "upstream", "handshake"},
    {TlsSide::kUpstream, TlsFailure::kCertificate, "upstream", "certificate"},
    {TlsSide::kUpstream, TlsFailure::kTimeout, "upstream", "timeout"},
    {TlsSide::kUpstream, TlsFailure::kStls, "upstream", "stls"},
};

std::string BucketBound(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

ServiceMetrics::ServiceMetrics() : startTime_(static_cast<uint64_t>(std::time(nullptr))) {}

ServiceMetrics::CheckOutcome ServiceMetrics::OutcomeOf(const checker::CheckDecision& decision) {
  if (decision.deferred) {
    return CheckOutcome::kDeferred;
  }
  switch (decision.verdict) {
    case checker::CheckVerdict::kInfected:
      return CheckOutcome::kInfected;
    case checker::CheckVerdict::kError:
      return CheckOutcome::kScannerError;
    case checker::CheckVerdict::kClean:
      break;
  }
  return decision.spamTag == checker::CheckDecision::SpamTag::kTagged ? CheckOutcome::kTagged
                                                                      : CheckOutcome::kClean;
}

const char* ServiceMetrics::OutcomeLabel(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::kClean:
      return "clean";
    case CheckOutcome::kTagged:
      return "tagged";
    case CheckOutcome::kInfected:
      return "infected";
    case CheckOutcome::kScannerError:
      return "scanner_error";
    case CheckOutcome::kDeferred:
    case CheckOutcome::kCount:
      break;
  }
  return "deferred";
}

std::shared_ptr<net::ProxyCounters> ServiceMetrics::Route(const std::string& name) {
  std::lock_guard<std::mutex> lock(routesMutex_);
  std::shared_ptr<net::ProxyCounters>& counters = routes_[name];
  if (counters == nullptr) {
    counters = std::make_shared<net::ProxyCounters>();
  }
  return counters;
}

void ServiceMetrics::SetConfiguredRoutes(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Route(name);  // reported from now on, with zeros
  }
  configuredRoutes_.store(names.size());
  std::lock_guard<std::mutex> lock(routesMutex_);
  configuredNames_ = std::set<std::string>(names.begin(), names.end());
}

void ServiceMetrics::RecordDecision(const checker::CheckDecision& decision) {
  checks_[static_cast<size_t>(OutcomeOf(decision))].fetch_add(1, std::memory_order_relaxed);
  if (decision.spamTag == checker::CheckDecision::SpamTag::kTagged && decision.spam) {
    spam_.fetch_add(1, std::memory_order_relaxed);
  }
  if (decision.verdict == checker::CheckVerdict::kError) {
    virusScannerErrors_.fetch_add(1, std::memory_order_relaxed);
  }
  if (decision.spamdFailed) {
    spamdErrors_.fetch_add(1, std::memory_order_relaxed);
  }
  const double seconds = static_cast<double>(decision.duration.count()) / 1e6;
  size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) {
    ++bucket;
  }
  durationBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  durationMicros_.fetch_add(static_cast<uint64_t>(decision.duration.count()),
                            std::memory_order_relaxed);
}

void ServiceMetrics::WatchChecks(std::shared_ptr<const checker::CheckGate> gate) {
  std::lock_guard<std::mutex> lock(routesMutex_);
  checkGate_ = std::move(gate);
}

void ServiceMetrics::RecordReload(bool accepted) {
  (accepted ? reloadsAccepted_ : reloadsRefused_).fetch_add(1, std::memory_order_relaxed);
  lastReloadAccepted_.store(accepted);
}

uint64_t ServiceMetrics::Checks(CheckOutcome outcome) const {
  return Get(checks_[static_cast<size_t>(outcome)]);
}

std::string ServiceMetrics::Render() const {
  std::vector<std::pair<std::string, std::shared_ptr<net::ProxyCounters>>> routes;
  std::set<std::string> configured;
  std::shared_ptr<const checker::CheckGate> gate;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    routes.assign(routes_.begin(), routes_.end());
    configured = configuredNames_;
    gate = checkGate_;
  }
  PrometheusText out;
  out.Family("pop3guard_build_info", "gauge", "The running pop3guard's version.");
  out.Sample("pop3guard_build_info", {{"version", ProgramVersion()}}, uint64_t{1});
  out.Family("pop3guard_start_time_seconds", "gauge",
             "When pop3guard started, in seconds since the Unix epoch.");
  out.Sample("pop3guard_start_time_seconds", {}, startTime_);
  out.Family("pop3guard_routes", "gauge", "Routes configured now.");
  out.Sample("pop3guard_routes", {}, configuredRoutes_.load());

  auto perRoute = [&routes, &out](const char* name, const char* type, const char* help,
                                  auto value) {
    out.Family(name, type, help);
    for (const auto& [route, counters] : routes) {
      out.Sample(name, {{"route", route}}, value(*counters));
    }
  };
  perRoute("pop3guard_sessions_open", "gauge", "Sessions open now, per route.",
           [](const net::ProxyCounters& c) { return Get(c.sessionsOpen); });
  perRoute("pop3guard_sessions_total", "counter", "Sessions opened, per route.",
           [](const net::ProxyCounters& c) { return Get(c.sessionsOpened); });
  perRoute("pop3guard_sessions_refused_total", "counter",
           "Clients turned away because the most sessions allowed were open (--max-sessions).",
           [](const net::ProxyCounters& c) { return Get(c.refused); });
  perRoute("pop3guard_upstream_unreachable_total", "counter",
           "Clients whose upstream server could not be reached, per route.",
           [](const net::ProxyCounters& c) { return Get(c.upstreamUnreachable); });

  // Only for the routes configured now: a route removed while its server
  // was down is not reported down for ever.
  out.Family("pop3guard_route_up", "gauge",
             "1 when the route's upstream server could be reached when last tried, 0 while it "
             "cannot and is tried again in the background (its clients are told to try later).");
  for (const auto& [route, counters] : routes) {
    if (configured.count(route) != 0) {
      out.Sample("pop3guard_route_up", {{"route", route}}, Get(counters->upstreamUp));
    }
  }

  out.Family("pop3guard_bytes_total", "counter",
             "Bytes of the POP3 dialogue written to the client and to the server, per route.");
  for (const auto& [route, counters] : routes) {
    out.Sample("pop3guard_bytes_total", {{"route", route}, {"direction", "to_client"}},
               Get(counters->bytesToClient));
    out.Sample("pop3guard_bytes_total", {{"route", route}, {"direction", "to_server"}},
               Get(counters->bytesToServer));
  }
  out.Family("pop3guard_tls_failures_total", "counter",
             "TLS connections that could not be made, per route, side and reason.");
  for (const auto& [route, counters] : routes) {
    for (const TlsCase& tls : kTlsCases) {
      out.Sample("pop3guard_tls_failures_total",
                 {{"route", route}, {"side", tls.sideLabel}, {"reason", tls.reasonLabel}},
                 counters->TlsFailures(tls.side, tls.failure));
    }
  }

  out.Family("pop3guard_messages_checked_total", "counter",
             "Held answers (retrieved messages and the listings held with them) checked, by "
             "outcome: clean, tagged (clean, with spamd's tags), infected (replaced by a "
             "notice), scanner_error (not checked, replaced or passed as "
             "--on-scanner-error says), deferred (not delivered, left on the server).");
  for (size_t i = 0; i < static_cast<size_t>(CheckOutcome::kCount); ++i) {
    out.Sample("pop3guard_messages_checked_total",
               {{"verdict", OutcomeLabel(static_cast<CheckOutcome>(i))}}, Get(checks_[i]));
  }
  out.Family("pop3guard_messages_spam_total", "counter", "Messages spamd tagged as spam.");
  out.Sample("pop3guard_messages_spam_total", {}, Get(spam_));
  out.Family("pop3guard_scanner_errors_total", "counter",
             "Checks the virus scanner failed on, and spam taggings spamd failed on.");
  out.Sample("pop3guard_scanner_errors_total", {{"scanner", "virus"}}, Get(virusScannerErrors_));
  out.Sample("pop3guard_scanner_errors_total", {{"scanner", "spamd"}}, Get(spamdErrors_));

  out.Family("pop3guard_check_duration_seconds", "histogram",
             "How long each check took: scan, quarantine, notice and spam tagging.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += Get(durationBuckets_[i]);
    out.Sample("pop3guard_check_duration_seconds_bucket",
               {{"le", BucketBound(kDurationBuckets[i])}}, cumulative);
  }
  cumulative += Get(durationBuckets_[kDurationBuckets.size()]);
  out.Sample("pop3guard_check_duration_seconds_bucket", {{"le", "+Inf"}}, cumulative);
  out.Sample("pop3guard_check_duration_seconds_sum", {},
             static_cast<double>(Get(durationMicros_)) / 1e6);
  out.Sample("pop3guard_check_duration_seconds_count", {}, cumulative);

  if (gate != nullptr) {
    out.Family("pop3guard_checks", "gauge",
               "Checks running now, and checks waiting for their turn "
               "(--max-concurrent-checks).");
    out.Sample("pop3guard_checks", {{"state", "running"}}, uint64_t{gate->running()});
    out.Sample("pop3guard_checks", {{"state", "waiting"}}, uint64_t{gate->waiting()});
  }

  out.Family("pop3guard_config_reloads_total", "counter",
             "Configuration reloads (SIGHUP), by result: accepted, or refused (the old settings "
             "stayed).");
  out.Sample("pop3guard_config_reloads_total", {{"result", "accepted"}}, Get(reloadsAccepted_));
  out.Sample("pop3guard_config_reloads_total", {{"result", "refused"}}, Get(reloadsRefused_));
  out.Family("pop3guard_config_last_reload_successful", "gauge",
             "1 when the last reload was accepted (or none was asked for), 0 when it was refused.");
  out.Sample("pop3guard_config_last_reload_successful", {},
             uint64_t{lastReloadAccepted_.load() ? 1u : 0u});
  return out.Text();
}

}  // namespace app
