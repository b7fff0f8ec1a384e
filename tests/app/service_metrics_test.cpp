// The metrics: what each check counts as, the text format with its
// escaping, per-route counters kept across reloads, the histogram.
#include "app/service_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/prometheus_text.h"

namespace app_test {
namespace {

using Outcome = app::ServiceMetrics::CheckOutcome;
using checker::CheckDecision;
using checker::CheckVerdict;

// Builds a decision from the fields that these cases vary. The tag defaults to kNotAsked, a
// message for which no spam check was requested.
CheckDecision Decision(CheckVerdict verdict, bool replaced, bool deferred,
                       CheckDecision::SpamTag tag = CheckDecision::SpamTag::kNotAsked) {
  CheckDecision d;
  d.verdict = verdict;
  d.replaced = replaced;
  d.deferred = deferred;
  d.spamTag = tag;
  return d;
}

TEST(ServiceMetricsTest, EachCheckCountsAsOneOutcome) {
  const struct {
    CheckDecision decision;
    Outcome outcome;
  } cases[] = {
      {Decision(CheckVerdict::kClean, false, false), Outcome::kClean},
      {Decision(CheckVerdict::kClean, false, false, CheckDecision::SpamTag::kNotTagged),
       Outcome::kClean},
      {Decision(CheckVerdict::kClean, false, false, CheckDecision::SpamTag::kTagged),
       Outcome::kTagged},
      {Decision(CheckVerdict::kInfected, true, false), Outcome::kInfected},
      // A quarantine that failed: not replaced but deferred.
      {Decision(CheckVerdict::kInfected, false, true), Outcome::kDeferred},
      {Decision(CheckVerdict::kError, false, true), Outcome::kDeferred},       // defer
      {Decision(CheckVerdict::kError, true, false), Outcome::kScannerError},   // reject
      {Decision(CheckVerdict::kError, false, false), Outcome::kScannerError},  // pass
      // A tagged message whose rewrite failed.
      {Decision(CheckVerdict::kClean, false, true, CheckDecision::SpamTag::kNotTagged),
       Outcome::kDeferred},
  };
  app::ServiceMetrics metrics;
  uint64_t counted[static_cast<size_t>(Outcome::kCount)] = {};
  for (const auto& c : cases) {
    EXPECT_EQ(app::ServiceMetrics::OutcomeOf(c.decision), c.outcome);
    metrics.RecordDecision(c.decision);
    ++counted[static_cast<size_t>(c.outcome)];
  }
  for (size_t i = 0; i < static_cast<size_t>(Outcome::kCount); ++i) {
    EXPECT_EQ(metrics.Checks(static_cast<Outcome>(i)), counted[i]) << i;
  }
  const std::string text = metrics.Render();
  EXPECT_NE(text.find("pop3guard_messages_checked_total{route=\"\",kind=\"message\",verdict="
                      "\"deferred\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pop3guard_scanner_errors_total{route=\"\",scanner=\"virus\"} 3\n"),
            std::string::npos);
}

// A listing held with the messages is counted apart from them, and every
// check on the route its answer came through.
TEST(ServiceMetricsTest, ChecksCountByRouteAndKind) {
  using Answered = host::AnsweredCommand;
  using Kind = app::ServiceMetrics::CheckKind;
  const struct {
    Answered answered;
    Kind kind;
  } cases[] = {
      {Answered::kRetr, Kind::kMessage},    {Answered::kTop, Kind::kMessage},
      {Answered::kUnknown, Kind::kMessage},  // a request that does not say
      {Answered::kList, Kind::kListing},    {Answered::kUidl, Kind::kListing},
      {Answered::kCapa, Kind::kListing},    {Answered::kOther, Kind::kListing},
  };
  app::ServiceMetrics metrics;
  metrics.SetConfiguredRoutes({"a", "b"});
  for (const auto& c : cases) {
    CheckDecision d;
    d.origin.answered = c.answered;
    d.origin.route = "a";
    EXPECT_EQ(app::ServiceMetrics::KindOf(d), c.kind) << static_cast<int>(c.answered);
    metrics.RecordDecision(d);
  }
  CheckDecision spam;
  spam.origin.route = "b";
  spam.origin.answered = Answered::kRetr;
  spam.spamTag = CheckDecision::SpamTag::kTagged;
  spam.spam = true;
  spam.spamdFailed = false;
  metrics.RecordDecision(spam);
  EXPECT_EQ(metrics.Checks("a", Kind::kMessage, Outcome::kClean), 3u);
  EXPECT_EQ(metrics.Checks("a", Kind::kListing, Outcome::kClean), 4u);
  EXPECT_EQ(metrics.Checks("b", Kind::kMessage, Outcome::kTagged), 1u);
  metrics.SetSessionLimit(250);
  const std::string text = metrics.Render();
  for (const char* line : {
           "pop3guard_messages_checked_total{route=\"a\",kind=\"message\",verdict=\"clean\"} 3\n",
           "pop3guard_messages_checked_total{route=\"a\",kind=\"listing\",verdict=\"clean\"} 4\n",
           "pop3guard_messages_checked_total{route=\"b\",kind=\"message\",verdict=\"tagged\"} 1\n",
           "pop3guard_messages_checked_total{route=\"b\",kind=\"listing\",verdict=\"deferred\"} "
           "0\n",
           "pop3guard_messages_spam_total{route=\"a\"} 0\n",
           "pop3guard_messages_spam_total{route=\"b\"} 1\n",
           "pop3guard_check_duration_seconds_count{route=\"a\"} 7\n",
           "pop3guard_check_duration_seconds_count{route=\"b\"} 1\n",
           "pop3guard_scanner_errors_total{route=\"b\",scanner=\"spamd\"} 0\n",
           "pop3guard_sessions_max 250\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ServiceMetricsTest, RspamdFailuresCountAsRspamdsNotTheVirusScanners) {
  app::ServiceMetrics metrics;
  CheckDecision failed = Decision(CheckVerdict::kError, false, true);
  failed.rspamdFailed = true;
  metrics.RecordDecision(failed);
  // rspamd failed, but the virus scanner found something after it.
  CheckDecision found = Decision(CheckVerdict::kInfected, true, false);
  found.rspamdFailed = true;
  metrics.RecordDecision(found);
  CheckDecision spam =
      Decision(CheckVerdict::kClean, false, false, CheckDecision::SpamTag::kTagged);
  spam.spam = true;
  metrics.RecordDecision(spam);
  const std::string text = metrics.Render();
  EXPECT_NE(text.find("pop3guard_scanner_errors_total{route=\"\",scanner=\"rspamd\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pop3guard_scanner_errors_total{route=\"\",scanner=\"virus\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("pop3guard_messages_spam_total{route=\"\"} 1\n"), std::string::npos);
}

TEST(ServiceMetricsTest, LabelValuesAndHelpAreEscaped) {
  // The C++ literals add a layer of escaping of their own. The second input is a"b\c, a line break
  // and d; the output has a backslash before the quote, a doubled backslash, and the two
  // characters \n for the break. Help text leaves quotes as they are, since it is not quoted in
  // the format.
  EXPECT_EQ(app::PrometheusText::EscapeLabelValue("plain"), "plain");
  EXPECT_EQ(app::PrometheusText::EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(app::PrometheusText::EscapeHelp("a\\b\nc \"d\""), "a\\\\b\\nc \"d\"");
  app::ServiceMetrics metrics;
  // A configured route is rendered with zeros before any session, which gives the name a line to
  // appear in.
  metrics.SetConfiguredRoutes({"work \"mail\" \\ 2"});
  const std::string text = metrics.Render();
  EXPECT_NE(text.find("pop3guard_sessions_open{route=\"work \\\"mail\\\" \\\\ 2\"} 0\n"),
            std::string::npos)
      << text;
}

TEST(ServiceMetricsTest, RoutesKeepTheirCountsAcrossReloads) {
  app::ServiceMetrics metrics;
  metrics.SetConfiguredRoutes({"a", "b"});
  const std::shared_ptr<net::ProxyCounters> a = metrics.Route("a");
  a->sessionsOpened += 3;
  a->bytesToClient += 1000;
  a->CountTlsFailure(net::ProxyCounters::TlsSide::kUpstream,
                     net::ProxyCounters::TlsFailure::kCertificate);
  metrics.SetConfiguredRoutes({"b"});  // a removed by a reload
  // Compares pointers: the removed route must still yield the same counter object, not a new one
  // with equal numbers. Whoever holds it across a reload keeps adding to the counts that Render
  // shows.
  EXPECT_EQ(metrics.Route("a"), a);
  const std::string text = metrics.Render();
  // The route gauge falls to 1, while the removed route's counters stay in the text; counters that
  // vanished or restarted would look like resets to a reader. Route "b" was never used and still
  // has its lines, with 0.
  for (const char* line :
       {"pop3guard_routes 1\n", "pop3guard_sessions_total{route=\"a\"} 3\n",
        "pop3guard_sessions_total{route=\"b\"} 0\n",
        "pop3guard_bytes_total{route=\"a\",direction=\"to_client\"} 1000\n",
        "pop3guard_tls_failures_total{route=\"a\",side=\"upstream\",reason=\"certificate\"} 1\n",
        "pop3guard_tls_failures_total{route=\"b\",side=\"client\",reason=\"handshake\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ServiceMetricsTest, DurationsFallIntoTheirBuckets) {
  app::ServiceMetrics metrics;
  for (const int64_t micros : {0, 1000, 1001, 50000, 2'000'000, 61'000'000}) {
    CheckDecision d;
    d.duration = std::chrono::microseconds(micros);
    metrics.RecordDecision(d);
  }
  const std::string text = metrics.Render();
  // Cumulative: le="0.001" holds 0 and 1 ms; 1.001 ms lands in 0.005.
  for (const char* line : {"pop3guard_check_duration_seconds_bucket{route=\"\",le=\"0.001\"} 2\n",
                           "pop3guard_check_duration_seconds_bucket{route=\"\",le=\"0.005\"} 3\n",
                           "pop3guard_check_duration_seconds_bucket{route=\"\",le=\"0.05\"} 4\n",
                           "pop3guard_check_duration_seconds_bucket{route=\"\",le=\"2.5\"} 5\n",
                           "pop3guard_check_duration_seconds_bucket{route=\"\",le=\"60\"} 5\n",
                           "pop3guard_check_duration_seconds_bucket{route=\"\",le=\"+Inf\"} 6\n",
                           "pop3guard_check_duration_seconds_sum{route=\"\"} 63.052001\n",
                           "pop3guard_check_duration_seconds_count{route=\"\"} 6\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ServiceMetricsTest, ChecksRunningAndWaitingAreGauges) {
  app::ServiceMetrics metrics;
  EXPECT_EQ(metrics.Render().find("pop3guard_checks{"), std::string::npos);
  auto gate = std::make_shared<checker::CheckGate>(1);
  metrics.WatchChecks(gate);
  ASSERT_EQ(gate->Enter(), checker::CheckGate::Entry::kEntered);
  std::thread waiter([&gate] {
    if (gate->Enter() == checker::CheckGate::Entry::kEntered) gate->Leave();
  });
  ASSERT_TRUE(gate->WaitForWaiting(1, std::chrono::seconds(60)));
  std::string text = metrics.Render();
  for (const char* line :
       {"# TYPE pop3guard_checks gauge\n", "pop3guard_checks{state=\"running\"} 1\n",
        "pop3guard_checks{state=\"waiting\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  gate->Leave();
  waiter.join();
  text = metrics.Render();
  EXPECT_NE(text.find("pop3guard_checks{state=\"running\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pop3guard_checks{state=\"waiting\"} 0\n"), std::string::npos) << text;
}

// Every line is a HELP, a TYPE or a sample of the family last typed; every
// family is typed once.
TEST(ServiceMetricsTest, TheTextIsWellFormed) {
  app::ServiceMetrics metrics;
  // The blank in "b c" checks that a label value may hold characters that a metric name may not.
  metrics.SetConfiguredRoutes({"a", "b c"});
  metrics.RecordReload(false);
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // Name, optional labels in braces, one blank, value. Inside a label value a bare quote,
  // backslash or line break is refused; a backslash must be followed by another backslash, a quote
  // or n. The value's class admits the characters of numbers and of +Inf.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? [0-9.+Inf-]+)");
  std::istringstream lines(metrics.Render());
  std::string line;
  std::string family;
  std::vector<std::string> families;
  std::smatch match;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    if (std::regex_match(line, match, help)) {
      continue;
    }
    if (std::regex_match(line, match, type)) {
      family = match[1];
      // Counted before the push below, or the family would find itself and each count would be at
      // least 1.
      EXPECT_EQ(std::count(families.begin(), families.end(), family), 0);
      families.push_back(family);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, sample));
    // A prefix test and not equality, because a histogram's samples extend the family name with
    // _bucket, _sum and _count.
    EXPECT_EQ(std::string(match[1]).rfind(family, 0), 0u);
  }
  // Keeps the test from passing on empty or nearly empty text. It is a lower bound, so new
  // families need no change here.
  EXPECT_GE(families.size(), 14u);
}

}  // namespace
}  // namespace app_test
