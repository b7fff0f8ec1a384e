// The session every sweep point plays: greeting, USER/PASS login, LIST,
// UIDL, RETR of three messages (one with dot lines, one holding the
// antivirus test string, one large enough for its temporary IO to spill to
// a file), QUIT. The script also says what the client must see of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pop3_script.h"
#include "tests/content/transform_model.h"

namespace fault_sweep {

using monitor_test::Step;

// One piece of what the server sends, as the client must receive it: a
// status line exactly as sent, or a multi-line body, which the client
// receives as the wire form of whatever the checker left of it.
struct Segment {
  bool body = false;
  std::string bytes;  // status line: the line; body: the plain form sent for checking
};

struct SweepScript {
  std::vector<Step> steps;
  std::vector<Segment> toClient;  // in order
  std::string clientCommands;     // everything the client sends, in order
};

// The host's temporary IO spills to a file beyond this size. It is lower
// than the host's default so that the large message, which spills, keeps
// the number of calls (and of sweep points) moderate.
inline constexpr uint64_t kSpillThreshold = 256 * 1024;
// Size of the large message, and of the chunks its answer is read in.
inline constexpr size_t kLargeMessageBytes = 320 * 1024;
inline constexpr size_t kServerChunkBytes = 64 * 1024;

// The plain form the plug-in hands to the checker: dots unstuffed and the
// line break that ends the last line dropped (the terminator gives it back).
inline std::string PlainForm(const std::string& message) {
  if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
    return message.substr(0, message.size() - 2);
  }
  return message;
}

// kLargeMessageBytes of header and text lines, with a few dot lines among
// them.
inline std::string LargeMessage() {
  std::string message =
      "From: carol@example.org\r\n"
      "To: bob@example.org\r\n"
      "Subject: the yearly report\r\n"
      "Message-ID: <report@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n";
  const std::string line(998, 'r');
  for (size_t n = 0; message.size() < kLargeMessageBytes; ++n) {
    message += n % 97 == 0 ? "." + line.substr(1) : line;
    message += "\r\n";
  }
  return message;
}

inline SweepScript BuildSweepScript() {
  SweepScript script;
  auto client = [&](const std::string& bytes) {
    script.steps.push_back({monitor_test::C, bytes});
    script.clientCommands += bytes;
  };
  auto status = [&](const std::string& line) {
    script.steps.push_back({monitor_test::S, line});
    script.toClient.push_back({false, line});
  };
  // A multi-line answer: its status line and body, cut into chunks the way
  // a socket would deliver them.
  auto answer = [&](const std::string& line, const std::string& message) {
    const std::string all = line + contenttest::ModelMessageWire(message);
    for (size_t at = 0; at < all.size(); at += kServerChunkBytes) {
      script.steps.push_back({monitor_test::S, all.substr(at, kServerChunkBytes)});
    }
    script.toClient.push_back({false, line});
    script.toClient.push_back({true, PlainForm(message)});
  };

  const std::string messages[] = {monitor_test::DottedMessage(), monitor_test::InfectedMessage(),
                                  LargeMessage()};
  status("+OK POP3 server ready <1896.697170952@example.org>\r\n");
  client("USER bob\r\n");
  status("+OK bob is known\r\n");
  client("PASS secret\r\n");
  status("+OK maildrop has 3 messages\r\n");
  std::string listing;
  std::string uids;
  for (size_t i = 0; i < 3; ++i) {
    listing += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
    uids += std::to_string(i + 1) + " uid-" + std::to_string(1000 + i) + "\r\n";
  }
  client("LIST\r\n");
  answer("+OK 3 messages\r\n", listing);
  client("UIDL\r\n");
  answer("+OK\r\n", uids);
  for (size_t i = 0; i < 3; ++i) {
    client("RETR " + std::to_string(i + 1) + "\r\n");
    answer("+OK " + std::to_string(messages[i].size()) + " octets\r\n", messages[i]);
  }
  client("QUIT\r\n");
  status("+OK bye\r\n");
  return script;
}

}  // namespace fault_sweep
