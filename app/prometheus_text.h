// Writes the Prometheus text exposition format (version 0.0.4): for each
// metric family a # HELP and a # TYPE line, then its samples, one per line,
// label values escaped (backslash, double quote, line feed).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace app {

class PrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // Starts a family. `type` is "counter", "gauge" or "histogram"; `help`
  // one line of text.
  void Family(const std::string& name, const std::string& type, const std::string& help);
  // One sample of the current family (`name` may carry a suffix such as
  // "_bucket", "_sum" or "_count").
  void Sample(const std::string& name, const Labels& labels, uint64_t value);
  void Sample(const std::string& name, const Labels& labels, double value);

  const std::string& Text() const { return text_; }

  // `value` as a label value between double quotes.
  static std::string EscapeLabelValue(const std::string& value);
  // `text` as HELP text (backslash and line feed escaped).
  static std::string EscapeHelp(const std::string& text);

 private:
  void Line(const std::string& name, const Labels& labels, const std::string& value);

  std::string text_;
};

}  // namespace app
