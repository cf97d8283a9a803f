// The cloud sign-in and token storage commands, through dispatch_command,
// against the identity and Baidu OAuth doubles on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lock/secret.h"
#include "sync/baidu_auth.h"
#include "bridge/app_state.h"
#include "support/baidu_oauth_peer.h"
#include "support/credential_dir.h"
#include "support/identity_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"
#include "sync/baidu/client.h"
#include "cloud_office/endpoints.h"
#include "sync/watcher_control.h"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::invoke;
using testing::PollStep;
using testing::value_of;
namespace endpoints = cloud_office::endpoints;
namespace watcher = sync::watcher_control;

// Gives each test its own app on a temporary folder and two identity peers, one for each cloud, so
// a test can see which one a command called. dir is declared before app, so the folder exists
// before the app opens its database and outlives it.
struct CloudAuthTest : testing::CredentialDirTest {
  testing::TempDir dir;
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  testing::GateFlag gate;
  testing::IdentityPeer global;
  testing::IdentityPeer china;
  // Guards events, which the handler may fill from another thread while the test reads it.
  std::mutex events_mutex;
  std::vector<std::string> events;

  // The base class goes first so that the credential folder is ready. The endpoints must be set
  // before a command sends anything.
  void SetUp() override {
    CredentialDirTest::SetUp();
    gate.install(app);
    endpoints::Endpoints e;
    e.identity_global = global.base();
    e.identity_china = china.base();
    // Short limits let the tests with a stalled peer finish in about a second and a half.
    e.oauth_timeout = 1500ms;
    e.oauth_connect_timeout = 1000ms;
    endpoints::set(e);
    // Keeps the event's name and drops its payload and target, since the tests compare names and
    // counts.
    app.events = [this](std::string_view name, const Json&, std::optional<std::string>) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name);
    };
  }
  // Endpoints and Baidu settings are shared by the whole process, so they are put back for the
  // next test. Resetting Baidu here too means the derived fixture needs no TearDown.
  void TearDown() override {
    endpoints::reset();
    sync::baidu::reset_settings();
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen_events() {
    std::lock_guard lock(events_mutex);
    return events;
  }
};

// ---- OneDrive ----

TEST_F(CloudAuthTest, OnedriveDeviceCodeBodyScopeAndCloud) {
  const Json code = value_of(invoke(app, "onedrive_get_device_code",
                                    {{"clientId", " id 1 "}, {"clientSecret", "never-sent"}}));
  // The dump is compared as text, which fixes the order of the fields as well as their values.
  EXPECT_EQ(code.dump(),
            R"({"device_code":"dc-1","user_code":"UC1","verification_uri":"https://login.example/device","interval":5,"expires_in":900})");
  ASSERT_EQ(global.requests().size(), 1u);
  const auto sent = global.requests()[0];
  EXPECT_EQ(sent.target, "/common/oauth2/v2.0/devicecode");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  // The client id keeps its outer spaces and is percent-encoded with %20, not "+". The secret is
  // required as an argument but is not sent at this step.
  EXPECT_EQ(sent.body, "client_id=%20id%201%20&scope=Files.ReadWrite.AppFolder%20offline_access");

  // cloud, root mode -> peer and scope
  const std::tuple<Json, Json, testing::IdentityPeer*, std::string> cases[] = {
      {"cn", "appFolder", &china, "Files.ReadWrite%20offline_access"},
      {"21vianet", nullptr, &china, "Files.ReadWrite%20offline_access"},
      {"CN", nullptr, &global, "Files.ReadWrite.AppFolder%20offline_access"},
      {" cn", "appFolder", &global, "Files.ReadWrite.AppFolder%20offline_access"},
      {nullptr, "legacy", &global, "Files.ReadWrite%20offline_access"},
      {"global", "AppFolder", &global, "Files.ReadWrite%20offline_access"},
  };
  // Cloud names match exactly, so "CN" and " cn" go to the global peer. China gets the wide scope
  // even with "appFolder". On the global cloud, null or exactly "appFolder" gives the app folder
  // scope, while "legacy" and "AppFolder" give the wide one.
  for (const auto& [cloud, mode, peer, scope] : cases) {
    // Counting on the expected peer shows that the request went there and was sent once.
    const std::size_t before = peer->requests().size();
    value_of(invoke(app, "onedrive_get_device_code",
                    {{"clientId", "c"}, {"clientSecret", ""}, {"cloud", cloud}, {"rootMode", mode}}));
    ASSERT_EQ(peer->requests().size(), before + 1) << cloud.dump();
    EXPECT_EQ(peer->requests().back().body, "client_id=c&scope=" + scope) << cloud.dump() << mode.dump();
  }

  const std::size_t before = global.requests().size();
  // U+3000 is the ideographic space, so "blank" covers more than ASCII whitespace.
  EXPECT_EQ(error_of(invoke(app, "onedrive_get_device_code", {{"clientId", " \t\u3000"}, {"clientSecret", ""}})),
            "Microsoft OAuth Client ID 未配置");
  EXPECT_EQ(global.requests().size(), before) << "a blank client id sends nothing";
  // The secret may be empty but its key must be there; a missing key is refused before the command
  // runs.
  EXPECT_EQ(error_of(invoke(app, "onedrive_get_device_code", {{"clientId", "c"}})),
            "invalid args `clientSecret` for command `onedrive_get_device_code`: command onedrive_get_device_code "
            "missing required key clientSecret");
}

TEST_F(CloudAuthTest, OnedriveDeviceCodeFailures) {
  // The handler answers each request in place of the peer's normal reply until another one is set.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 400, .body = R"({"error":"invalid_client"})"};
  });
  EXPECT_EQ(error_of(invoke(app, "onedrive_get_device_code", {{"clientId", "c"}, {"clientSecret", ""}})),
            R"(设备码请求失败 (HTTP 400 Bad Request): {"error":"invalid_client"})");
  // In order: interval missing, interval written as 5.0 where an integer is needed, and text after
  // the closing brace. All three end in the same decoding error.
  const std::string bad_bodies[] = {
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})",
      R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":5.0,"expires_in":900})",
      R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":5,"expires_in":900} and more)",
  };
  for (const std::string& body : bad_bodies) {
    // The body is captured by value, so the handler holds its own text.
    global.set_fault([body](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
      return testing::ScriptedResponse{.status = 200, .body = body};
    });
    EXPECT_EQ(error_of(invoke(app, "onedrive_get_device_code", {{"clientId", "c"}, {"clientSecret", ""}})),
              "解析设备码响应失败: error decoding response body")
        << body;
  }
  // The peer waits 5 s and the client's limit is 1.5 s. Finishing under 4 s shows that the client
  // gave up and did not wait for the reply.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .delay = 5s};
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string stalled =
      error_of(invoke(app, "onedrive_get_device_code", {{"clientId", "c"}, {"clientSecret", ""}}));
  EXPECT_TRUE(stalled.starts_with("设备码请求失败: 请求超时；")) << stalled;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // Starts from the current endpoints so that the timeouts stay. Nothing is expected to listen on
  // port 1, so the connection is refused at once.
  endpoints::Endpoints e = endpoints::current();
  e.identity_global = "http://127.0.0.1:1";
  endpoints::set(e);
  const std::string refused =
      error_of(invoke(app, "onedrive_get_device_code", {{"clientId", "c"}, {"clientSecret", ""}}));
  EXPECT_TRUE(refused.starts_with("设备码请求失败: 连接失败；error sending request for url (http://127.0.0.1:1/"))
      << refused;
}

TEST_F(CloudAuthTest, OnedrivePollTable) {
  struct Case {
    PollStep step;
    std::string want;  // the reply's JSON, or "!" and the error's start
  };
  // Pending and slow down look the same to the caller, and expiry is a status, but denial is an
  // error. A missing refresh token gives null, while a missing expires_in fails, even though the
  // reply shows expires_in as null on success.
  const Case cases[] = {
      {PollStep::kPending, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kSlowDown, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kExpired, R"({"expires_in":null,"status":"expired","access_token":null,"refresh_token":null})"},
      {PollStep::kDenied, R"(!授权失败: {"error":"access_denied")"},
      {PollStep::kSuccess, R"({"expires_in":null,"status":"authorized","access_token":"at-1","refresh_token":"rt-1"})"},
      {PollStep::kSuccessNoRefresh,
       R"({"expires_in":null,"status":"authorized","access_token":"at-2","refresh_token":null})"},
      {PollStep::kSuccessNoExpiry, "!解析 Token 响应失败: missing field `expires_in`"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A code of its own for each row keeps one row's scripted step away from the next. The seventh
    // and last is code-7, which is checked below.
    const std::string code = "code-" + std::to_string(++n);
    global.script(code, {c.step});
    const auto reply = invoke(app, "onedrive_poll_token",
                              {{"clientId", "c"}, {"clientSecret", " s "}, {"deviceCode", code}});
    // substr(1) drops the "!" marker. Errors are compared by their start because the peer's body
    // may go on after it.
    if (c.want.starts_with("!")) {
      EXPECT_TRUE(error_of(reply).starts_with(c.want.substr(1))) << error_of(reply);
    } else {
      EXPECT_EQ(value_of(reply).dump(), c.want) << n;
    }
  }
  // The last request shows that a secret which is not blank is sent with its spaces.
  const auto fields = testing::form_fields(global.requests().back().body);
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                        {"client_id", "c"},
                                                        {"device_code", "code-7"},
                                                        {"client_secret", " s "}}));
  // Unlike the device code request, the poll does not refuse an empty client id.
  value_of(invoke(app, "onedrive_poll_token", {{"clientId", ""}, {"clientSecret", " "}, {"deviceCode", "x"}}));
  EXPECT_EQ(testing::form_fields(global.requests().back().body),
            (std::map<std::string, std::string>{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                {"client_id", ""},
                                                {"device_code", "x"}}))
      << "a blank secret is left out, an empty client id is sent";

  // Status rows the script cannot give.
  const std::tuple<int, std::string, std::string> raw[] = {
      {500, R"({"error":"authorization_pending"})",
       R"(Token 请求失败 (HTTP 500 Internal Server Error): {"error":"authorization_pending"})"},
      {401, "no", "Token 请求失败 (HTTP 401 Unauthorized): no"},
      {200, R"({"access_token":"a","expires_in":1} x)", "解析 Token 响应失败: "},
      {400, R"({"error":"x","error_description":"still authorization_pending"})", "<pending>"},
  };
  // "authorization_pending" counts as pending with status 400, even inside the description of
  // another error. The same word with status 500 is a failure.
  for (const auto& [status, body, want] : raw) {
    // Both values are captured by copy, so the handler does not refer to the loop's variables.
    global.set_fault([status, body](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
      return testing::ScriptedResponse{.status = status, .body = body};
    });
    const auto reply = invoke(app, "onedrive_poll_token", {{"clientId", "c"}, {"clientSecret", ""}, {"deviceCode", "d"}});
    if (want == "<pending>") {
      EXPECT_EQ(value_of(reply)["status"], "pending");
    } else {
      EXPECT_TRUE(error_of(reply).starts_with(want)) << error_of(reply);
    }
  }
}

TEST_F(CloudAuthTest, OnedriveExchange) {
  // The peer renews this refresh token and answers others with invalid_grant, as "stale" shows
  // below.
  global.accepted_refresh_token = "rt-old";
  const Json renewed = value_of(invoke(app, "onedrive_exchange_token",
                                       {{"clientId", "c 1"}, {"clientSecret", " s&e "}, {"refreshToken", "rt-old"}}));
  EXPECT_EQ(renewed.dump(), R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3599})");
  // The "&" in the secret is sent as %26; unencoded it would start a new form field. The outer
  // spaces are kept.
  EXPECT_EQ(global.requests().back().body,
            "grant_type=refresh_token&client_id=c%201&refresh_token=rt-old&client_secret=%20s%26e%20");
  // A secret of spaces alone is left out of the body, as in the poll.
  value_of(invoke(app, "onedrive_exchange_token", {{"clientId", "c"}, {"clientSecret", "  "}, {"refreshToken", "rt-old"}}));
  EXPECT_EQ(global.requests().back().body, "grant_type=refresh_token&client_id=c&refresh_token=rt-old");

  EXPECT_TRUE(error_of(invoke(app, "onedrive_exchange_token",
                              {{"clientId", "c"}, {"clientSecret", ""}, {"refreshToken", "stale"}}))
                  .starts_with(R"(刷新 Token 失败 (HTTP 400 Bad Request): {"error":"invalid_grant")"));
  // A renewal without a new refresh token gives an empty string here, where the poll gives null.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .body = R"({"access_token":"a","expires_in":10})"};
  });
  EXPECT_EQ(value_of(invoke(app, "onedrive_exchange_token",
                            {{"clientId", "c"}, {"clientSecret", ""}, {"refreshToken", "rt-old"}}))
                .dump(),
            R"({"access_token":"a","refresh_token":"","expires_in":10})");
  // expires_in is required, so a reply without it fails even though it carries an access token.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .body = R"({"access_token":"a"})"};
  });
  EXPECT_TRUE(error_of(invoke(app, "onedrive_exchange_token",
                              {{"clientId", "c"}, {"clientSecret", ""}, {"refreshToken", "rt-old"}}))
                  .starts_with("解析刷新响应失败: missing field `expires_in`"));
}

TEST_F(CloudAuthTest, OnedriveTokenStorage) {
  // With nothing stored, reading gives null and clearing still succeeds.
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token")), nullptr);
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token", {{"cloud", "cn"}})), nullptr);
  EXPECT_EQ(value_of(invoke(app, "onedrive_clear_token")), nullptr);

  // The two clouds have separate entries, so the second save must not replace the first. An empty
  // refresh token is accepted.
  value_of(invoke(app, "onedrive_save_token", {{"accessToken", "A-cn"}, {"refreshToken", ""}, {"cloud", "cn"}}));
  value_of(invoke(app, "onedrive_save_token", {{"accessToken", "A-g"}, {"refreshToken", "R-g"}}));
  // rfind with position 0 tests the start of the file: the record is sealed on disk, not plain
  // token text.
  EXPECT_EQ(testing::read_file(file(".quillora-onedrive-china")).rfind("quillora-sealed-v1:", 0), 0u);
  // "china" and "21vianet" read the entry saved under "cn", while "CN" and null read the global
  // one. expires_in is 0 in each row.
  const std::tuple<Json, std::string> reads[] = {
      {"china", R"({"access_token":"A-cn","refresh_token":"","expires_in":0})"},
      {"21vianet", R"({"access_token":"A-cn","refresh_token":"","expires_in":0})"},
      {"CN", R"({"access_token":"A-g","refresh_token":"R-g","expires_in":0})"},
      {nullptr, R"({"access_token":"A-g","refresh_token":"R-g","expires_in":0})"},
  };
  for (const auto& [cloud, want] : reads) {
    EXPECT_EQ(value_of(invoke(app, "onedrive_get_token", {{"cloud", cloud}})).dump(), want) << cloud.dump();
  }

  // CR LF line ends, a lone line feed, an empty record, the older China entry.
  secret::write_secret(".quillora-onedrive-global", "A\r\nR\r\nextra");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token")).dump(), R"({"access_token":"A","refresh_token":"R","expires_in":0})");
  // A lone line feed is a record with two empty tokens, which differs from the empty record below
  // that reads as null.
  secret::write_secret(".quillora-onedrive-global", "\n");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token")).dump(), R"({"access_token":"","refresh_token":"","expires_in":0})");
  secret::write_secret(".quillora-onedrive-global", "");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token")), nullptr);

  secret::write_secret(".quillora-onedrive", "old-A\nold-R");
  // Clearing China must remove the older entry as well, or the next read would fall back to it and
  // bring the old tokens back.
  value_of(invoke(app, "onedrive_clear_token", {{"cloud", "china"}}));
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token", {{"cloud", "cn"}})), nullptr) << "both China entries cleared";
  // With no newer China entry stored, the older one is read.
  secret::write_secret(".quillora-onedrive", "old-A\nold-R");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token", {{"cloud", "cn"}})).dump(),
            R"({"access_token":"old-A","refresh_token":"old-R","expires_in":0})");
  // The prefix is right but the rest cannot be opened, so the entry exists and is unreadable.
  testing::write_file(file(".quillora-onedrive-china"), "quillora-sealed-v1:damaged");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token", {{"cloud", "cn"}}))["access_token"], "old-A")
      << "an unreadable China entry falls back to the older one";
  value_of(invoke(app, "onedrive_clear_token"));
  EXPECT_TRUE(secret::read_secret(".quillora-onedrive")) << "clearing the global cloud leaves the older entry";
  // None of the OneDrive saves and clears above sends an event, unlike the Baidu ones.
  EXPECT_TRUE(seen_events().empty());
}

// ---- OneNote ----

TEST_F(CloudAuthTest, OnenoteSignIn) {
  // The client id goes out with its spaces, and é becomes its two UTF-8 bytes, %C3%A9. Unlike the
  // OneDrive request, this one sends the secret.
  const Json code = value_of(invoke(app, "onenote_get_device_code",
                                    {{"clientId", " a&b=c+d/é "}, {"clientSecret", " s 1 "}}));
  EXPECT_EQ(code["device_code"], "dc-1");
  EXPECT_EQ(global.requests().back().body,
            "client_id=%20a%26b%3Dc%2Bd%2F%C3%A9%20&scope=Notes.Read%20Mail.Read%20Calendars.Read%20Contacts.Read"
            "%20Tasks.Read%20offline_access%20User.Read&client_secret=%20s%201%20");
  // A blank secret is left out, and "china" sends the request to the other peer.
  value_of(invoke(app, "onenote_get_device_code", {{"clientId", "c"}, {"clientSecret", " \t"}, {"cloud", "china"}}));
  EXPECT_EQ(china.requests().back().body.find("client_secret"), std::string::npos);
  // A client id of spaces is refused here, although the poll below sends one unchanged.
  EXPECT_EQ(error_of(invoke(app, "onenote_get_device_code", {{"clientId", "   "}, {"clientSecret", ""}})),
            "Microsoft OAuth Client ID 未配置");

  struct Case {
    PollStep step;
    std::string want;
  };
  // Differs from the OneDrive table in two rows: a denial names the HTTP status, and a reply
  // without expires_in still counts as authorized. The peer numbers its tokens by success, so the
  // second one is at-2 and rt-2.
  const Case cases[] = {
      {PollStep::kPending, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kSlowDown, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kExpired, R"({"expires_in":null,"status":"expired","access_token":null,"refresh_token":null})"},
      {PollStep::kDenied, R"(!OneNote 授权失败 (HTTP 400 Bad Request): {"error":"access_denied")"},
      {PollStep::kSuccessNoRefresh,
       R"({"expires_in":null,"status":"authorized","access_token":"at-1","refresh_token":null})"},
      {PollStep::kSuccessNoExpiry,
       R"({"expires_in":null,"status":"authorized","access_token":"at-2","refresh_token":"rt-2"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row again has its own device code, so one row's step cannot answer another's poll.
    const std::string device = "on-" + std::to_string(++n);
    global.script(device, {c.step});
    const auto reply = invoke(app, "onenote_poll_token", {{"clientId", " "}, {"clientSecret", "s"}, {"deviceCode", device}});
    if (c.want.starts_with("!")) {
      EXPECT_TRUE(error_of(reply).starts_with(c.want.substr(1))) << error_of(reply);
    } else {
      EXPECT_EQ(value_of(reply).dump(), c.want) << n;
    }
  }
  EXPECT_EQ(testing::form_fields(global.requests().back().body).at("client_id"), " ")
      << "the poll sends a blank client id unchanged";

  // Text after the JSON object makes the whole reply invalid.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .body = R"({"device_code":"d"} trailing)", .delay = 0ms};
  });
  EXPECT_EQ(error_of(invoke(app, "onenote_get_device_code", {{"clientId", "c"}, {"clientSecret", ""}})),
            "解析 OneNote 授权响应失败: error decoding response body");
  // A stalled identity host ends within the client's limit instead of hanging.
  global.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .delay = 5s};
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(error_of(invoke(app, "onenote_poll_token", {{"clientId", "c"}, {"clientSecret", ""}, {"deviceCode", "d"}}))
                  .starts_with("OneNote Token 请求失败: error sending request"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// ---- Baidu ----

struct BaiduAuthCommandsTest : CloudAuthTest {
  testing::BaiduOAuthPeer baidu;
  // The base fixture runs first, then the Baidu client is pointed at its own peer. The base
  // TearDown resets these settings.
  void SetUp() override {
    CloudAuthTest::SetUp();
    sync::baidu::set_settings(baidu.settings());
  }
};

TEST_F(BaiduAuthCommandsTest, DeviceCodeQueryAndReply) {
  // These characters show the query's form encoding: the space becomes "+", "*" stays and "~"
  // becomes %7E. The OneDrive body writes a space as %20.
  baidu.client_id = "app key*~";
  const Json code = value_of(invoke(app, "baidu_get_device_code", {{"clientId", "app key*~"}}));
  EXPECT_EQ(code.dump(),
            R"({"device_code":"bdc-1","user_code":"bu1","verification_uri":"https://openapi.example/device","interval":5,"expires_in":300})");
  // The parameters travel in the query and the body is empty.
  EXPECT_EQ(baidu.requests().back().target,
            "/oauth/2.0/device/code?response_type=device_code&client_id=app+key*%7E&scope=basic%2Cnetdisk");
  EXPECT_TRUE(baidu.requests().back().body.empty());

  // interval is missing here. Baidu's field is verification_url, while the command's reply calls
  // it verification_uri.
  baidu.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .body = R"({"device_code":"d","user_code":"u","verification_url":"v","expires_in":1})"};
  });
  EXPECT_EQ(error_of(invoke(app, "baidu_get_device_code", {{"clientId", "x"}})), "解析响应失败: error decoding response body");
  // For the device code, a failed request puts the peer's body in the error text.
  baidu.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 503, .body = "busy"};
  });
  EXPECT_EQ(error_of(invoke(app, "baidu_get_device_code", {{"clientId", "x"}})),
            "设备码请求失败 (HTTP 503 Service Unavailable): busy");
}

TEST_F(BaiduAuthCommandsTest, PollDecisionOrder) {
  struct Case {
    PollStep step;
    std::string want;
  };
  // Success here reports the real lifetime. A denial gives a fixed text without the peer's body,
  // and a reply without a refresh token is an error although its status is 200.
  const Case cases[] = {
      {PollStep::kPending, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kSlowDown, R"({"expires_in":null,"status":"pending","access_token":null,"refresh_token":null})"},
      {PollStep::kExpired, R"({"expires_in":null,"status":"expired","access_token":null,"refresh_token":null})"},
      {PollStep::kDenied, "!百度授权失败，请检查应用配置并重新授权"},
      {PollStep::kSuccess,
       R"({"expires_in":2592000,"status":"authorized","access_token":"bat-1","refresh_token":"brt-1"})"},
      {PollStep::kSuccessNoRefresh, "!Token 请求失败 (HTTP 200 OK)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string device = "b-" + std::to_string(++n);
    baidu.script(device, {c.step});
    const auto reply = invoke(app, "baidu_poll_token",
                              {{"clientId", "app-key"}, {"clientSecret", "app-secret"}, {"deviceCode", device}});
    if (c.want.starts_with("!")) {
      EXPECT_EQ(error_of(reply), c.want.substr(1)) << n;
    } else {
      EXPECT_EQ(value_of(reply).dump(), c.want) << n;
    }
  }
  // The sixth row is the last one sent, hence b-6. The client secret is part of the address, which
  // matters for the error texts tested further down.
  EXPECT_EQ(baidu.requests().back().target,
            "/oauth/2.0/token?grant_type=device_token&code=b-6&client_id=app-key&client_secret=app-secret");

  // Raw replies: the status-400 skip, the error-reply test, pending before expired.
  const std::tuple<int, std::string, std::string> raw[] = {
      {500, R"({"error":"authorization_pending"})", "pending"},
      {500, "authorization_pending", "!Token 请求失败 (HTTP 500 Internal Server Error)"},
      {400, "authorization_pending", "pending"},
      {400, R"({"error":"authorization_pending","error_description":"expired soon"})", "pending"},
      {400, R"({"error":"x","error_description":"code has expired"})", "expired"},
  };
  // A JSON error counts as pending even with status 500, but the bare word does so with 400 and
  // not with 500. The fourth row holds both "authorization_pending" and "expired" and must stay
  // pending, or the sign-in would end too early.
  for (const auto& [status, body, want] : raw) {
    baidu.set_fault([status, body](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
      return testing::ScriptedResponse{.status = status, .body = body};
    });
    const auto reply = invoke(app, "baidu_poll_token", {{"clientId", "a"}, {"clientSecret", "s"}, {"deviceCode", "d"}});
    if (want.starts_with("!")) {
      EXPECT_EQ(error_of(reply), want.substr(1)) << body;
    } else {
      EXPECT_EQ(value_of(reply)["status"], want) << body;
    }
  }
}

TEST_F(BaiduAuthCommandsTest, ExchangeAndTextsWithoutQuery) {
  // The peer accepts this refresh token, so "other" is answered with status 400.
  baidu.accepted_refresh_token = "brt-old";
  EXPECT_EQ(value_of(invoke(app, "baidu_exchange_token",
                            {{"clientId", "app-key"}, {"clientSecret", "app-secret"}, {"refreshToken", "brt-old"}}))
                .dump(),
            R"({"access_token":"bat-1","refresh_token":"brt-1","expires_in":2592000})");
  EXPECT_FALSE(secret::read_secret(".quillora-baidu")) << "the exchange stores nothing";
  // The error names the status but leaves out the peer's body.
  EXPECT_EQ(error_of(invoke(app, "baidu_exchange_token",
                            {{"clientId", "app-key"}, {"clientSecret", "app-secret"}, {"refreshToken", "other"}})),
            "百度授权刷新失败 (HTTP 400 Bad Request)，请重新授权");
  // Status 200 with an error field is still a failure. The code is reduced before it is shown:
  // "invalid grant!" loses its space and "!" and appears as "invalidgrant".
  baidu.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 200, .body = R"({"error":"invalid grant!"})"};
  });
  EXPECT_EQ(error_of(invoke(app, "baidu_exchange_token", {{"clientId", "a"}, {"clientSecret", "s"}, {"refreshToken", "r"}})),
            "百度授权刷新失败: invalidgrant，请重新授权");

  // A dead host: the text names the address without the query (secret, codes).
  sync::baidu::BaiduSettings s = baidu.settings();
  // Nothing is expected to listen there, so the request fails before a reply and the error text is
  // built from the address.
  s.oauth_host = "127.0.0.1:1";
  sync::baidu::set_settings(s);
  for (const char* name : {"baidu_poll_token", "baidu_exchange_token"}) {
    // One set of arguments serves both commands: the poll needs deviceCode and the exchange
    // refreshToken, and the spare one is ignored.
    const std::string text = error_of(invoke(app, name,
                                             {{"clientId", "a"},
                                              {"clientSecret", "top-secret"},
                                              {"deviceCode", "dev-code"},
                                              {"refreshToken", "refresh-secret"}}));
    EXPECT_NE(text.find("error sending request"), std::string::npos) << text;
    // "grant_type" is not secret, but finding it would mean that the query had been kept.
    for (const char* hidden : {"top-secret", "dev-code", "refresh-secret", "grant_type"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
  }
}

TEST_F(BaiduAuthCommandsTest, SaveGetClearStopTheWatcherAndAnnounce) {
  auto state = app.sync_state;
  // Places a handle in active without starting a watcher, so a stop shows as active becoming
  // empty. The state's mutex must be held while active is changed.
  auto install_watcher = [&] {
    watcher::WatcherHandle handle;
    handle.joins = state->joins;
    std::lock_guard lock(state->mutex);
    state->active = std::move(handle);
  };
  install_watcher();
  // The counter is shared by the process and earlier tests may have raised it, so later checks are
  // relative to this value.
  const std::uint64_t g0 = sync::baidu_auth::baidu_auth_generation.load();
  value_of(invoke(app, "baidu_save_token", {{"accessToken", "A"}, {"refreshToken", "R"}}));
  // The record has four lines: access token, refresh token, expiry and client id.
  EXPECT_EQ(*secret::read_secret(".quillora-baidu"), "A\nR\n0\n") << "no expiry: 0, no client id: empty last line";
  EXPECT_EQ(sync::baidu_auth::baidu_auth_generation.load(), g0 + 1);
  EXPECT_FALSE(state->active) << "saving stops the watcher";
  // A successful save sends exactly one event.
  EXPECT_EQ(seen_events(), std::vector<std::string>{"quillora-sync-config-changed"});
  EXPECT_EQ(value_of(invoke(app, "baidu_get_token")).dump(), R"({"access_token":"A","refresh_token":"R","expires_in":0})");

  // Taken before the call, so the stored expiry cannot be earlier than this time plus 100.
  const auto before = std::chrono::system_clock::now();
  value_of(invoke(app, "baidu_save_token", {{"accessToken", "A2"}, {"refreshToken", "R2"}, {"expiresIn", 100}, {"clientId", "cid"}}));
  const std::string record = *secret::read_secret(".quillora-baidu");
  // "A2", "R2" and their line feeds take six characters, so the expiry starts at index 6 and runs
  // to the last line feed.
  const auto expiry = std::stoll(record.substr(6, record.rfind('\n') - 6));
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // The record holds a point in time in seconds, not the lifetime of 100. Two seconds are allowed
  // for the call itself.
  EXPECT_GE(expiry, now_s + 100);
  EXPECT_LE(expiry, now_s + 102);
  EXPECT_TRUE(record.ends_with("\ncid"));
  // The stored expiry is not handed back; the reply says 0.
  EXPECT_EQ(value_of(invoke(app, "baidu_get_token"))["expires_in"], 0);

  // A record with one line still reads: its CR is dropped and the refresh token is empty.
  secret::write_secret(".quillora-baidu", "only\r\n");
  EXPECT_EQ(value_of(invoke(app, "baidu_get_token")).dump(), R"({"access_token":"only","refresh_token":"","expires_in":0})");

  // Argument errors come before any effect.
  install_watcher();
  // A negative number, a fraction and a numeric string are each refused, so the expiry must be a
  // whole number of zero or more.
  for (const Json& bad : {Json(-1), Json(1.5), Json("10")}) {
    const std::string text =
        error_of(invoke(app, "baidu_save_token", {{"accessToken", "X"}, {"refreshToken", "Y"}, {"expiresIn", bad}}));
    EXPECT_TRUE(text.starts_with("invalid args `expiresIn` for command `baidu_save_token`: ")) << text;
  }
  EXPECT_TRUE(state->active) << "a refused call leaves the watcher";

  // Clearing stops the watcher just as saving does, so it cannot go on with tokens that are gone.
  value_of(invoke(app, "baidu_clear_token"));
  EXPECT_FALSE(state->active);
  EXPECT_EQ(value_of(invoke(app, "baidu_get_token")), nullptr);
  value_of(invoke(app, "baidu_clear_token"));
  // Two saves and two clears make four events; the three refused calls add none.
  EXPECT_EQ(seen_events().size(), 4u) << "clearing with nothing stored still announces";
  // The generation follows the same four calls, including the clear that found nothing.
  EXPECT_EQ(sync::baidu_auth::baidu_auth_generation.load(), g0 + 4);
}

// A full credential folder: the save fails with the store's text, sends no
// event, and the old record still reads. Needs a small tmpfs over the folder.
TEST_F(BaiduAuthCommandsTest, SaveOnAFullFolderKeepsTheOldRecord) {
  const std::string folder = testing::credential_dir().string();
  // Mounting usually needs root, so the test is skipped where it fails. The mount comes before the
  // first save because it hides what the folder held.
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + folder + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Unmounts in its destructor, so the folder is released on every way out of the test. It is
  // created after the mount succeeded, so a skipped test unmounts nothing.
  struct Unmount {
    std::string folder;
    ~Unmount() { (void)std::system(("umount '" + folder + "'").c_str()); }
  } unmount{folder};
  // Both records must be stored before the folder is filled, since they are what the failed saves
  // have to leave intact.
  value_of(invoke(app, "baidu_save_token", {{"accessToken", "OLD"}, {"refreshToken", "R"}}));
  const std::string onedrive_before = "kept";
  value_of(invoke(app, "onedrive_save_token", {{"accessToken", onedrive_before}, {"refreshToken", "r"}}));
  {
    std::ofstream filler(testing::credential_dir() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes blocks until the stream reports an error, which means that the small tmpfs is full.
    // Leaving the scope closes the file before the next save.
    while (filler.write(block.data(), block.size())) {
    }
  }
  // Counted after the first save, whose own event must not be mistaken for one from the failed
  // save.
  const std::size_t events_before = seen_events().size();
  // Each token is two blocks long, so the new record needs far more room than the old one.
  const std::string big(8192, 'T');
  const std::string baidu_error = error_of(invoke(app, "baidu_save_token", {{"accessToken", big}, {"refreshToken", big}}));
  // "<ok: null>" is what error_of gives for a call that succeeded, so any other text means that
  // the save failed.
  EXPECT_NE(baidu_error, "<ok: null>");
  EXPECT_EQ(seen_events().size(), events_before) << "a failed save announces nothing";
  // Reading the old token shows that the failed save did not cut short or replace the stored
  // record.
  EXPECT_EQ(value_of(invoke(app, "baidu_get_token"))["access_token"], "OLD");
  // The OneDrive save goes to the same full folder and must keep its old record too.
  EXPECT_NE(error_of(invoke(app, "onedrive_save_token", {{"accessToken", big}, {"refreshToken", big}})), "<ok: null>");
  EXPECT_EQ(value_of(invoke(app, "onedrive_get_token"))["access_token"], onedrive_before);
  std::filesystem::remove(testing::credential_dir() / "filler");
}

}  // namespace
}  // namespace quillora::commands
