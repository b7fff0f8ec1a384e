/*
 * Predicts the detection verdict for each chunk from keywords seen so far. Detect gathers the
 * start of each side's current run and the head of each client line, turns keywords into bits of
 * flags_, and confirms the connection once the bits cover one of the masks. The bits accumulate
 * across chunks, so chunks must be passed in the order the analyzer sees them.
 */
#include "fuzz/detection_model.h"

#include <algorithm>
#include <array>

namespace fuzz {

namespace {

constexpr size_t kRunLimit = 16;
constexpr size_t kLineHead = 4;
constexpr uint32_t kRetrBit = 0x0010;

struct Keyword {
  std::string_view text;
  uint32_t bit;
};

constexpr std::array<Keyword, 14> kClientKeywords = {{
    {"USER", 0x0001},
    {"PASS", 0x8000},
    {"QUIT", 0x0002},
    {"STAT", 0x0004},
    {"LIST", 0x0008},
    {"RETR", 0x0010},
    {"DELE", 0x0020},
    {"NOOP", 0x0040},
    {"RSET", 0x0080},
    {"APOP", 0x0100},
    {"TOP", 0x0200},
    {"UIDL", 0x0400},
    {"CAPA", 0x0800},
    {"AUTH", 0x1000},
}};
constexpr std::array<Keyword, 2> kServerKeywords = {{{"+OK", 0x2000}, {"-ERR", 0x4000}}};

// Every mask contains the +OK bit, so client commands alone never confirm. 0x2100, for example, is
// APOP (0x0100) with +OK (0x2000).
constexpr std::array<uint32_t, 10> kConfirmationMasks = {0xA001, 0x2100, 0x3000, 0xA401, 0x2500,
                                                         0x3400, 0x2110, 0x3010, 0x2400, 0xA011};

void AppendUpper(std::string& run, std::string_view chunk) {
  // Runs grow only here and stop at the limit, so the subtraction cannot wrap.
  const size_t take = std::min(chunk.size(), kRunLimit - run.size());
  for (size_t i = 0; i < take; ++i) {
    const char c = chunk[i];
    run += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

}  // namespace

bool DetectionModel::IsHttp(int32_t side, std::string_view chunk) {
  static constexpr std::array<std::string_view, 8> kMethods = {
      "GET ", "POST ", "CONNECT ", "HEAD ", "PUT ", "DELETE ", "TRACE ", "OPTIONS "};
  const std::string_view head = chunk.substr(0, kRunLimit);
  if (side == 1) {
    return std::any_of(kMethods.begin(), kMethods.end(),
                       [&](std::string_view method) { return head.starts_with(method); });
  }
  return side == 2 && head.starts_with("HTTP/1.");
}

bool DetectionModel::Confirmed(uint32_t flags) {
  return std::any_of(kConfirmationMasks.begin(), kConfirmationMasks.end(),
                     [&](uint32_t mask) { return (flags & mask) == mask; });
}

uint32_t DetectionModel::Match(const std::string& run, bool client) {
  const auto check = [&](const auto& column) -> uint32_t {
    for (const Keyword& keyword : column) {
      if (std::string_view(run).starts_with(keyword.text)) {
        return keyword.bit;
      }
    }
    return 0;
  };
  return client ? check(kClientKeywords) : check(kServerKeywords);
}

void DetectionModel::ScanLines(std::string_view chunk) {
  for (const char c : chunk) {
    if (c == '\n') {
      if (!lineMatched_) {
        // Catches lines shorter than four characters, such as "TOP" directly before the LF.
        flags_ |= Match(lineHead_, true);
      }
      lineHead_.clear();
      lineMatched_ = false;
      continue;
    }
    if (lineMatched_) {
      continue;
    }
    lineHead_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lineHead_.size() == kLineHead) {
      flags_ |= Match(lineHead_, true);
      // Set even when no keyword matched, so the rest of the line is skipped. The head survives
      // between chunks: "US" and then "ER" still gives USER.
      lineMatched_ = true;
    }
  }
}

DetectionModel::Answer DetectionModel::Detect(int32_t side, std::string_view chunk) {
  if (chunk.empty() || IsHttp(side, chunk)) {
    return {2, false};
  }
  if (side == 1) {
    // A run lasts until the other side speaks, so "RE" and "TR 1" in successive client chunks
    // match RETR.
    serverRun_.clear();
    AppendUpper(clientRun_, chunk);
    const uint32_t bit = Match(clientRun_, true);
    flags_ |= bit;
    ScanLines(chunk);
    if (Confirmed(flags_)) {
      verdict_ = 1;
    }
    // The bit comes from the run's start, so a RETR behind a NOOP in the same run does not count.
    // Clearing the run keeps the next client chunk from matching this RETR again.
    if (verdict_ == 1 && bit == kRetrBit) {
      verdict_ = 3;
      clientRun_.clear();
      return {verdict_, true};
    }
    return {verdict_, false};
  }
  if (side == 2) {
    AppendUpper(serverRun_, chunk);
    flags_ |= Match(serverRun_, false);
    if (Confirmed(flags_)) {
      verdict_ = 1;
    }
    clientRun_.clear();
  }
  return {verdict_, false};
}

}  // namespace fuzz
