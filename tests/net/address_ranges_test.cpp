// CIDR lists: parsing, refusals, and which addresses they hold.
#include "net/address_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace monitor_test {
namespace {

using net::AddressRanges;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. If the text
// does not resolve, the test is marked as failed but goes on with whatever address is left.
net::SocketAddress Address(const std::string& text) {
  net::SocketAddress address;
  std::string error;
  EXPECT_EQ(net::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
  return address;
}

TEST(AddressRangesTest, ContainsFromATable) {
  struct Case {
    const char* ranges;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.0.0.1:1", true},
      {"127.0.0.0/8", "127.255.255.255:1", true},
      {"127.0.0.0/8", "128.0.0.1:1", false},
      {"10.1.2.3", "10.1.2.3:110", true},  // no prefix: the one address
      {"10.1.2.3", "10.1.2.4:110", false},
      {"10.1.2.3/32", "10.1.2.3:110", true},
      {"192.168.0.0/23", "192.168.1.200:1", true},
      {"192.168.0.0/23", "192.168.2.1:1", false},
      {"10.0.0.0/9", "10.127.0.1:1", true},  // a prefix inside a byte
      {"10.0.0.0/9", "10.128.0.1:1", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},  // IPv4 ranges hold no IPv6 address
      {"::/0", "[2001:db8::1]:1", true},
      {"::/0", "127.0.0.1:1", false},
      {"::1/128", "[::1]:1", true},
      {"::1/128", "[::2]:1", false},
      {"2001:db8::/32", "[2001:db8:ffff::1]:1", true},
      {"2001:db8::/32", "[2001:db9::1]:1", false},
      {"fe80::/10", "[febf::1]:1", true},
      {"fe80::/10", "[fec0::1]:1", false},
      // An IPv4-mapped address is the IPv4 address it maps.
      {"127.0.0.0/8", "[::ffff:127.0.0.1]:1", true},
      {"10.0.0.0/8", "[::ffff:11.0.0.1]:1", false},
      {"::ffff:0:0/96", "[::ffff:127.0.0.1]:1", false},
      // A list holds what any of its ranges holds.
      {"10.0.0.0/8,192.168.0.0/16,::1/128", "192.168.7.7:1", true},
      {"10.0.0.0/8,192.168.0.0/16,::1/128", "[::1]:1", true},
      {"10.0.0.0/8,192.168.0.0/16,::1/128", "127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " / " + c.address);
    AddressRanges ranges;
    std::string error;
    ASSERT_TRUE(AddressRanges::Parse(c.ranges, &ranges, &error)) << error;
    EXPECT_EQ(ranges.Contains(Address(c.address)), c.contained);
  }
}

TEST(AddressRangesTest, LoopbackIsTheDefault) {
  const AddressRanges loopback = AddressRanges::Loopback();
  EXPECT_EQ(loopback.ToString(), "127.0.0.0/8,::1/128");
  EXPECT_TRUE(loopback.Contains(Address("127.0.0.1:1")));
  EXPECT_TRUE(loopback.Contains(Address("127.1.2.3:1")));
  EXPECT_TRUE(loopback.Contains(Address("[::1]:1")));
  EXPECT_FALSE(loopback.Contains(Address("10.0.0.1:1")));
  // A default-constructed list is empty and holds nothing, loopback included. The loopback ranges
  // have to be asked for by name.
  EXPECT_FALSE(AddressRanges().Contains(Address("127.0.0.1:1")));
  EXPECT_FALSE(loopback.Contains(net::SocketAddress{}));  // no address at all
}

TEST(AddressRangesTest, ToStringWritesEveryRange) {
  AddressRanges ranges;
  std::string error;
  ASSERT_TRUE(AddressRanges::Parse("10.0.0.0/8,2001:db8::/32,192.0.2.7", &ranges, &error));
  // Ranges keep their order, and a bare address is written with its full prefix, here /32. The
  // result is therefore valid input for Parse.
  EXPECT_EQ(ranges.ToString(), "10.0.0.0/8,2001:db8::/32,192.0.2.7/32");
}

// Each refusal quotes the whole entry at fault, and the prefix limit it names follows the address
// family: 32 for IPv4, 128 for IPv6.
TEST(AddressRangesTest, BadListsAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "an empty address range"},
      {"10.0.0.0/8,", "an empty address range"},  // a trailing comma
      {",10.0.0.0/8", "an empty address range"},
      {"10.0.0.0/8,,::1", "an empty address range"},
      {"localhost", "'localhost' is not an IPv4 or IPv6 address or CIDR range"},
      {"10.0.0/8", "'10.0.0/8' is not an IPv4 or IPv6 address or CIDR range"},
      {"10.0.0.0 /8", "'10.0.0.0 /8' is not an IPv4 or IPv6 address or CIDR range"},
      {"[::1]/128", "'[::1]/128' is not an IPv4 or IPv6 address or CIDR range"},
      {"10.0.0.0/33", "'10.0.0.0/33' has a prefix length that is not a number from 0 to 32"},
      {"::/129", "'::/129' has a prefix length that is not a number from 0 to 128"},
      {"10.0.0.0/", "'10.0.0.0/' has a prefix length that is not a number from 0 to 32"},
      {"10.0.0.0/08", "'10.0.0.0/08' has a prefix length that is not a number from 0 to 32"},
      {"10.0.0.0/-1", "'10.0.0.0/-1' has a prefix length that is not a number from 0 to 32"},
      {"10.0.0.0/8/8", "'10.0.0.0/8/8' has a prefix length that is not a number from 0 to 32"},
      {"10.0.0.1/8", "'10.0.0.1/8' has address bits set past its prefix length"},
      {"2001:db8::1/32", "'2001:db8::1/32' has address bits set past its prefix length"},
      {"10.128.0.0/9", nullptr},  // exactly on the prefix: fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a list that is not empty, so a refused parse that cleared it or stored some of
    // its ranges would show in the last check.
    AddressRanges ranges = AddressRanges::Loopback();
    std::string error;
    // A null error marks text that must be accepted. It skips the checks below, which hold only
    // for refusals.
    if (c.error == nullptr) {
      EXPECT_TRUE(AddressRanges::Parse(c.text, &ranges, &error)) << error;
      continue;
    }
    EXPECT_FALSE(AddressRanges::Parse(c.text, &ranges, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ranges.ToString(), "127.0.0.0/8,::1/128") << "a refused list changes nothing";
  }
}

}  // namespace
}  // namespace monitor_test
