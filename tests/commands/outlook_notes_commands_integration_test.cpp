#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <mutex>

#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/file_commands_fixture.h"
#include "support/http_peer.h"
#include "support/outlook_identity_peer.h"
#include "cloud_office/endpoints.h"
#include "sync/outlook_notes/settings.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/device_login.h"
#include "sync/outlook_notes/round_context.h"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;
namespace on = cloud_office;

ScriptedResponse json_answer(int status, const Json& body) {
  ScriptedResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

class OutlookCommands : public FileCommandsFixture {
 protected:
  OutlookCommands() : certs(make_test_certificates()), identity(certs), graph({}, certs) {
    // Credentials and a pending login can be left over from an earlier test, so both are cleared
    // before the endpoints are redirected.
    credential_dir();
    (void)on::clear_outlook_credentials();
    (void)sync::outlook_notes::clear_pending_login();
    // The peers present certificates issued for the test, so their CA is written to a file whose
    // path goes into the endpoint settings below.
    std::ofstream(dir.path() / "ca.pem") << certs.ca_pem;
    cloud_office::endpoints::Endpoints e;
    e.identity_global = identity.base();
    e.graph_global = graph.url("/v1.0");
    e.ca_file = (dir.path() / "ca.pem").string();
    e.graph_time_unit = 20ms;
    cloud_office::endpoints::set(e);
    sync::outlook_notes::OutlookSettings o;
    o.verification_hosts = {"127.0.0.1"};
    sync::outlook_notes::set_settings(o);
  }
  // Puts back the settings, credentials and endpoints, which would otherwise carry over into the
  // next test of the process.
  ~OutlookCommands() override {
    sync::outlook_notes::reset_settings();
    (void)on::clear_outlook_credentials();
    cloud_office::endpoints::reset();
  }

  // Saves credentials without any sign-in exchange. The expiry lies 3600 seconds ahead, so the
  // access token is not stale, and the granted permission follows the backend. The copy returned
  // lets a test alter a field and save again.
  on::Credentials sign_in(std::string backend = "notes") {
    on::Credentials c;
    c.backend = std::move(backend);
    c.client_id = "00000000-0000-0000-0000-00000000000a";
    c.account_id = "acct";
    c.email = "me@example.com";
    c.access_token = "token-1";
    c.refresh_token = "refresh-1";
    c.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    c.granted_permissions = std::vector<std::string>{c.backend == "notes" ? "ShortNotes.ReadWrite" : "Mail.ReadWrite"};
    EXPECT_TRUE(on::save_outlook_credentials(c));
    return c;
  }

  // Declaration order matters: both peers are constructed from the certificates, so these have to
  // be initialised first.
  TestCertificates certs;
  OutlookIdentityPeer identity;
  HttpPeer graph;
};

TEST_F(OutlookCommands, StatusSetEnabledAndLogout) {
  // Without a trusted root the status must still answer, and switching on must fail for the
  // missing sign-in.
  policy->set_trusted_root(std::nullopt);
  // Compared as text, so the order of the keys counts as well as their values.
  const std::string signed_out =
      R"({"backend":null,"email":null,"folder":null,"enabled":false,"tracked":0,"last_success":null,"last_error":null})";
  EXPECT_EQ(value_of(call("outlook_notes_status")).dump(), signed_out);
  EXPECT_EQ(error_of(call("outlook_notes_set_enabled", {{"enabled", true}})), "请先登录 Outlook 备忘录");
  policy->set_trusted_root(notes);

  sign_in();
  Json status = value_of(call("outlook_notes_status"));
  EXPECT_EQ(status["backend"], "notes");
  EXPECT_EQ(status["email"], "me@example.com");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["tracked"], 0);
  // Only the beginning of the folder name is fixed here; the part after the bracket is left open.
  EXPECT_TRUE(status["folder"].get<std::string>().starts_with((notes / "Outlook 备忘录" / "me@example.com [").string()));
  EXPECT_TRUE(value_of(call("outlook_notes_set_enabled", {{"enabled", true}})).is_null());
  EXPECT_EQ(value_of(call("outlook_notes_status"))["enabled"], true);

  // The other channel of the same account has a scope of its own.
  sign_in("mail_notes");
  status = value_of(call("outlook_notes_status"));
  EXPECT_EQ(status["backend"], "mail_notes");
  EXPECT_EQ(status["enabled"], false);

  // With unreadable credentials the status reports an error, yet logout has to succeed so that the
  // user can get out of this state. A second logout, with nothing stored, succeeds as well.
  secret::write_secret(secret::kOutlookNotes, "{damaged");
  EXPECT_EQ(error_of(call("outlook_notes_status")), "Outlook 登录凭据损坏，请重新登录");
  EXPECT_TRUE(value_of(call("outlook_notes_logout")).is_null());
  EXPECT_EQ(value_of(call("outlook_notes_status")).dump(), signed_out);
  EXPECT_TRUE(value_of(call("outlook_notes_logout")).is_null());

  // Logout switches the scope off and keeps its rows.
  sign_in();
  // Still on from the first part of the test: the logout in between met the damaged credentials
  // and left this account's switch as it was. The logout below reads valid credentials and does
  // turn it off.
  EXPECT_EQ(value_of(call("outlook_notes_status"))["enabled"], true);
  EXPECT_TRUE(value_of(call("outlook_notes_logout")).is_null());
  sign_in();
  EXPECT_EQ(value_of(call("outlook_notes_status"))["enabled"], false);
}

TEST_F(OutlookCommands, NoteDatesAnswerForLinkedNotesOnly) {
  write("a.txt", "x");
  write("b.md", "# B");
  // The file type is checked before any link is looked up: a.txt gives an error, whereas a
  // Markdown file without a linked Outlook note gives null.
  EXPECT_EQ(error_of(call("outlook_notes_note_dates", {{"filePath", path_of("a.txt")}})), "笔记操作只允许 Markdown 文件");
  EXPECT_TRUE(value_of(call("outlook_notes_note_dates", {{"filePath", path_of("b.md")}})).is_null());
}

TEST_F(OutlookCommands, DeviceCodeSignInThroughTheCommands) {
  const Json session =
      value_of(call("outlook_notes_login", {{"clientId", "00000000-0000-0000-0000-00000000000a"}, {"compatibility", nullptr}}));
  const std::string id = session["session_id"];
  // No token has been scripted yet, so the first poll finds the sign-in unfinished.
  EXPECT_EQ(value_of(call("outlook_notes_poll", {{"sessionId", id}}))["status"], "pending");
  // Both answers must be in place before the second poll, which fetches the token and then asks
  // Graph for the account. The address in its reply comes from Graph, not from the token.
  identity.script_token(OutlookIdentityPeer::tokens("access-9", "refresh-9", "ShortNotes.ReadWrite"));
  graph.enqueue(json_answer(200, Json{{"id", "acct-9"}, {"mail", "nine@example.com"}}));
  EXPECT_EQ(value_of(call("outlook_notes_poll", {{"sessionId", id}})).dump(),
            R"({"status":"authorized","email":"nine@example.com"})");
  EXPECT_EQ(value_of(call("outlook_notes_status"))["email"], "nine@example.com");

  // Here "compatibility" is left out instead of null, and both forms start a login. After the
  // cancel, the old session id no longer polls as pending.
  const std::string again = value_of(call("outlook_notes_login", {{"clientId", "00000000-0000-0000-0000-00000000000a"}}))["session_id"];
  EXPECT_TRUE(value_of(call("outlook_notes_cancel_login")).is_null());
  EXPECT_EQ(error_of(call("outlook_notes_poll", {{"sessionId", again}})), "登录已取消，请重新生成用户码");
}

TEST_F(OutlookCommands, DiagnosisProbesEveryVariantInOrder) {
  sign_in();
  // Gives the probes different outcomes: the account is found, the bare delta request with a
  // Prefer header gets 404, and the v1.0 list request starting with $top gets an object without a
  // "value" array. Other requests get an empty list.
  graph.set_handler([](const RecordedRequest& r) {
    if (r.target.starts_with("/v1.0/me?")) return json_answer(200, Json{{"id", "acct"}});
    if (r.target == "/v1.0/me/notes/delta" && r.header("Prefer")) return json_answer(404, Json::object());
    if (r.target.starts_with("/v1.0/me/notes?%24top")) return json_answer(200, Json{{"id", "single"}});
    return json_answer(200, Json{{"value", Json::array()}});
  });
  const Json report = value_of(call("outlook_notes_diagnose"));
  // The first row judges the granted permission and needs no request, so ten rows stand against
  // nine requests, and report[i + 1] belongs to requests[i]. For example, report[3] is the 404
  // given to requests[2].
  ASSERT_EQ(report.size(), 10u) << report.dump();
  EXPECT_EQ(report[0].dump(), R"({"name":"备忘录授权","ok":true,"detail":"Microsoft 实际授予 ShortNotes.ReadWrite；仍需验证备忘录接口访问"})");
  const char* labels[] = {"账号访问", "增量：原请求", "增量：无参数，固定 ID", "增量：无参数，默认 ID", "列表：默认 ID",
                          "列表：无参数（v1.0）", "列表：显式用户（v1.0）", "列表：预览接口（beta）", "增量：预览接口（beta）"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(report[i + 1]["name"], labels[i]);
  EXPECT_EQ(report[1]["detail"], "HTTP 200，接口可用");
  EXPECT_EQ(report[3]["detail"], "Microsoft Notes 接口或备忘录不存在");
  // A status of 200 is not enough for a probe to pass; the body must have the expected shape too.
  EXPECT_EQ(report[5]["detail"], "HTTP 请求成功，但未返回接口要求的数据结构");
  EXPECT_EQ(report[9]["ok"], true);
  const auto requests = graph.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].target, "/v1.0/me?%24select=id");
  EXPECT_EQ(requests[1].target, "/v1.0/me/notes/delta?%24select=id%2CisDeleted&%24top=100");
  EXPECT_EQ(requests[6].target, "/v1.0/users/acct/notes?%24top=1&%24select=id");
  EXPECT_EQ(requests[7].target, "/beta/me/notes?%24top=1&%24select=id");
  EXPECT_EQ(requests[8].target, "/beta/me/notes/delta");
  // This probe has the same target as the one before it and differs by the missing Prefer header,
  // so the two tell fixed IDs from default ones.
  EXPECT_FALSE(requests[3].header("Prefer"));

  graph.set_handler([](const RecordedRequest&) { return json_answer(401, Json::object()); });
  const Json expired = value_of(call("outlook_notes_diagnose"));
  // A 401 on the account request ends the diagnosis there: the permission row and the account row
  // remain, and the other probes are not sent.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[1]["detail"], "Microsoft 登录已过期，请重新登录 Outlook 备忘录");
}

TEST_F(OutlookCommands, MailDiagnosisRefreshAndBusyLock) {
  on::Credentials c = sign_in("mail_notes");
  // With no recorded permissions, the diagnosis has to refresh the token to learn them, although
  // token-1 is valid for another hour. The request seen by Graph therefore carries token-2.
  c.granted_permissions.reset();
  ASSERT_TRUE(on::save_outlook_credentials(c));
  identity.script_token(OutlookIdentityPeer::tokens("token-2", std::nullopt, "Mail.ReadWrite User.Read"));
  graph.set_handler([](const RecordedRequest&) { return json_answer(200, Json{{"value", Json::array()}}); });
  const Json report = value_of(call("outlook_notes_diagnose"));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["ok"], true);
  // An empty folder counts as success, but the detail says that no record could be verified.
  EXPECT_EQ(report[1].dump(),
            R"({"name":"兼容通道：Notes 目录及记录类别","ok":true,"detail":"HTTP 200，Notes 目录为空；尚未验证便笺记录和跨客户端同步"})");
  EXPECT_EQ(graph.requests().at(0).header("Authorization"), "Bearer token-2");
  EXPECT_TRUE(graph.requests().at(0).target.starts_with(
      "/v1.0/me/mailFolders/notes/messages?%24select=id%2ChasAttachments&%24top=1&%24expand="));

  // Property 0x001A holds the message class. An ordinary mail in the folder must be reported as
  // such even though the request itself succeeded.
  graph.set_handler([](const RecordedRequest&) {
    return json_answer(200, Json{{"value", {{{"id", "m"},
                                             {"singleValueExtendedProperties",
                                              {{{"id", "String 0x001A"}, {"value", "IPM.Note"}}}}}}}});
  });
  EXPECT_EQ(value_of(call("outlook_notes_diagnose"))[1]["detail"], "HTTP 200，但首条记录不是 IPM.StickyNote");

  // While another operation holds the lock, the command must fail with the busy message and send
  // nothing, hence the request count taken before and after.
  std::lock_guard busy(sync::outlook_notes::outlook_notes_lock());
  const std::size_t before = graph.requests().size();
  EXPECT_EQ(error_of(call("outlook_notes_diagnose")), "Outlook 备忘录正在连接或同步，请稍后重试");
  EXPECT_EQ(graph.requests().size(), before);
}

}  // namespace
}  // namespace quillora::testing
