/*
 * Checks that the matcher finds a pattern in a stream when a failed start overlaps the real one
 * and when the match spans two Feed calls.
 */
#include "checker/stream_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "checker/antivirus_test_string.h"

namespace checker {
namespace {

TEST(StreamMatcherTest, SelfOverlappingPattern) {
  const std::string pattern = "aab";
  StreamMatcher m(&pattern);
  // After "aa" the third 'a' is no 'b', but the last two bytes are still "aa", so the matcher must
  // fall back to two matched bytes, not to none.
  m.Feed("aaaab");
  EXPECT_TRUE(m.Found());
  StreamMatcher n(&pattern);
  n.Feed("abaa");
  EXPECT_FALSE(n.Found());
}

TEST(StreamMatcherTest, LongPiecesAndMatchesAcrossThem) {
  const std::string& sig = AntivirusTestString();
  const std::string filler(1000, 'X');  // the first byte of the string, over and over
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{67}, size_t{68}, size_t{500}, size_t{1030},
                           size_t{1067}, size_t{1068}}) {
    const std::string text = filler + sig + filler;
    StreamMatcher m(&sig);
    m.Feed(std::string_view(text).substr(0, cut));
    m.Feed(std::string_view(text).substr(cut));
    EXPECT_TRUE(m.Found()) << "cut at " << cut;
  }
  StreamMatcher miss(&sig);
  // All but the last byte match, then an 'X' follows.
  miss.Feed(filler + sig.substr(0, 67));
  miss.Feed(filler);
  EXPECT_FALSE(miss.Found());
}

}  // namespace
}  // namespace checker
