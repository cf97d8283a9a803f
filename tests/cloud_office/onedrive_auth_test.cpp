/*
 * Checks the pieces of the OneDrive device-code sign-in: form encoding, the choice of scope, the
 * reader for the device-code reply and the wording of HTTP failures. The first three are plain
 * functions tested with tables. The failure text needs real errors, so that test sends requests
 * through oauth_http_client to a closed port and to a slow local peer. It changes the shared
 * endpoint settings first and has to reset them afterwards.
 */
#include "cloud_office/onedrive_auth.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/http_peer.h"

namespace {

using namespace std::chrono_literals;
namespace auth = quillora::cloud_office::onedrive_auth;
namespace endpoints = quillora::cloud_office::endpoints;
namespace http = quillora::http;
using quillora::testing::HttpPeer;
using quillora::testing::ScriptedResponse;

TEST(FormUrlencode, TableOfValuesAndPairs) {
  // A space becomes %20, not the plus sign often seen in forms, and é is encoded as its two UTF-8
  // bytes. The tilde stays as it is while the asterisk is escaped.
  const std::pair<std::string_view, std::string_view> values[] = {
      {"A-z_0.9~", "A-z_0.9~"}, {"a+b", "a%2Bb"}, {"a b", "a%20b"}, {"x/y?z", "x%2Fy%3Fz"}, {"é", "%C3%A9"},
      {"*", "%2A"}, {"", ""}};
  for (const auto& [in, out] : values) EXPECT_EQ(auth::form_urlencode_value(in), out) << in;
  EXPECT_EQ(auth::form_urlencode({{"client_id", "abc"}, {"scope", "Files.ReadWrite offline_access"}}),
            "client_id=abc&scope=Files.ReadWrite%20offline_access");
  EXPECT_EQ(auth::form_urlencode({{"a", ""}}), "a=");
  EXPECT_EQ(auth::form_urlencode({}), "");
}

TEST(OnedriveScope, ByCloudAndRootMode) {
  const std::string app = "Files.ReadWrite.AppFolder offline_access";
  const std::string all = "Files.ReadWrite offline_access";
  // The narrower app-folder scope needs the exact mode appFolder and a cloud other than china or
  // 21vianet. Both compares are case-sensitive: CN is not taken for China, and AppFolder gets the
  // wider scope.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"global", "appFolder", app}, {"", "appFolder", app},      {"CN", "appFolder", app},
      {"china", "appFolder", all},  {"21vianet", "appFolder", all}, {"global", "legacy", all},
      {"global", "AppFolder", all},
  };
  for (const auto& [cloud, mode, want] : cases) EXPECT_EQ(auth::onedrive_scope(cloud, mode), want) << cloud << mode;
}

TEST(DeviceCodeResponse, StrictReader) {
  // Blanks around the object and an unknown member, even a nested one, are accepted.
  const auto got = auth::read_device_code_response(
      R"( {"device_code":"d","user_code":"U","verification_uri":"https://v","interval":5,"expires_in":900,"message":{"x":1}} )");
  EXPECT_EQ(got.device_code, "d");
  EXPECT_EQ(got.user_code, "U");
  EXPECT_EQ(got.verification_uri, "https://v");
  EXPECT_EQ(got.interval, 5u);
  EXPECT_EQ(got.expires_in, 900u);
  // In order: a number given as a string, a missing member, a misnamed one, a negative value, a
  // fraction form, a duplicate, trailing text and a non-object. Even 5.0 is refused, because the
  // intervals are read as unsigned integers.
  const std::string_view bad[] = {
      R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":"5","expires_in":900})",
      R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":5})",
      R"({"device_code":"d","user_code":"U","verification_url":"v","interval":5,"expires_in":900})",
      R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":-5,"expires_in":900})",
      R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":5.0,"expires_in":900})",
      R"({"device_code":"d","device_code":"e","user_code":"U","verification_uri":"v","interval":5,"expires_in":9})",
      R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":5,"expires_in":900} x)",
      R"([])",
  };
  for (std::string_view text : bad) {
    EXPECT_THROW(auth::read_device_code_response(text), quillora::json::ParseError) << text;
  }
}

TEST(DescribeHttpError, CategoryAndChain) {
  endpoints::Endpoints e;
  // The peer below waits 3 s, so a 300 ms limit makes the client give up long before a reply. It
  // is set before failure() builds its clients.
  e.oauth_timeout = 300ms;
  endpoints::set(e);
  auto failure = [](const std::string& address) -> std::string {
    auto client = auth::oauth_http_client();
    http::Request r;
    r.method = "POST";
    r.url = address;
    try {
      client.send(r);
    } catch (const http::HttpError& err) {
      return auth::describe_http_error("设备码请求失败", err);
    }
    // This text matches neither expected prefix, so a request that unexpectedly succeeds fails the
    // test.
    return "no failure";
  };
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once without
  // any outside network.
  const std::string refused = failure("http://127.0.0.1:1/common/oauth2/v2.0/devicecode");
  EXPECT_TRUE(refused.starts_with("设备码请求失败: 连接失败；error sending request for url (http://127.0.0.1:1/"))
      << refused;
  HttpPeer silent([](const auto&) {
    ScriptedResponse r{200};
    r.delay = 3s;
    return r;
  });
  const std::string timed_out = failure(silent.url("/token"));
  EXPECT_TRUE(timed_out.starts_with("设备码请求失败: 请求超时；")) << timed_out;
  // Keeps the 300 ms limit from reaching tests that run later in the same process.
  endpoints::reset();

  // The empty entry and the repeated b are dropped.
  EXPECT_EQ(auth::join_error_chain({"a", "b", "b", "", "c"}), "a -> b -> c");
  // The chain stops after the error and three causes, so six entries become four.
  EXPECT_EQ(auth::join_error_chain({"e", "c1", "c2", "c3", "c4", "c5"}), "e -> c1 -> c2 -> c3");
}

}  // namespace
