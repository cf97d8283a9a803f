#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace uuid = quillora::uuid;

TEST(Uuid, ParsesEveryAcceptedFormAndRefusesTheRest) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430g8", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", false},
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810+9dad+11d1+80b4+00c04fd430c8", false},
  };
  for (const auto& c : cases) {
    const auto parsed = uuid::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(uuid::to_hyphenated(*parsed), canonical) << c.text;
    }
  }
  EXPECT_EQ(uuid::simple_hex(*uuid::parse(canonical)), "6ba7b8109dad11d180b400c04fd430c8");
}

TEST(Uuid, NewV4IsVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid::new_v4();
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(uuid::to_hyphenated(*uuid::parse(id)), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64U);
  const std::string hex = uuid::random_hex(20);
  EXPECT_EQ(hex.size(), 40U);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}
