// POP3 scripts for the session tests: sample messages and whole dialogues.
#pragma once

#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "plugin_harness.h"
#include "tests/content/transform_model.h"

namespace monitor_test {

using Step = ScriptedSession::Step;

inline constexpr int32_t C = SIDE_CLIENT;
inline constexpr int32_t S = SIDE_SERVER;

// A message in plain form with lines that begin with dots.
inline std::string DottedMessage() {
  // The line holding a single dot is the hardest one: sent as it stands, it would look like the
  // end of the reply. In POP3 wire form each line that begins with a dot gets one more, so "..two
  // dots" travels as "...two dots".
  return "From: alice@example.org\r\n"
         "To: bob@example.org\r\n"
         "Subject: dots\r\n"
         "Message-ID: <dots@example.org>\r\n"
         "\r\n"
         "first line\r\n"
         ".a line that begins with a dot\r\n"
         "..two dots\r\n"
         ".\r\n"
         "last line\r\n";
}

inline std::string InfectedMessage() {
  return "From: mallory@example.org\r\n"
         "To: bob@example.org\r\n"
         "Subject: test file\r\n"
         "Message-ID: <eicar@example.org>\r\n"
         "\r\n" +
         checker::AntivirusTestString() + "\r\n";
}

// How the server's answer to RETR is cut into chunks.
enum class Cut { kWhole, kStatusApart, kLines, kBytes, kAroundTerminator };

inline std::vector<std::string> CutReply(const std::string& status, const std::string& wire,
                                         Cut cut) {
  // Whatever the cut, the pieces joined together must equal this string, since tests compare the
  // client's bytes with the sum of the chunks.
  const std::string all = status + wire;
  std::vector<std::string> pieces;
  switch (cut) {
    case Cut::kWhole:
      pieces.push_back(all);
      break;
    case Cut::kStatusApart:
      pieces = {status, wire};
      break;
    case Cut::kLines:
      // Each piece runs through its newline, so "+OK\r\n.\r\n" gives "+OK\r\n" and ".\r\n". The
      // text must end in a newline: otherwise find returns npos, end + 1 wraps to 0 and the loop
      // starts over.
      for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        pieces.push_back(all.substr(at, end - at + 1));
        at = end + 1;
      }
      break;
    case Cut::kBytes:
      for (char c : all) {
        pieces.emplace_back(1, c);
      }
      break;
    // The reply must end in the three-byte terminator line, and be at least that long for the
    // subtractions to hold.
    case Cut::kAroundTerminator:
      // "...\r\n" | "." | "\r" | "\n"
      pieces = {all.substr(0, all.size() - 3), all.substr(all.size() - 3, 1),
                all.substr(all.size() - 2, 1), all.substr(all.size() - 1)};
      break;
  }
  return pieces;
}

// greeting, USER, PASS, STAT, LIST, RETR 1, QUIT.
inline std::vector<Step> Dialogue(const std::string& message, Cut cut) {
  // This is the size of the plain message; the dots and end marker added for the wire are not
  // counted. STAT, LIST and RETR all announce the same number.
  const std::string size = std::to_string(message.size());
  std::vector<Step> steps = {
      {S, "+OK POP3 server ready\r\n"},
      {C, "USER bob\r\n"},
      {S, "+OK\r\n"},
      {C, "PASS secret\r\n"},
      {S, "+OK maildrop has 1 message\r\n"},
      {C, "STAT\r\n"},
      {S, "+OK 1 " + size + "\r\n"},
      {C, "LIST\r\n"},
      {S, "+OK 1 messages\r\n1 " + size + "\r\n.\r\n"},
      {C, "RETR 1\r\n"},
  };
  // Only the RETR answer is cut up; every other reply stays one chunk, so a difference between
  // cuts comes from the message transfer.
  for (std::string& piece :
       CutReply("+OK " + size + " octets\r\n", contenttest::ModelMessageWire(message), cut)) {
    steps.push_back({S, std::move(piece)});
  }
  steps.push_back({C, "QUIT\r\n"});
  steps.push_back({S, "+OK bye\r\n"});
  return steps;
}

}  // namespace monitor_test
