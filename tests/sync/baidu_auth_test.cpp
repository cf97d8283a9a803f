#include "sync/baidu_auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using quillora::sync::baidu_auth::baidu_token_record;

TEST(BaiduTokenRecord, ExpiryIsNowPlusLifetimeHeldAtTheLargestValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t lifetime;
    std::int64_t now;
    std::string expiry;
  };
  const Case cases[] = {
      {0, 1'700'000'000, "0"},
      {3600, 1'700'000'000, "1700003600"},
      {static_cast<std::uint64_t>(kMax) - 10, 1'700'000'000, std::to_string(kMax)},
      {std::numeric_limits<std::uint64_t>::max(), 5, std::to_string(kMax)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baidu_token_record("a", "r", c.lifetime, "id", c.now), "a\nr\n" + c.expiry + "\nid") << c.lifetime;
  }
  EXPECT_EQ(baidu_token_record("a", "r", 0, "", 1), "a\nr\n0\n");
}

}  // namespace
