/*
 * Checks how Baidu credentials are written, read back and stored, and how the OAuth replies are
 * judged. The stored record is text of four lines: access token, refresh token, expiry in Unix
 * seconds and an id. Table-driven tests cover the writer and the parsers without touching storage.
 * The fixture test at the end runs the real store and clear calls and follows the generation
 * counter and the cached identity through them.
 */
#include "sync/baidu_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "core/time.h"
#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/shell_fixture.h"

namespace {

using quillora::sync::baidu_auth::baidu_token_record;

// A lifetime of 0 is stored as "0", not as now. Otherwise the two are added: 1700000000 + 3600
// gives 1700003600. The third case would pass the signed maximum by 1699999990 and the fourth
// lifetime does not even fit a signed value, so both are held at the maximum.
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
  // An empty id still leaves its line break, so the record keeps four fields.
  EXPECT_EQ(baidu_token_record("a", "r", 0, "", 1), "a\nr\n0\n");
}

}  // namespace

namespace {

using namespace quillora::sync::baidu_auth;

// Reading is lenient: missing lines become empty or 0, carriage returns are dropped and a fifth
// line is ignored. An expiry that is not wholly a number, such as " 5", "5x" or "+", becomes 0
// without losing the other fields. 9223372036854775808 is one above the signed maximum and also
// becomes 0, while its negative just fits.
TEST(BaiduTokenRecord, LinesOfTheStoredRecord) {
  struct Case {
    std::string text;
    BaiduToken token;
  };
  const Case cases[] = {
      {"a", {"a", "", 0, ""}},
      {"a\r\nr\r\n+42\r\nid\r\n", {"a", "r", 42, "id"}},
      {"a\nr\n-5\n", {"a", "r", -5, ""}},
      {"a\nr\n 5\nid", {"a", "r", 0, "id"}},
      {"a\nr\n5x\nid", {"a", "r", 0, "id"}},
      {"a\nr\n+\nid", {"a", "r", 0, "id"}},
      {"a\nr\n\nid", {"a", "r", 0, "id"}},
      {"a\nr\n9223372036854775808\nid", {"a", "r", 0, "id"}},
      {"a\nr\n-9223372036854775808\nid", {"a", "r", std::numeric_limits<std::int64_t>::min(), "id"}},
      {"a\nr\n1\nid\nextra", {"a", "r", 1, "id"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_baidu_token(c.text), c.token) << c.text;
  // Empty text is no record at all, unlike "a", which is a token with defaults.
  EXPECT_EQ(parse_baidu_token(""), std::nullopt);
}

// A string in "error" decides first, even beside a full set of tokens. Its code is reduced before
// it is shown: "bad grant!" loses the space and the mark, and 100 letters are cut to 64. An
// "error" of another type makes the reply invalid. Values that parse but cannot be used, a
// lifetime of 0 or an empty access token, get a message of their own.
TEST(BaiduOAuthReplies, RefreshJudgement) {
  const std::string long_code(100, 'e');
  const std::pair<std::string, std::string> failures[] = {
      {R"({"error":"invalid_grant","error_description":"x"})", "百度授权刷新失败: invalid_grant，请重新授权"},
      {R"({"error":"bad grant!"})", "百度授权刷新失败: badgrant，请重新授权"},
      {R"({"error":""})", "百度授权刷新失败: ，请重新授权"},
      {R"({"error":")" + long_code + "\"}", "百度授权刷新失败: " + std::string(64, 'e') + "，请重新授权"},
      {R"({"error":"x","access_token":"a","refresh_token":"r","expires_in":5})", "百度授权刷新失败: x，请重新授权"},
      {R"({"error":5})", "百度授权刷新响应无效"},
      {R"({"error":null})", "百度授权刷新响应无效"},
      {R"({"access_token":"a","expires_in":5})", "百度授权刷新响应无效"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":0})", "百度授权刷新响应缺少有效凭据"},
      {R"({"access_token":"","refresh_token":"r","expires_in":5})", "百度授权刷新响应缺少有效凭据"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})", "百度授权刷新响应无效"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3.5})", "百度授权刷新响应无效"},
      {"<html>ok</html>", "百度授权刷新响应无效"},
  };
  for (const auto& [body, text] : failures) EXPECT_EQ(parse_baidu_refresh_response(body).error(), text) << body;
  // Each scope fragment brings its own comma, so the empty one still leaves valid JSON. An empty
  // refresh token is accepted here, whereas a missing one fails above.
  for (std::string scope : {"", R"(,"scope":null)", R"(,"scope":"basic")"}) {
    auto ok = parse_baidu_refresh_response(R"({"access_token":"a","refresh_token":"","expires_in":7)" + scope + "}");
    ASSERT_TRUE(ok) << scope;
    EXPECT_EQ(ok->access_token, "a");
    EXPECT_EQ(ok->refresh_token, "");
    EXPECT_EQ(ok->expires_in, 7u);
  }
}

TEST(BaiduOAuthReplies, DeviceCode) {
  // Has neither braces nor an interval, so each case can add its own ending.
  const std::string base = R"("device_code":"d","user_code":"u","verification_url":"https://v","expires_in":300)";
  EXPECT_FALSE(read_device_code("{" + base + R"(,"interval":5})")->qrcode_url);
  EXPECT_FALSE(read_device_code("{" + base + R"(,"interval":5,"qrcode_url":null})")->qrcode_url);
  EXPECT_TRUE(read_device_code("{" + base + "}").error().starts_with("missing field `interval`"));
}

}  // namespace

namespace {

using namespace quillora::sync::baidu_auth;
namespace fs = std::filesystem;
namespace secret = quillora::secret;
// Another function than the error_of for bridge replies: this one runs an action and gives the
// text of its Error.
const auto error_of = quillora::testing::thrown_text;

class BaiduTokenStore : public quillora::testing::CredentialDirTest {};

TEST_F(BaiduTokenStore, BaiduStoreAndClearAdvanceTheGenerationAndForgetTheIdentity) {
  // The counter is global to the process, so the test compares with a starting value.
  const auto before = baidu_auth_generation.load();
  // Gives the store something to forget; otherwise the empty cache below would prove nothing.
  cache_baidu_identity("uk\n/apps/Quillora/sync-v3/");
  store_baidu_token("acc", "ref", 0, "");
  EXPECT_EQ(baidu_auth_generation.load(), before + 1);
  EXPECT_EQ(cached_baidu_identity(), std::nullopt);
  EXPECT_EQ(secret::read_secret(secret::kBaiduToken), "acc\nref\n0\n");

  // Read before the store, which takes its own time; the tolerance of 5 seconds below absorbs the
  // gap.
  const auto now = quillora::time::unix_seconds(std::chrono::system_clock::now());
  store_baidu_token("acc", "ref", 3600, "cid");
  const std::string record = *secret::read_secret(secret::kBaiduToken);
  // "acc\nref\n" is 8 characters long, so the expiry starts at 8 and runs to the last line break.
  const auto third = record.substr(8, record.rfind('\n') - 8);
  EXPECT_NEAR(std::stoll(third), now + 3600, 5) << record;
  EXPECT_TRUE(record.ends_with("\ncid"));
  const auto stored = read_stored_baidu_token();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "ref");

  // A clear that fails still advances the generation and empties the cache.
  cache_baidu_identity("again");
  secret::delete_secret(secret::kBaiduToken);
  // A folder in the record's place is what makes the clear fail.
  fs::create_directory(file(".quillora-baidu"));
  EXPECT_NE(error_of([] { clear_baidu_token(); }), "<no error>");
  // Two stores and one failed clear make 3; caching an identity and deleting the secret directly
  // do not count.
  EXPECT_EQ(baidu_auth_generation.load(), before + 3);
  EXPECT_EQ(cached_baidu_identity(), std::nullopt);
  EXPECT_EQ(read_stored_baidu_token(), std::nullopt) << "a read error gives nothing";
}

}  // namespace
