/*
 * Checks the small pure pieces around Microsoft Graph requests: the If-Match and Retry-After
 * header values, URL building from path segments, and the test a paging link must pass before it
 * is followed. The header tests are tables of input and expected output. The URL test needs a
 * session, since both building and checking are relative to that session's base address.
 */
#include "cloud_office/graph.h"

#include <gtest/gtest.h>

namespace quillora::cloud_office {
namespace {

TEST(OutlookGraphHeaders, IfMatchForms) {
  // Bare tags gain quotes and doubled quotes shrink to one pair. A value starting with W/" goes
  // out unchanged, even when nothing follows the opening quote.
  const struct {
    const char* given;
    const char* sent;
  } cases[] = {
      {"abc", "\"abc\""},       {"\"abc\"", "\"abc\""}, {"\"\"abc\"\"", "\"abc\""},
      {"W/\"x1\"", "W/\"x1\""}, {"W/\"", "W/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(if_match_header(c.given), c.sent) << c.given;
}

TEST(OutlookGraphHeaders, RetryAfterIsAnUnsignedDecimal) {
  // 18446744073709551616 is 2^64, one more than the 64-bit type holds, and must give nullopt
  // rather than wrap to 0. A leading plus is accepted; a leading blank, a trailing control byte
  // and the HTTP date form are not.
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"0", 0},          {"+3", 3},         {"5", 5},
      {"11", 11},        {"-1", std::nullopt}, {"+", std::nullopt},
      {" 5", std::nullopt},         {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {std::nullopt, std::nullopt}, {"18446744073709551616", std::nullopt}, {"5\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value.value_or("<none>");
}

TEST(OutlookGraphUrls, SegmentsAreEncodedOneLevelEachAndNextLinksChecked) {
  // The literal addresses below need the default endpoints, so the reset comes before the client
  // is created.
  endpoints::reset();
  auto session = outlook_graph_client("t");
  ASSERT_TRUE(session);
  EXPECT_EQ(graph_url(*session, {"me", "notes", "delta"}).href(), "https://graph.microsoft.com/v1.0/me/notes/delta");
  // "a/b%c" is one segment: its slash becomes %2F and its percent sign %25, so an identifier
  // cannot add a path level.
  EXPECT_EQ(graph_url(*session, {"me", "notes", "a/b%c"}).href(),
            "https://graph.microsoft.com/v1.0/me/notes/a%2Fb%25c");
  // A null error marks an accepted link. The notes path must end at a segment boundary, so
  // "notesx" is refused, as are user info, a fragment and another host. A relative link fails
  // earlier, with its own message.
  const struct {
    const char* link;
    const char* error;
  } cases[] = {
      {"https://graph.microsoft.com/v1.0/me/notes/delta?$skiptoken=1", nullptr},
      {"https://graph.microsoft.com/v1.0/me/notes", nullptr},
      {"https://graph.microsoft.com/v1.0/me/notesx", "Microsoft 返回了不可信的备忘录分页地址"},
      {"https://graph.microsoft.com/v1.0/me/messages", "Microsoft 返回了不可信的备忘录分页地址"},
      {"https://evil.example/v1.0/me/notes", "Microsoft 返回了不可信的备忘录分页地址"},
      {"https://u@graph.microsoft.com/v1.0/me/notes", "Microsoft 返回了不可信的备忘录分页地址"},
      {"https://graph.microsoft.com/v1.0/me/notes#f", "Microsoft 返回了不可信的备忘录分页地址"},
      {"/v1.0/me/notes", "无效的 Microsoft 分页地址"},
  };
  for (const auto& c : cases) {
    const auto checked = check_next_link(*session, c.link);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.link;
    } else {
      ASSERT_FALSE(checked) << c.link;
      EXPECT_EQ(checked.error().text, c.error) << c.link;
    }
  }
}

}  // namespace
}  // namespace quillora::cloud_office
