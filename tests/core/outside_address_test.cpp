/*
 * Checks which IP addresses count as public and how host names resolve. The classifier is probed
 * at the edges of its ranges, and the resolver only with literals, loopback names and hosts that
 * must fail, so no outside server has to answer.
 */
#include "core/outside_address.h"

#include <gtest/gtest.h>

namespace quillora::outside_address {
namespace {

TEST(OutsideAddress, PublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4: public neighbours of every refused range, then the ranges.
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"192.0.3.1", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.5", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.2.7", false},
      {"192.168.1.1", false},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"240.0.0.1", false},
      {"255.255.255.254", false},
      {"255.255.255.255", false},
      // IPv6.
      {"2606:4700::1111", true},
      {"2001:4860::8888", true},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"64:ff9b::808:808", false},
      {"4000::1", false},
      // 6to4: judged by the IPv4 address in its second to fifth bytes.
      {"2002:808:808::1", true},
      {"2002:7f00:1::1", false},
      {"2002:a00:1::", false},
      {"2002:c0a8:101::1", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:f000:1::1", false},
      // No address at all.
      {"not an address", false},
      {"", false},
      {"8.8.8", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(is_public(ip), expected) << ip;
}

TEST(OutsideAddress, ResolverAnswersLiteralsAndTheLoopbackNames) {
  const auto ips = [](const std::string& host) {
    // A failed lookup becomes the list {"failed"}, so it shows up as a readable mismatch.
    return resolve(host, 80, std::chrono::seconds(8)).value_or(std::vector<std::string>{"failed"});
  };
  EXPECT_EQ(ips("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ips("::1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(ips("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ips("Img.LocalHost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  // The .invalid domain is reserved and never resolves.
  for (const char* host : {"no-such-host.invalid", ""}) {
    const auto failed = resolve(host, 80, std::chrono::seconds(2));
    // Must stop the test on success, because error() may only be read when there is no value.
    ASSERT_FALSE(failed) << host;
    EXPECT_EQ(failed.error(), ResolveFailure::Failed) << host;
  }
}

}  // namespace
}  // namespace quillora::outside_address
