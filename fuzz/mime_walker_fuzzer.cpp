// The built-in checker's MIME walk, fed a message in two different
// splits: all at once, and in pieces whose sizes the first input byte
// seeds (1 to 64 bytes, varying). Whether the walk finds the antivirus
// test string, and in which decoded form, must not depend on the split.
// The second byte, when odd, puts the test string (base64 encoded, in an
// attached part) at the place its value picks, so that the walker's
// finding path is taken often.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checker/antivirus_test_string.h"
#include "checker/mime_walker.h"
#include "fuzz/fuzz_check.h"

namespace {

using checker::MimeWalker;

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t bits = 0;
    for (size_t j = 0; j < 3; ++j) {
      bits = (bits << 8) | (i + j < bytes.size() ? static_cast<uint8_t>(bytes[i + j]) : 0u);
    }
    const size_t chars = std::min<size_t>(4, (bytes.size() - i) * 8 / 6 + 1);
    for (size_t j = 0; j < 4; ++j) {
      out.push_back(j < chars ? kAlphabet[(bits >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

checker::DecodedForm Walk(std::string_view message, uint32_t seed) {
  MimeWalker walker;
  size_t used = 0;
  while (used < message.size()) {
    size_t take = message.size() - used;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      take = std::min<size_t>(take, 1 + ((seed >> 16) % 64));
    }
    walker.Feed(message.substr(used, take));
    used += take;
  }
  walker.Finish();
  return walker.Form();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  std::string message(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((data[1] & 1) != 0) {
    // The test string's base64 form, in a part of its own.
    const std::string part = "\r\n--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                             Base64(checker::AntivirusTestString()) + "\r\n--b--\r\n";
    message.insert(static_cast<size_t>(data[1] >> 1) * message.size() / 128, part);
  }
  const uint32_t seed = data[0] + 1u;
  const checker::DecodedForm whole = Walk(message, 0);
  const checker::DecodedForm pieces = Walk(message, seed);
  FUZZ_CHECK(whole == pieces, "at once form %d, in pieces (seed %u) form %d",
             static_cast<int>(whole), seed, static_cast<int>(pieces));
  return 0;
}
