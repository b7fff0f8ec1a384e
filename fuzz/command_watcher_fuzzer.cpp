// The client command watcher, fed the client's bytes in pieces of the
// sizes the first input byte seeds (varying, 1 to 32 bytes; 0: all at
// once), each piece fed again from where the watcher stopped taking, as
// the front end does after it has decided on a held line. Then:
//   - the forwarded bytes and the held lines, in order, give back the
//     input exactly, up to a line called too long;
//   - a line is held as STLS exactly when the target's own reading says
//     its command word is STLS: the line without its CRs and LF, up to its
//     first blank, in any case. A line with a CR that does not end it is
//     not judged (the dialogue refuses it, which ends the session);
//   - a line is called too long only when its word is STLS and it runs
//     past ClientCommandWatcher::kMaxStlsLine bytes without its LF.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "net/client_command_watcher.h"

namespace {

using net::ClientCommandWatcher;

// The target's reading of the command word of `line` (its bytes so far).
bool WordIsStls(std::string_view line) {
  std::string word;
  for (const char c : line) {
    if (c == '\r' || c == '\n') {
      continue;
    }
    if (c == ' ' || c == '\t') {
      break;
    }
    word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    if (word.size() > 4) {
      return false;
    }
  }
  return word == "STLS";
}

// A CR anywhere but right before the LF that ends the line.
bool InnerCr(std::string_view line) {
  const size_t end =
      line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" ? line.size() - 2 : line.size();
  return line.substr(0, end).find('\r') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint32_t seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  ClientCommandWatcher watcher;
  std::string given;  // forwarded and held, in order
  std::vector<std::string> held;
  std::vector<size_t> heldAt;  // where each held line begins in `given`
  bool tooLong = false;
  size_t used = 0;
  while (used < input.size() && !tooLong) {
    size_t take = input.size() - used;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      take = std::min<size_t>(take, 1 + ((seed >> 16) % 32));
    }
    std::vector<ClientCommandWatcher::Step> steps;
    const size_t took =
        watcher.Feed(reinterpret_cast<const uint8_t*>(input.data() + used), take, &steps);
    FUZZ_CHECK(took > 0 && took <= take, "took %zu of %zu", took, take);
    for (size_t i = 0; i < steps.size(); ++i) {
      const ClientCommandWatcher::Step& step = steps[i];
      switch (step.kind) {
        case ClientCommandWatcher::Step::Kind::kForward:
          FUZZ_CHECK(!step.bytes.empty(), "an empty forward");
          given += step.bytes;
          break;
        case ClientCommandWatcher::Step::Kind::kMayBeStls:
          FUZZ_CHECK(i + 1 == steps.size(), "a held line is not the last step");
          heldAt.push_back(given.size());
          given += step.bytes;
          held.push_back(step.bytes);
          break;
        case ClientCommandWatcher::Step::Kind::kTooLong:
          FUZZ_CHECK(i + 1 == steps.size(), "a too long line is not the last step");
          tooLong = true;
          break;
      }
    }
    used += took;
  }
  // What is taken and not given is the start of the line open at the end
  // (or of the line cut as too long).
  FUZZ_CHECK(given.size() <= used && input.substr(0, given.size()) == given,
             "the %zu bytes given are not the input's first", given.size());
  const std::string_view rest = input.substr(given.size(), used - given.size());
  FUZZ_CHECK(rest.find('\n') == std::string_view::npos, "a whole line of %zu bytes not given",
             rest.size());
  if (tooLong) {
    FUZZ_CHECK(WordIsStls(rest) && rest.size() > ClientCommandWatcher::kMaxStlsLine,
               "a line of %zu bytes called too long", rest.size());
  } else {
    FUZZ_CHECK(watcher.Held() == rest.size(), "holds %zu bytes, %zu not given", watcher.Held(),
               rest.size());
  }

  // Each whole line: held as STLS exactly when its word is STLS.
  size_t heldIndex = 0;
  for (size_t start = 0; start < given.size();) {
    const size_t lf = given.find('\n', start);
    if (lf == std::string::npos) {
      break;
    }
    const std::string_view line = std::string_view(given).substr(start, lf + 1 - start);
    const bool isHeld = heldIndex < heldAt.size() && heldAt[heldIndex] == start &&
                        held[heldIndex].size() == line.size();
    if (!InnerCr(line)) {
      FUZZ_CHECK(isHeld == WordIsStls(line), "the line '%.*s' is %s", static_cast<int>(line.size()),
                 line.data(), isHeld ? "held" : "forwarded");
    }
    heldIndex += isHeld ? 1 : 0;
    start = lf + 1;
  }
  FUZZ_CHECK(heldIndex == held.size(), "%zu lines held, %zu of them whole lines", held.size(),
             heldIndex);
  return 0;
}
