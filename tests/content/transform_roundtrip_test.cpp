// Seeded random round trips of the message transforms, on in-memory IO and
// on IO that has spilled to a file. What is proved, for every generated case:
//
// 1. Wire form w = L1 CRLF L2 CRLF ... Lk CRLF "." CRLF (k >= 1), where no
//    line holds a CR LF pair and every line after the first that begins with
//    a dot begins with two (dot-stuffed; a lone-dot line is ".."):
//      StuffMessage(UnstuffMessage(w, AddMimeVersion)) == F(w)
//    where F(w) is w with "\r\nMIME-Version: 1.0" inserted in front of the
//    first "\r\nContent-Type:" of w's first 4096 bytes when that lies before
//    the first blank line there and they hold no MIME-Version field (after
//    a CR LF, or as the first line); otherwise F(w) == w. The first line is copied as it stands in
//    both directions, since no line break precedes it.
// 2. Every byte string p (the plain form, as the checker may leave it):
//      UnstuffMessage(StuffMessage(p), null) == p
//    and with AddMimeVersion as well when p holds no Content-Type field.
//    StuffMessage doubles the dot of every "\r\n." of p, so its output holds
//    "\r\n.\r\n" only as the appended terminator; UnstuffMessage stops there
//    and drops exactly the CR LF that StuffMessage put in front of the dot,
//    so p may itself end with CR, CR LF, "\r\n." or hold "\r\n.\r\n".
// 3. For any byte string s, both copies give the bytes of the whole-string
//    models in transform_model.h, whatever the block boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "content/dot_codec.h"
#include "framework/host.h"
#include "tests/content/byte_diff.h"
#include "tests/content/transform_model.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using contenttest::FirstDifference;
using contenttest::kModelBlock;
using contenttest::ModelAddMimeVersion;
using contenttest::ModelStuff;
using contenttest::ModelUnstuff;
using testing_support::NewIoWith;
using testing_support::ReadAll;
using testing_support::ScopedObject;

constexpr int kCases = 1500;

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}

  size_t Between(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(engine_);
  }
  bool Percent(int percent) { return Between(0, 99) < static_cast<size_t>(percent); }
  template <size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[Between(0, N - 1)];
  }

  // Text without LF: letters, blanks, dots, colons and now and then a CR.
  std::string Text(size_t length) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz ABC.:-";
    std::string text(length, ' ');
    for (char& c : text) {
      const size_t pick = Between(0, 3 * kAlphabet.size());
      c = pick < kAlphabet.size() / 10 ? '\r' : kAlphabet[pick % kAlphabet.size()];
    }
    return text;
  }

 private:
  std::mt19937 engine_;
};

// A wire-form message as case 1 describes it.
std::string RandomWireMessage(Random& random) {
  static const char* const kHeaders[] = {
      "From: a@example.org",      "Subject: hello",
      "Content-Type: text/plain", "content-type: multipart/mixed; boundary=x",
      "MIME-Version: 1.0",        "X-Long: abcdefghij",
      "Received: by host",        "content-TYPE:text/html"};
  std::string wire;
  auto addLine = [&wire](std::string_view line) {
    wire += line;
    wire += "\r\n";
  };
  if (random.Percent(70)) {
    for (size_t i = random.Between(0, 6); i > 0; --i) addLine(random.Pick(kHeaders));
    if (random.Percent(80)) addLine("");
  }
  const size_t lines = random.Between(1, random.Percent(20) ? 150 : 60);
  for (size_t i = 0; i < lines; ++i) {
    std::string line;
    switch (random.Between(0, 11)) {
      case 0:  // a lone dot, stuffed
        line = "..";
        break;
      case 1:  // leading dots, stuffed
        line = std::string(random.Between(1, 3) + 1, '.') + random.Text(random.Between(0, 20));
        break;
      case 2:
        line = "";
        break;
      case 3: {  // a line of about the block size
        line = random.Text(kModelBlock - random.Between(0, 3));
        if (line[0] == '.') line[0] = 'x';
        break;
      }
      case 4: {  // ends so that the next line start sits at a block end
        const size_t end = (wire.size() / kModelBlock + 1) * kModelBlock;
        const size_t target = end - random.Between(0, 6);
        line = std::string(target > wire.size() ? target - wire.size() : 1, 'f');
        break;
      }
      case 5:
        line = random.Pick(kHeaders);
        break;
      default:
        line = random.Text(random.Between(1, 76));
        if (line[0] == '.') line.insert(0, ".");
        break;
    }
    addLine(line);
  }
  return wire + ".\r\n";
}

// Any bytes, rich in the ones the transforms look at, with runs placed
// around block ends.
std::string RandomBytes(Random& random, bool withHeaders) {
  static const char* const kPieces[] = {"\r\n.", "\r\n..",   "\r\n.\r\n", "\r\n",   "\r",
                                        ".",     "\r\n\r\n", "x",         "\r\r\n", "\r\n..\r\n"};
  static const char* const kFields[] = {"\r\nContent-Type: a", "\r\nMIME-Version: 1.0",
                                        "\r\ncontent-type:b"};
  std::string bytes;
  const size_t size = random.Between(0, random.Percent(30) ? 3 * kModelBlock + 100 : 200);
  while (bytes.size() < size) {
    if (random.Percent(5)) {
      // Fill up to a few bytes before the next block end.
      const size_t end = (bytes.size() / kModelBlock + 1) * kModelBlock;
      bytes.append(end - bytes.size() - std::min<size_t>(random.Between(0, 6), end - bytes.size()),
                   'f');
    } else if (withHeaders && random.Percent(3)) {
      bytes += random.Pick(kFields);
    } else if (random.Percent(50)) {
      bytes += random.Pick(kPieces);
    } else {
      bytes += random.Text(random.Between(1, 30));
    }
  }
  return bytes;
}

// F(w) of case 1.
std::string WithMimeVersion(std::string_view wire) {
  const size_t first = std::min(wire.size(), kModelBlock);
  return ModelAddMimeVersion(wire.substr(0, first)) + std::string(wire.substr(first));
}

struct IoMode {
  const char* name;
  uint64_t spillThreshold;
};
void PrintTo(const IoMode& row, std::ostream* os) { *os << row.name; }

class RoundTripTest : public ::testing::TestWithParam<IoMode> {
 protected:
  RoundTripTest() : host(Options()) {}

  static framework::HostOptions Options() {
    framework::HostOptions options;
    options.spillThreshold = GetParam().spillThreshold;
    return options;
  }

  std::string Unstuff(std::string_view input, ChunkFixup fixup) {
    ScopedObject source(NewIoWith(host, input));
    ScopedObject destination(host.NewTempIo());
    EXPECT_GE(UnstuffMessage(source, destination, fixup), 0);
    return ReadAll(destination);
  }
  std::string Stuff(std::string_view input) {
    ScopedObject source(NewIoWith(host, input));
    ScopedObject destination(host.NewTempIo());
    EXPECT_GE(StuffMessage(source, destination), 0);
    return ReadAll(destination);
  }

  framework::Host host;
};

TEST_P(RoundTripTest, WireThroughPlainGivesTheWireBack) {
  Random random(20240611);
  for (int i = 0; i < kCases; ++i) {
    const std::string wire = RandomWireMessage(random);
    const std::string plain = Unstuff(wire, AddMimeVersion);
    const std::string expectedPlain = ModelUnstuff(wire, true);
    ASSERT_EQ(plain, expectedPlain)
        << "case " << i << ": " << FirstDifference(expectedPlain, plain);
    const std::string back = Stuff(plain);
    const std::string expected = WithMimeVersion(wire);
    ASSERT_EQ(back, expected) << "case " << i << ": " << FirstDifference(expected, back);
  }
}

TEST_P(RoundTripTest, PlainThroughWireGivesThePlainBack) {
  Random random(7);
  for (int i = 0; i < kCases; ++i) {
    const std::string plain = RandomBytes(random, false);
    const std::string wire = Stuff(plain);
    ASSERT_EQ(wire, ModelStuff(plain))
        << "case " << i << ": " << FirstDifference(ModelStuff(plain), wire);
    const std::string back = Unstuff(wire, nullptr);
    ASSERT_EQ(back, plain) << "case " << i << ": " << FirstDifference(plain, back);
    ASSERT_EQ(Unstuff(wire, AddMimeVersion), plain) << "case " << i;
  }
}

TEST_P(RoundTripTest, AnySourceGivesTheModelsBytes) {
  Random random(99);
  for (int i = 0; i < kCases; ++i) {
    const std::string bytes = RandomBytes(random, true);
    for (bool fixup : {false, true}) {
      const std::string plain = Unstuff(bytes, fixup ? AddMimeVersion : nullptr);
      const std::string expected = ModelUnstuff(bytes, fixup);
      ASSERT_EQ(plain, expected) << "case " << i << " fixup " << fixup << ": "
                                 << FirstDifference(expected, plain);
    }
    const std::string wire = Stuff(bytes);
    ASSERT_EQ(wire, ModelStuff(bytes))
        << "case " << i << ": " << FirstDifference(ModelStuff(bytes), wire);
  }
}

// The unstuffer, fed random pieces, gives what UnstuffMessage gives for the
// whole source.
TEST_P(RoundTripTest, UnstufferInPiecesGivesWhatTheCopyGives) {
  Random random(31337);
  for (int i = 0; i < kCases; ++i) {
    const std::string input =
        random.Percent(50) ? RandomWireMessage(random) : RandomBytes(random, true);
    const ChunkFixup fixup = random.Percent(70) ? AddMimeVersion : nullptr;
    const std::string expected = Unstuff(input, fixup);
    ScopedObject destination(host.NewTempIo());
    MessageUnstuffer unstuffer;
    ASSERT_EQ(unstuffer.Begin(destination, fixup), ERR_OK);
    for (size_t at = 0; at < input.size();) {
      const size_t piece = std::min(
          input.size() - at, random.Percent(30) ? random.Between(1, 8) : random.Between(1, 5000));
      ASSERT_EQ(unstuffer.Feed(reinterpret_cast<const uint8_t*>(input.data() + at),
                               static_cast<uint32_t>(piece)),
                ERR_OK);
      at += piece;
    }
    ASSERT_GE(unstuffer.Finish(), 0);
    const std::string got = ReadAll(destination);
    ASSERT_EQ(got, expected) << "case " << i << ": " << FirstDifference(expected, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Io, RoundTripTest,
                         ::testing::Values(IoMode{"InMemory", 64 * 1024 * 1024},
                                           IoMode{"Spilled", 512}),
                         [](const ::testing::TestParamInfo<IoMode>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
