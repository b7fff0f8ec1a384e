#include "framework/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
  const char* input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, RfcVectors) {
  for (const Vector& v : kRfcVectors) {
    const std::string input = v.input;
    EXPECT_EQ(framework::Md5::Hex(framework::Md5::Of(input.data(), input.size())), v.digest)
        << '"' << input << '"';
  }
}

// Fed in two pieces at every split point, the digest is the same.
TEST(Md5Test, EverySplitPoint) {
  const std::string input = kRfcVectors[6].input;
  for (size_t split = 0; split <= input.size(); ++split) {
    framework::Md5 md5;
    md5.Update(input.data(), split);
    md5.Update(input.data() + split, input.size() - split);
    EXPECT_EQ(framework::Md5::Hex(md5.Finish()), kRfcVectors[6].digest) << "split " << split;
  }
}

// Lengths around the padding boundary (55, 56, 63, 64, 65 bytes) agree
// between one call and byte-by-byte feeding.
TEST(Md5Test, PaddingBoundaries) {
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    const std::string input(length, 'q');
    framework::Md5 bytewise;
    for (char c : input) bytewise.Update(&c, 1);
    EXPECT_EQ(bytewise.Finish(), framework::Md5::Of(input.data(), input.size())) << length;
  }
}

}  // namespace
