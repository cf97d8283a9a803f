#include "core/base64.h"

#include <gtest/gtest.h>

namespace base64 = quillora::base64;

TEST(Base64, RoundTripsKnownVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), std::string(plain)) << encoded;
  }
  EXPECT_EQ(base64::encode_url("\xfb\xff", false), "-_8");
  EXPECT_EQ(base64::encode_url("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64::decode_url("-_8", false), "\xfb\xff");
  EXPECT_EQ(base64::decode_url("-_8=", true), "\xfb\xff");
}

TEST(Base64, StrictDecodeRefusesMalformedInput) {
  const std::string_view bad[] = {
      "Zg=",       // wrong length
      "Zg",        // padding missing
      "Zg===",     // too much padding
      "Z===",      // one leftover character
      "Zh==",      // trailing bits not zero
      "Zm9=",      // trailing bits not zero
      "Zg==Zg==",  // padding inside
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "-_8=",      // URL alphabet in the standard decoder
      "====",
  };
  for (auto text : bad) EXPECT_FALSE(base64::decode(text).has_value()) << text;
  EXPECT_FALSE(base64::decode_url("+/8", false).has_value());
  EXPECT_FALSE(base64::decode_url("-_8=", false).has_value());
  EXPECT_FALSE(base64::decode_url("-_8", true).has_value());
}
