// The CAPA filter behind the product's dialogue model, on dialogues the
// target builds from its input: batches of pipelined commands (CAPA in
// either case and with an argument, LIST, RETR, STAT, NOOP), their answers
// ("-ERR" or "+OK" with listings, messages and status lines whose lines the
// input writes), the server's bytes cut into pieces of the sizes the input
// seeds. What reaches the client must be the server's bytes less exactly
// the listing lines of the CAPA answers whose capability (the line's first
// word, any case) is STLS or PIPELINING, with their line ends, and nothing
// else: the target's own reading knows where each answer's lines are,
// because it wrote them. The filter never calls such bytes unplaceable.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "net/capability_filter.h"
#include "protocol/pop3_dialogue.h"

namespace {

// Words a listing line may begin with, besides the input's own bytes.
constexpr std::array<std::string_view, 10> kWords = {
    "STLS",        "stls", "PIPELINING", "Pipelining", "STLSX",
    "PIPELININGS", "TOP",  "USER",       "SASL PLAIN", "STL"};

bool Removed(std::string_view line) {
  const size_t end = line.find_first_of(" \t\r\n");
  std::string word(line.substr(0, end));
  for (char& c : word) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return word == "STLS" || word == "PIPELINING";
}

// A line the input writes: a word, perhaps more, no CR or LF; dot-stuffed.
std::string LineText(fuzz::FuzzInput* in) {
  const uint8_t choice = in->Byte();
  std::string text;
  if (choice < 160) {
    text = kWords[choice % kWords.size()];
    if ((choice & 0x10) != 0) {
      text += choice & 0x20 ? "\t" : " ";
    }
  }
  if ((choice & 0x40) != 0 || choice >= 160) {
    const std::string_view bytes = in->Bytes(in->Byte() % 24);
    for (const char c : bytes) {
      if (c != '\r' && c != '\n') {
        text.push_back(c);
      }
    }
  }
  if (!text.empty() && text[0] == '.') {
    text.insert(0, ".");
  }
  return text;
}

struct Batch {
  std::string commands;
  std::string answers;   // as the server sends them
  std::string expected;  // as the client must see them
};

// A multi-line body: lines, the last ended by CR LF, then the dot line.
void Body(fuzz::FuzzInput* in, bool capabilities, Batch* batch) {
  const size_t lines = in->Byte() % 9;
  for (size_t i = 0; i < lines; ++i) {
    const uint8_t end = in->Byte();
    const std::string line = LineText(in) + ((end & 1) != 0 && i + 1 < lines ? "\n" : "\r\n");
    batch->answers += line;
    if (!capabilities || !Removed(line)) {
      batch->expected += line;
    }
  }
  batch->answers += ".\r\n";
  batch->expected += ".\r\n";
}

void Answer(Batch* batch, std::string_view line) {
  batch->answers += line;
  batch->expected += line;
}

void Command(fuzz::FuzzInput* in, Batch* batch) {
  const uint8_t kind = in->Byte();
  const bool ok = (kind & 0x80) == 0;
  const std::string status = ok ? "+OK " + LineText(in) + "\r\n" : "-ERR " + LineText(in) + "\r\n";
  switch (kind % 7) {
    case 0:
      batch->commands += "CAPA\r\n";
      break;
    case 1:
      batch->commands += "capa\n";
      break;
    case 2:
      batch->commands += "Capa x\r\n";
      break;
    case 3:
      batch->commands += "LIST\r\n";
      break;
    case 4:
      batch->commands += "RETR 1\r\n";
      break;
    case 5:
      batch->commands += "STAT\r\n";
      break;
    default:
      batch->commands += "NOOP\r\n";
      break;
  }
  Answer(batch, status);
  if (ok && kind % 7 < 5) {
    Body(in, kind % 7 < 3, batch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint32_t seed = in.Byte();
  pop3::Pop3Dialogue dialogue;
  net::CapabilityFilter filter(&dialogue);

  Batch batch;
  Answer(&batch, "+OK ready\r\n");
  std::string delivered;
  std::string expected;
  bool first = true;
  while (first || !in.Empty()) {
    if (!first) {
      batch = Batch();
      const size_t commands = 1 + in.Byte() % 4;
      for (size_t i = 0; i < commands; ++i) {
        Command(&in, &batch);
      }
      FUZZ_CHECK(dialogue.ClientSent(reinterpret_cast<const uint8_t*>(batch.commands.data()),
                                     static_cast<uint32_t>(batch.commands.size())),
                 "the dialogue refuses the commands");
    }
    first = false;
    expected += batch.expected;
    for (size_t used = 0; used < batch.answers.size();) {
      size_t take = batch.answers.size() - used;
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        take = std::min<size_t>(take, 1 + ((seed >> 16) % 24));
      }
      std::string out;
      const auto* bytes = reinterpret_cast<const uint8_t*>(batch.answers.data() + used);
      switch (filter.Filter(bytes, take, &out)) {
        case net::CapabilityFilter::Result::kUnchanged:
          FUZZ_CHECK(out.empty(), "unchanged bytes with an output");
          delivered.append(batch.answers, used, take);
          break;
        case net::CapabilityFilter::Result::kFiltered:
          delivered += out;
          break;
        case net::CapabilityFilter::Result::kUnplaced:
          FUZZ_CHECK(false, "the server's answers at %zu cannot be placed", used);
      }
      used += take;
    }
    FUZZ_CHECK(delivered == expected, "delivered %zu bytes, the reading %zu", delivered.size(),
               expected.size());
  }
  FUZZ_CHECK(dialogue.Next() == pop3::Pop3Dialogue::Expect::kNothing, "answers are still due");
  return 0;
}
