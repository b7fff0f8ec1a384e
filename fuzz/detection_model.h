// A plain model of POP3 detection, written for clarity: the flag bits of the
// keywords seen at the start of each run of data in one direction and at
// the start of every client line, the confirmation rule and the verdict.
// The fuzz target compares the analyzer's verdicts with it chunk by chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class DetectionModel {
 public:
  struct Answer {
    int32_t verdict = 0;
    // The chunk began a client run with RETR on a confirmed connection (the
    // analyzer is told; it drops nothing).
    bool reset = false;
  };

  Answer Detect(int32_t side, std::string_view chunk);

  uint32_t FlagWord() const { return flags_; }

 private:
  static bool IsHttp(int32_t side, std::string_view chunk);
  static bool Confirmed(uint32_t flags);
  // The flag bit of the first keyword of the column that starts `run`.
  static uint32_t Match(const std::string& run, bool client);
  // Adds the bits of the keywords at the start of the client lines in
  // `chunk`.
  void ScanLines(std::string_view chunk);

  uint32_t flags_ = 0;
  int32_t verdict_ = 2;
  // The first bytes (at most 16, upper-cased) of the current run of each
  // direction.
  std::string clientRun_;
  std::string serverRun_;
  // The first bytes (at most 4, upper-cased) of the current client line;
  // matched once it has 4 bytes or the line ends.
  std::string lineHead_;
  bool lineMatched_ = false;
};

}  // namespace fuzz
