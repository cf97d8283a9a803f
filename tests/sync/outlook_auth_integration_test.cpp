/*
 * Runs the device-code sign-in and the token refresh against two local peers, one for the identity
 * service and one for Graph. start_device_login opens a session, and poll_device_login reports its
 * state until a token reply arrives, then reads the account from Graph and stores the credentials.
 * Scripted replies are used up in order, so a test must queue them in the order it polls.
 * Endpoints, settings and the one pending login are process-wide, which is why the fixture
 * installs them in its constructor and clears them in its destructor.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "support/credential_dir.h"
#include "support/outlook_identity_peer.h"
#include "support/temp_dir.h"
#include "cloud_office/endpoints.h"
#include "sync/outlook_notes/settings.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/device_login.h"
#include "sync/outlook_notes/oauth.h"

namespace quillora::sync::outlook_notes {

using cloud_office::Credentials;
using cloud_office::channel_scope;
using cloud_office::check_channel_permission;
using cloud_office::load_outlook_credentials;

namespace {

using namespace std::chrono_literals;
using quillora::testing::OutlookIdentityPeer;
using quillora::testing::ScriptedResponse;
using quillora::testing::form_field;

// Has the UUID form that start_device_login demands; an email address in its place is refused
// below.
constexpr const char* kClient = "00000000-0000-0000-0000-00000000000a";

class OutlookAuth : public quillora::testing::CredentialDirTest {
 protected:
  OutlookAuth() : certs(quillora::testing::make_test_certificates()), identity(certs), graph({}, certs) {
    // The temporary stream closes at the end of this statement, so the certificate file is
    // complete before the endpoints refer to it.
    std::ofstream(dir / "ca.pem") << certs.ca_pem;
    cloud_office::endpoints::Endpoints e;
    e.identity_global = identity.base();
    e.graph_global = graph.url("/v1.0");
    e.ca_file = (dir / "ca.pem").string();
    e.oauth_timeout = 5'000ms;
    e.graph_time_unit = 20ms;
    cloud_office::endpoints::set(e);
    OutlookSettings o;
    // Sign-in pages are accepted only on listed hosts. The peer's numeric address is allowed here,
    // while "localhost" stays refused even though it names the same machine.
    o.verification_hosts = {"127.0.0.1"};
    set_settings(o);
    EXPECT_TRUE(clear_pending_login());
  }
  ~OutlookAuth() override {
    reset_settings();
    (void)clear_pending_login();
    cloud_office::endpoints::reset();
  }

  // Queues the account reply that a poll fetches once it has both tokens. A poll that fails
  // earlier does not use it, so it is queued only for polls that get that far.
  void me(Json body) {
    ScriptedResponse r;
    r.body = body.dump();
    graph.enqueue(r);
  }
  // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value;
  // a failed start yields an empty id.
  std::string login() {
    auto s = start_device_login(kClient, false);
    EXPECT_TRUE(s) << s.error();
    return s ? (*s)["session_id"].get<std::string>() : "";
  }

  quillora::testing::TempDir dir;
  // Must stay declared before the two peers: members are initialised in declaration order, and
  // both peers are built from these certificates.
  quillora::testing::TestCertificates certs;
  OutlookIdentityPeer identity;
  quillora::testing::HttpPeer graph;
};

TEST_F(OutlookAuth, DeviceCodeSignInStoresTheAccount) {
  // Surrounding spaces are trimmed but the braces are kept, both in the form sent and in the
  // stored client id.
  auto session = start_device_login("  {" + std::string(kClient) + "}  ", false);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)["user_code"], "ABCD-EFGH");
  EXPECT_EQ((*session)["expires_in"], 900);
  EXPECT_EQ((*session)["interval"], 5);
  EXPECT_EQ((*session)["session_id"].get<std::string>().size(), 36u);
  // Collects the keys in iteration order, so the check covers the order of the members and also
  // shows that the device code is not handed to the caller.
  std::vector<std::string> keys;
  for (auto it = session->begin(); it != session->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "user_code", "verification_uri", "expires_in", "interval"}));
  const auto device = identity.device_forms().at(0);
  EXPECT_EQ(form_field(device, "client_id"), "{" + std::string(kClient) + "}");
  EXPECT_EQ(form_field(device, "scope"), channel_scope("notes"));
  const std::string id = (*session)["session_id"];

  // One reply for each of the three polls below. Pending and slow_down leave the session open, so
  // the same id can be polled again.
  identity.script_token(OutlookIdentityPeer::oauth_error("authorization_pending"));
  identity.script_token(OutlookIdentityPeer::oauth_error("slow_down"));
  identity.script_token(OutlookIdentityPeer::tokens("access-1", "refresh-1", "ShortNotes.ReadWrite User.Read", 1000));
  EXPECT_EQ(poll_device_login(id)->dump(), R"({"status":"pending","email":null})");
  EXPECT_EQ(poll_device_login(id)->dump(), R"({"status":"slow_down","email":null})");
  // An empty mail is treated like a missing one, and the address comes from userPrincipalName.
  me(Json{{"id", "acct-1"}, {"mail", ""}, {"userPrincipalName", "me@example.com"}});
  auto done = poll_device_login(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"status":"authorized","email":"me@example.com"})");
  EXPECT_EQ(graph.requests().at(0).header("Authorization"), "Bearer access-1");
  EXPECT_EQ(form_field(identity.token_forms().at(0), "grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(form_field(identity.token_forms().at(0), "device_code"), "device-code-1");

  auto stored = load_outlook_credentials();
  // Two layers: loading can fail, and a successful load can still find no account.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->account_id, "acct-1");
  EXPECT_EQ((*stored)->client_id, "{" + std::string(kClient) + "}");
  EXPECT_EQ((*stored)->refresh_token, "refresh-1");
  EXPECT_EQ((*stored)->granted_permissions, (std::vector<std::string>{"ShortNotes.ReadWrite", "User.Read"}));
  // The tolerance covers the seconds that may pass between storing the expiry and reading the
  // clock here.
  EXPECT_NEAR(static_cast<double>((*stored)->expires_at), static_cast<double>(std::time(nullptr) + 1000), 5);
  // The slot is empty afterwards.
  EXPECT_EQ(poll_device_login(id).error(), "登录已取消，请重新生成用户码");
}

TEST_F(OutlookAuth, DeviceCodeRepliesAreChecked) {
  // An error member counts even when it is null, which gives the general failure and not the one
  // for a missing code. The verification address must parse, use https and be on an allowed host;
  // a malformed one has its own message, while http and localhost share another.
  const struct {
    Json reply;
    const char* error;
  } cases[] = {
      {Json{{"error", nullptr}}, "Microsoft 登录失败，请检查应用权限、公共客户端流或稍后重试"},
      {Json{{"error", "invalid_scope"}},
       "Microsoft 应用尚未配置所选通道的委托权限（便笺专用 ShortNotes.ReadWrite，兼容通道 Mail.ReadWrite），请添加后重新登录"},
      {Json{{"device_code", "d"}, {"verification_uri", "https://127.0.0.1/x"}}, "Microsoft 未返回完整的登录用户码"},
      {Json{{"user_code", "u"}, {"verification_uri", "https://127.0.0.1/x"}}, "Microsoft 未返回完整的登录用户码"},
      {Json{{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "not a url"}}, "Microsoft 登录地址无效"},
      {Json{{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "http://127.0.0.1/x"}},
       "Microsoft 返回了不可信的登录地址"},
      {Json{{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "https://localhost/x"}},
       "Microsoft 返回了不可信的登录地址"},
  };
  for (const auto& c : cases) {
    identity.set_device_reply(c.reply);
    auto r = start_device_login(kClient, true);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(start_device_login("me@example.com", false).error(),
            "请填写 Microsoft 应用程序（客户端）ID，格式为 UUID；不是邮箱或客户端密钥");

  // The lifetime is capped at 1800 and falls back to 900 when it is missing or negative; the
  // interval is raised to at least 5. So 3600 and 0 become 1800 and 5, while 60 and 30 pass
  // unchanged.
  const struct {
    Json expires;
    Json interval;
    int lifetime;
    int pace;
  } clamps[] = {{3600, 0, 1800, 5}, {nullptr, 3, 900, 5}, {-1, 6, 900, 6}, {60, 30, 60, 30}, {1800, 5, 1800, 5}};
  for (const auto& c : clamps) {
    Json reply{{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "https://127.0.0.1/x"}};
    // A null in the table means that the reply leaves the member out.
    if (!c.expires.is_null()) reply["expires_in"] = c.expires;
    reply["interval"] = c.interval;
    identity.set_device_reply(reply);
    auto r = start_device_login(kClient, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["expires_in"], c.lifetime);
    EXPECT_EQ((*r)["interval"], c.pace);
  }
  // Passing true to start_device_login asks for the mail_notes scope; the first test passes false
  // and gets the notes one.
  EXPECT_EQ(form_field(identity.device_forms().back(), "scope"), channel_scope("mail_notes"));
}

TEST_F(OutlookAuth, PollsEndExpireOrFailAndKeepTheSignIn) {
  std::string id = login();
  ASSERT_TRUE(clear_pending_login());
  EXPECT_EQ(poll_device_login(id).error(), "登录已取消，请重新生成用户码");

  id = login();
  // Only one sign-in can be pending, so the second replaces the first. The old id then gets its
  // own message, different from the one for an empty slot.
  const std::string second = login();
  EXPECT_EQ(poll_device_login(id).error(), "用户码已更换，请使用新的用户码");

  // These failures leave the sign-in pending, which is why the same id can be polled through the
  // whole series. Each reply gets one step further: first the grant, then the refresh token, the
  // access token, the account's email and its id.
  identity.script_token(OutlookIdentityPeer::oauth_error("invalid_grant"));
  EXPECT_EQ(poll_device_login(second).error(), "Microsoft 授权已失效，请重新登录；本地笔记仍然保留");
  identity.script_token(OutlookIdentityPeer::tokens("a", std::nullopt, std::nullopt));
  EXPECT_EQ(poll_device_login(second).error(), "Microsoft 未返回刷新令牌，请确认 offline_access 权限");
  identity.script_token(OutlookIdentityPeer::json_reply(200, Json{{"refresh_token", "r"}}));
  EXPECT_EQ(poll_device_login(second).error(), "Microsoft 未返回访问令牌");
  identity.script_token(OutlookIdentityPeer::tokens("a", "r", std::nullopt));
  me(Json{{"id", "acct"}});
  EXPECT_EQ(poll_device_login(second).error(), "Microsoft 未返回账号邮箱");
  identity.script_token(OutlookIdentityPeer::tokens("a", "r", std::nullopt));
  me(Json{{"id", ""}, {"mail", "m"}});
  EXPECT_EQ(poll_device_login(second).error(), "Microsoft 未返回账号标识");
  // A refusal by the user does end it: this poll reports expired and the next finds the slot
  // empty.
  identity.script_token(OutlookIdentityPeer::oauth_error("access_denied"));
  EXPECT_EQ(poll_device_login(second)->dump(), R"({"status":"expired","email":null})");
  EXPECT_EQ(poll_device_login(second).error(), "登录已取消，请重新生成用户码");

  // A passed lifetime ends the sign-in without a request.
  id = login();
  // An expiry equal to the current second already counts as passed.
  set_pending_login_expiry_for_tests(std::time(nullptr));
  // Remembered so that the unchanged count proves the expired poll sent nothing to the identity
  // service.
  const std::size_t before = identity.token_forms().size();
  EXPECT_EQ(poll_device_login(id)->dump(), R"({"status":"expired","email":null})");
  EXPECT_EQ(identity.token_forms().size(), before);
  // No account was stored along the way.
  EXPECT_FALSE(*load_outlook_credentials());
}

TEST_F(OutlookAuth, RefreshKeepsWhatTheReplyOmits) {
  Credentials c;
  c.backend = "mail_notes";
  c.client_id = kClient;
  c.account_id = "acct";
  c.email = "e";
  c.access_token = "old";
  c.refresh_token = "refresh-old";
  c.granted_permissions = std::vector<std::string>{"Mail.ReadWrite"};
  // The reply carries neither a refresh token nor a scope, so the old values must survive; losing
  // the refresh token would force a new sign-in.
  identity.script_token(OutlookIdentityPeer::tokens("new", std::nullopt, std::nullopt));
  auto r = refresh_outlook_token(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, "new");
  EXPECT_EQ(r->refresh_token, "refresh-old");
  EXPECT_EQ(r->granted_permissions, c.granted_permissions);
  EXPECT_NEAR(static_cast<double>(r->expires_at), static_cast<double>(std::time(nullptr) + 3600), 5);
  const auto form = identity.token_forms().back();
  EXPECT_EQ(form_field(form, "grant_type"), "refresh_token");
  EXPECT_EQ(form_field(form, "refresh_token"), "refresh-old");
  // The requested scope follows the backend of the credentials, not the permissions granted
  // earlier.
  EXPECT_EQ(form_field(form, "scope"), channel_scope("mail_notes"));
  EXPECT_EQ((*load_outlook_credentials())->access_token, "new");

  // Values that are present replace the old ones, even a narrower permission list. The negative
  // lifetime does not make the refresh fail.
  identity.script_token(OutlookIdentityPeer::tokens("newer", "refresh-2", "User.Read", -10));
  r = refresh_outlook_token(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refresh_token, "refresh-2");
  EXPECT_EQ(r->granted_permissions, (std::vector<std::string>{"User.Read"}));
  EXPECT_TRUE(check_channel_permission(*r));

  ScriptedResponse not_json;
  not_json.status = 400;
  not_json.body = "<html>";
  ScriptedResponse busy;
  busy.status = 503;
  // Has an error and an access token at once; the error wins, so the token is not used.
  Json both{{"error", "invalid_grant"}, {"access_token", "x"}};
  // The 503 has no body, yet it is reported as an unavailable service and not as a format error,
  // so the status is judged before the text. A 200 without an access token still fails.
  const struct {
    ScriptedResponse reply;
    const char* text;
  } failures[] = {
      {not_json, "Microsoft 登录响应格式错误"},
      {busy, "Microsoft 登录服务暂不可用，请稍后重试"},
      {OutlookIdentityPeer::json_reply(400, both), "Microsoft 授权已失效，请重新登录；本地笔记仍然保留"},
      {OutlookIdentityPeer::oauth_error("unauthorized_client"), "Microsoft 应用 ID 无效或未启用公共客户端流，请检查应用注册"},
      {OutlookIdentityPeer::json_reply(200, Json{{"token_type", "Bearer"}}), "Microsoft 令牌刷新失败"},
  };
  for (const auto& f : failures) {
    identity.script_token(f.reply);
    auto failed = refresh_outlook_token(c);
    ASSERT_FALSE(failed) << f.text;
    EXPECT_EQ(failed.error(), f.text);
  }
  // Failed refreshes saved nothing.
  EXPECT_EQ((*load_outlook_credentials())->access_token, "newer");
}

TEST_F(OutlookAuth, NoAnswerIsANetworkFailure) {
  // Starts from the current endpoints so that only the identity address changes. Nothing is
  // expected to listen on port 1, so the connection fails without any HTTP reply.
  cloud_office::endpoints::Endpoints e = cloud_office::endpoints::current();
  e.identity_global = "https://127.0.0.1:1";
  cloud_office::endpoints::set(e);
  auto r = post_oauth_form("token", {{"client_id", kClient}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft 登录连接失败，请检查网络后重试");
}

}  // namespace
}  // namespace quillora::sync::outlook_notes
