/*
 * Builds a metrics page by appending to one string. Family writes the two comment lines of a
 * metric, and the Sample calls that follow turn their values into text and pass them to Line,
 * which writes the labels. Nothing checks the order, so the caller must start each family before
 * its samples.
 */
#include "app/prometheus_text.h"

#include <cmath>
#include <cstdio>

namespace app {

std::string PrometheusText::EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, unlike in EscapeLabelValue, because help text is not quoted.
std::string PrometheusText::EscapeHelp(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void PrometheusText::Family(const std::string& name, const std::string& type,
                            const std::string& help) {
  text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  text_ += "# TYPE " + name + " " + type + "\n";
}

// Whole numbers have their own overload so that every digit is kept; a double is exact only up to
// 2^53.
void PrometheusText::Sample(const std::string& name, const Labels& labels, uint64_t value) {
  Line(name, labels, std::to_string(value));
}

void PrometheusText::Sample(const std::string& name, const Labels& labels, double value) {
  // The format spells these NaN, +Inf and -Inf, whereas printf would write nan and inf.
  if (std::isnan(value)) {
    Line(name, labels, "NaN");
    return;
  }
  if (std::isinf(value)) {
    Line(name, labels, value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  Line(name, labels, text);
}

// Name x_bucket, label le with value 1 and value 3 give: x_bucket{le="1"} 3. Without labels the
// braces are left out. Label values alone are escaped; names go in as given.
void PrometheusText::Line(const std::string& name, const Labels& labels, const std::string& value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i != 0) {
        text_ += ',';
      }
      text_ += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
    }
    text_ += '}';
  }
  text_ += ' ' + value + '\n';
}

}  // namespace app
