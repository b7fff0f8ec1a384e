#include "app/service_metrics.h"

#include <ctime>
#include <map>
#include <utility>

#include "app/prometheus_text.h"
#include "app/version_info.h"

namespace app {
namespace {

using Labels = PrometheusText::Labels;
using TlsSide = net::ProxyCounters::TlsSide;
using TlsFailure = net::ProxyCounters::TlsFailure;

// Relaxed order is enough because each count stands alone: the read is whole, but it says nothing
// about the state of other counts.
uint64_t Get(const std::atomic<uint64_t>& value) { return value.load(std::memory_order_relaxed); }

// The failures that can happen on each side, with their labels.
struct TlsCase {
  TlsSide side;
  TlsFailure failure;
  const char* sideLabel;
  const char* reasonLabel;
};
// Render writes one sample per row and route, so six for each route. A pair of side and failure
// without a row here would be counted but not reported.
constexpr TlsCase kTlsCases[] = {
    {TlsSide::kClient, TlsFailure::kHandshake, "client", "handshake"},
    {TlsSide::kClient, TlsFailure::kTimeout, "client", "timeout"},
    {TlsSide::kUpstream, TlsFailure::kHandshake, "upstream", "handshake"},
    {TlsSide::kUpstream, TlsFailure::kCertificate, "upstream", "certificate"},
    {TlsSide::kUpstream, TlsFailure::kTimeout, "upstream", "timeout"},
    {TlsSide::kUpstream, TlsFailure::kStls, "upstream", "stls"},
};

// %g drops needless zeros, so 0.001 gives "0.001" and 1 gives "1". It keeps six significant
// digits, so bounds that differ only beyond that would get the same label.
std::string BucketBound(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

ServiceMetrics::ServiceMetrics() : startTime_(static_cast<uint64_t>(std::time(nullptr))) {}

// The order of the tests decides where a check counts. A deferred one is kDeferred whatever its
// verdict, and the spam tag matters only for a clean verdict. Each decision gives exactly one
// outcome, so the outcomes add up to the number of checks recorded.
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

// kCount is no outcome and shares the last label only to complete the switch; Render stops before
// it.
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

ServiceMetrics::CheckKind ServiceMetrics::KindOf(const checker::CheckDecision& decision) {
  switch (decision.origin.answered) {
    case host::AnsweredCommand::kUnknown:
    case host::AnsweredCommand::kRetr:
    case host::AnsweredCommand::kTop:
      return CheckKind::kMessage;
    case host::AnsweredCommand::kList:
    case host::AnsweredCommand::kUidl:
    case host::AnsweredCommand::kCapa:
    case host::AnsweredCommand::kOther:
      break;
  }
  return CheckKind::kListing;
}

const char* ServiceMetrics::KindLabel(CheckKind kind) {
  return kind == CheckKind::kListing ? "listing" : "message";
}

// The lock covers both the lookup and the creation, so two threads asking for a new name get the
// same counters. operator[] first inserts a null pointer, which is replaced before the lock is
// released; Render therefore finds no null in the table.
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

ServiceMetrics::RouteChecks& ServiceMetrics::ChecksOf(const std::string& route) {
  std::lock_guard<std::mutex> lock(routesMutex_);
  std::shared_ptr<RouteChecks>& checks = checks_[route];
  if (checks == nullptr) {
    checks = std::make_shared<RouteChecks>();
  }
  return *checks;
}

void ServiceMetrics::SetSessionLimit(uint64_t limit) { sessionLimit_.store(limit); }

void ServiceMetrics::RecordDecision(const checker::CheckDecision& decision) {
  RouteChecks& route = ChecksOf(decision.origin.route);
  route.checks[static_cast<size_t>(KindOf(decision))][static_cast<size_t>(OutcomeOf(decision))]
      .fetch_add(1, std::memory_order_relaxed);
  if (decision.verdict == checker::CheckVerdict::kInfected && !decision.deferred) {
    route.infectedByAction[static_cast<size_t>(decision.action)].fetch_add(
        1, std::memory_order_relaxed);
  }
  if (decision.spamTag == checker::CheckDecision::SpamTag::kTagged && decision.spam) {
    route.spam.fetch_add(1, std::memory_order_relaxed);
  }
  if (decision.verdict == checker::CheckVerdict::kError && !decision.rspamdFailed) {
    route.virusScannerErrors.fetch_add(1, std::memory_order_relaxed);
  }
  if (decision.spamdFailed) {
    route.spamdErrors.fetch_add(1, std::memory_order_relaxed);
  }
  if (decision.rspamdFailed) {
    route.rspamdErrors.fetch_add(1, std::memory_order_relaxed);
  }
  const double seconds = static_cast<double>(decision.duration.count()) / 1e6;
  size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) {
    ++bucket;
  }
  route.durationBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  route.durationMicros.fetch_add(static_cast<uint64_t>(decision.duration.count()),
                                 std::memory_order_relaxed);
}

void ServiceMetrics::WatchChecks(std::shared_ptr<const checker::CheckGate> gate) {
  std::lock_guard<std::mutex> lock(routesMutex_);
  checkGate_ = std::move(gate);
}

void ServiceMetrics::RecordReload(bool accepted) {
  (accepted ? reloadsAccepted_ : reloadsRefused_).fetch_add(1, std::memory_order_relaxed);
  // Starts out true, so the gauge reads 1 until a reload is refused.
  lastReloadAccepted_.store(accepted);
}

uint64_t ServiceMetrics::Checks(CheckOutcome outcome) const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  uint64_t sum = 0;
  for (const auto& [route, checks] : checks_) {
    for (const auto& kind : checks->checks) {
      sum += Get(kind[static_cast<size_t>(outcome)]);
    }
  }
  return sum;
}

uint64_t ServiceMetrics::Checks(const std::string& route, CheckKind kind,
                                CheckOutcome outcome) const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  const auto found = checks_.find(route);
  return found == checks_.end()
             ? 0
             : Get(found->second->checks[static_cast<size_t>(kind)][static_cast<size_t>(outcome)]);
}

uint64_t ServiceMetrics::Infected(checker::CheckAction action) const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  uint64_t sum = 0;
  for (const auto& [route, checks] : checks_) {
    sum += Get(checks->infectedByAction[static_cast<size_t>(action)]);
  }
  return sum;
}

std::string ServiceMetrics::Render() const {
  std::vector<std::pair<std::string, std::shared_ptr<net::ProxyCounters>>> routes;
  std::set<std::string> configured;
  // Every route's checks, zeros for a route nothing was checked on yet (so
  // that a rate over them has data from the first scrape on).
  std::vector<std::pair<std::string, std::shared_ptr<const RouteChecks>>> checks;
  std::shared_ptr<const checker::CheckGate> gate;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    routes.assign(routes_.begin(), routes_.end());
    configured = configuredNames_;
    std::map<std::string, std::shared_ptr<const RouteChecks>> byName(checks_.begin(),
                                                                     checks_.end());
    static const auto kNone = std::make_shared<const RouteChecks>();
    for (const auto& [route, counters] : routes_) {
      byName.emplace(route, kNone);
    }
    checks.assign(byName.begin(), byName.end());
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

  RenderChecks(checks, &out);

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
  out.Family("pop3guard_sessions_max", "gauge",
             "The most sessions served at once, all routes together (max-sessions); clients "
             "beyond it are turned away.");
  out.Sample("pop3guard_sessions_max", {}, sessionLimit_.load());
  return out.Text();
}

void ServiceMetrics::RenderChecks(
    const std::vector<std::pair<std::string, std::shared_ptr<const RouteChecks>>>& checks,
    PrometheusText* out) {
  out->Family("pop3guard_messages_checked_total", "counter",
              "Held answers checked, per route, by kind (message: a retrieved message, RETR or "
              "TOP; listing: a LIST, UIDL or CAPA listing held with them) and outcome: clean, "
              "tagged (clean, with spamd's tags), infected (replaced, tagged or logged as action "
              "says; a listing is deferred instead under replace), scanner_error (not checked, "
              "replaced or passed as "
              "on-scanner-error says), deferred (not delivered, left on the server).");
  for (const auto& [route, counts] : checks) {
    for (size_t kind = 0; kind < static_cast<size_t>(CheckKind::kCount); ++kind) {
      for (size_t i = 0; i < static_cast<size_t>(CheckOutcome::kCount); ++i) {
        out->Sample("pop3guard_messages_checked_total",
                    {{"route", route},
                     {"kind", KindLabel(static_cast<CheckKind>(kind))},
                     {"verdict", OutcomeLabel(static_cast<CheckOutcome>(i))}},
                    Get(counts->checks[kind][i]));
      }
    }
  }
  out->Family("pop3guard_messages_infected_total", "counter",
              "Infected messages per route, by what was done (action): replace (a notice "
              "instead), tag (delivered with X-Pop3guard-Virus), log (delivered unchanged).");
  for (const auto& [route, counts] : checks) {
    for (const checker::CheckAction action :
         {checker::CheckAction::kReplace, checker::CheckAction::kTag, checker::CheckAction::kLog}) {
      out->Sample("pop3guard_messages_infected_total",
                  {{"route", route}, {"action", checker::CheckActionName(action)}},
                  Get(counts->infectedByAction[static_cast<size_t>(action)]));
    }
  }
  out->Family("pop3guard_messages_spam_total", "counter",
              "Messages spamd or rspamd tagged as spam, per route.");
  for (const auto& [route, counts] : checks) {
    out->Sample("pop3guard_messages_spam_total", {{"route", route}}, Get(counts->spam));
  }
  out->Family(
      "pop3guard_scanner_errors_total", "counter",
      "Checks the virus scanner or rspamd failed on, and spam taggings spamd failed on, per "
      "route.");
  for (const auto& [route, counts] : checks) {
    out->Sample("pop3guard_scanner_errors_total", {{"route", route}, {"scanner", "virus"}},
                Get(counts->virusScannerErrors));
    out->Sample("pop3guard_scanner_errors_total", {{"route", route}, {"scanner", "spamd"}},
                Get(counts->spamdErrors));
    out->Sample("pop3guard_scanner_errors_total", {{"route", route}, {"scanner", "rspamd"}},
                Get(counts->rspamdErrors));
  }
  out->Family("pop3guard_check_duration_seconds", "histogram",
              "How long each check took (scan, quarantine, notice and spam tagging), per route.");
  for (const auto& [route, counts] : checks) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += Get(counts->durationBuckets[i]);
      out->Sample("pop3guard_check_duration_seconds_bucket",
                  {{"route", route}, {"le", BucketBound(kDurationBuckets[i])}}, cumulative);
    }
    cumulative += Get(counts->durationBuckets[kDurationBuckets.size()]);
    out->Sample("pop3guard_check_duration_seconds_bucket", {{"route", route}, {"le", "+Inf"}},
                cumulative);
    out->Sample("pop3guard_check_duration_seconds_sum", {{"route", route}},
                static_cast<double>(Get(counts->durationMicros)) / 1e6);
    out->Sample("pop3guard_check_duration_seconds_count", {{"route", route}}, cumulative);
  }
}

}  // namespace app
