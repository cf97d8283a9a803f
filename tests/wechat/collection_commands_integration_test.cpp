/*
 * Runs the WeChat inbox commands through the bridge against a scripted collection server, and
 * checks the reply, the request that reached the server and the credential left on disk. Most
 * tests call pair() first, which stores the peer's token; later commands send that token as the
 * bearer. By default the peer answers from its own items and attachments, while a response put in
 * its queue replaces the answer to the next request, which is how faults are staged. Settings are
 * swapped on the app between calls to change the server trusted, the time limit or the size cap.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "lock/secret.h"
#include "bridge/app_state.h"
#include "support/collection_peer.h"
#include "support/credential_dir.h"
#include "support/http_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"
#include "wechat/collection/connection.h"

namespace quillora::wechat::collection {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Each test starts without a binding and with its own peer. The members are in a needed order: the
// app is built from dir, its settings come from the peer, and both outlive it.
class CollectionCommands : public testing::CredentialDirTest {
 protected:
  CollectionCommands() : app(dir.path(), dir / "quillora.db") {
    gate.install(app);
    app.wechat_inbox_settings = std::make_shared<InboxSettings>(peer.settings());
  }

  bridge::Reply call(const std::string& name, Json args) {
    return testing::invoke(app, name, std::move(args), "main", 30s);
  }
  Json ok(const std::string& name, Json args) { return testing::value_of(call(name, std::move(args))); }
  std::string err(const std::string& name, Json args) { return testing::error_of(call(name, std::move(args))); }

  Json server() const { return Json{{"serverUrl", peer.base_url()}}; }
  // Adds the command's own arguments to serverUrl; a key given in extra replaces one of the same
  // name.
  Json server(Json extra) const {
    Json j = server();
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  void pair() { ok("create_wechat_inbox_pairing", server({{"deviceName", "书房电脑"}})); }
  // Asks the credential store, not the app, so it shows what a failed command left stored.
  bool bound() const { return secret::read_secret(secret::kWechatInbox).has_value(); }
  // Compared before and after a call, it shows that a refusal was made locally, without a request
  // to the peer.
  std::size_t request_count() const { return peer.requests().size(); }
  RecordedRequest last_request() const { return peer.requests().back(); }

  testing::TempDir dir;
  testing::CollectionPeer peer;
  bridge::AppState app;
  testing::GateFlag gate;
};

TEST_F(CollectionCommands, PairingStoresTheBaseAddressAndHidesTheToken) {
  // Surrounding blanks and the final slash are dropped before the address is stored, as the
  // comparison with the plain base address shows. The reply carries only code and expiry; the
  // token stays behind in the credential.
  const Json pairing = ok("create_wechat_inbox_pairing",
                          Json{{"serverUrl", "  " + peer.base_url("/") + "  "}, {"deviceName", "  书房电脑 \t"}});
  EXPECT_EQ(pairing.dump(), R"({"code":"483920","expiresAt":"2026-12-15T23:59:00Z"})");
  EXPECT_EQ(peer.last_device_name(), "书房电脑");
  const RecordedRequest first = last_request();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/pairings");
  EXPECT_EQ(first.body, R"({"deviceName":"书房电脑"})");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("User-Agent"), "Quillora/1.2.30");
  // There is no token yet at the first pairing, so no bearer header may be sent.
  EXPECT_FALSE(first.header("Authorization"));

  const auto stored = decode_inbox_credential(*secret::read_secret(secret::kWechatInbox));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->server_url, peer.base_url());
  EXPECT_EQ(stored->access_token, peer.last_token());
  // The credential file holds the sealed form only.
  EXPECT_EQ(testing::read_file(file(secret::kWechatInbox)).find(peer.last_token()), std::string::npos);

  const Json device = ok("create_wechat_inbox_device_pairing", server());
  EXPECT_EQ(device.dump(), R"({"code":"D-483920","expiresAt":"2026-12-15T23:59:00Z"})");
  EXPECT_EQ(last_request().header("Authorization"), "Bearer " + peer.last_token());
  EXPECT_EQ(last_request().target, "/v1/device/pairings");

  // A device name of blanks alone is no error; the peer sees it as empty.
  EXPECT_EQ(ok("create_wechat_inbox_pairing", server({{"deviceName", "   "}})).size(), 2u);
  EXPECT_EQ(peer.last_device_name(), "");
}

TEST_F(CollectionCommands, PairingFailuresKeepTheEarlierBinding) {
  pair();
  const std::string token = peer.last_token();
  EXPECT_EQ(err("create_wechat_inbox_pairing", Json{{"serverUrl", "http://127.0.0.1:1"}, {"deviceName", "x"}}),
            "微信收集服务必须使用 HTTPS");
  // Without accessToken there is nothing to bind with, so the reply is rejected as a whole and the
  // stored credential is not touched.
  peer.http().enqueue(ScriptedResponse{.body = R"({"deviceId":"d","code":"1","expiresAt":"e"})"});
  EXPECT_TRUE(err("create_wechat_inbox_pairing", server({{"deviceName", "x"}}))
                  .starts_with("微信收集服务返回了无法识别的数据: missing field `accessToken`"));
  peer.http().enqueue(ScriptedResponse{.status = 403, .body = R"({"error":" 配对已关闭 "})"});
  // The server's error text is passed on as it stands, blanks included.
  EXPECT_EQ(err("create_wechat_inbox_pairing", server({{"deviceName", "x"}})), " 配对已关闭 ");
  // Still the token from pair(): a refused address, an unreadable reply and a 403 all leave the
  // earlier binding in place.
  EXPECT_EQ(decode_inbox_credential(*secret::read_secret(secret::kWechatInbox))->access_token, token);

  // A second server takes over the binding.
  testing::CollectionPeer other;
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(other.settings());
  ok("create_wechat_inbox_pairing", Json{{"serverUrl", other.base_url()}, {"deviceName", "x"}});
  // The first peer is reachable and trusted again, so the error can only come from comparing its
  // address with the stored one. The unchanged request count confirms that nobody was asked.
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(peer.settings());
  const std::size_t before = request_count();
  EXPECT_EQ(err("pull_wechat_inbox", server()), "服务地址已改变，请重新绑定微信公众号");
  EXPECT_EQ(request_count(), before);
}

TEST_F(CollectionCommands, DevicePairingNeedsTheBindingAndLeavesItOn401) {
  EXPECT_EQ(err("create_wechat_inbox_device_pairing", server()), "这台设备尚未绑定微信公众号");
  EXPECT_EQ(request_count(), 0u);
  pair();
  // A 401 with an error text shows that text; without a body the message is built from the status
  // line. Neither removes the binding here, unlike in the status and unbind commands.
  peer.http().enqueue(ScriptedResponse{.status = 401, .body = R"({"error":"请先在手机上确认"})"});
  EXPECT_EQ(err("create_wechat_inbox_device_pairing", server()), "请先在手机上确认");
  peer.http().enqueue(ScriptedResponse{.status = 401});
  EXPECT_EQ(err("create_wechat_inbox_device_pairing", server()), "微信收集服务请求失败（HTTP 401 Unauthorized）");
  EXPECT_TRUE(bound());
  peer.http().enqueue(ScriptedResponse{.drop_connection = true});
  EXPECT_TRUE(err("create_wechat_inbox_device_pairing", server()).starts_with("无法连接拾笺盒服务: "));
}

TEST_F(CollectionCommands, StatusReportsNotPairedWithoutAUsableBinding) {
  const std::string not_paired =
      R"({"configured":false,"bound":false,"officialAccountBound":false,"miniProgramBound":false,)"
      R"("deviceName":null,"accountHint":null,"pendingCount":0})";
  // Having no binding is an ordinary answer for this command, given without a request.
  EXPECT_EQ(ok("get_wechat_inbox_status", server()).dump(), not_paired);
  EXPECT_EQ(request_count(), 0u);
  // The address is checked before the binding: a plain http address is an error even though
  // nothing is bound.
  EXPECT_EQ(err("get_wechat_inbox_status", Json{{"serverUrl", "http://127.0.0.1:1"}}), "微信收集服务必须使用 HTTPS");

  pair();
  // The path is part of the address, so another path on the same host counts as another server.
  // The answer is "not paired", but the binding is kept for the address it belongs to.
  EXPECT_EQ(ok("get_wechat_inbox_status", Json{{"serverUrl", peer.base_url("/other")}}).dump(), not_paired);
  EXPECT_TRUE(bound());

  peer.add_item({{"id", "a"}, {"url", "u"}, {"receivedAt", "t"}});
  // The peer is told to report configured as false, yet the result says true, while accountHint is
  // passed through.
  peer.status_extra = {{"configured", false}, {"accountHint", "公众号 ·· 7"}};
  EXPECT_EQ(ok("get_wechat_inbox_status", server()).dump(),
            R"({"configured":true,"bound":true,"officialAccountBound":true,"miniProgramBound":false,)"
            R"("deviceName":"书房电脑","accountHint":"公众号 ·· 7","pendingCount":1})");
  EXPECT_EQ(last_request().target, "/v1/status");
  EXPECT_EQ(last_request().header("Authorization"), "Bearer " + peer.last_token());

  peer.http().enqueue(ScriptedResponse{.status = 500, .body = R"({"error":" 维护中 "})"});
  EXPECT_EQ(err("get_wechat_inbox_status", server()), " 维护中 ");
  peer.http().enqueue(ScriptedResponse{.status = 404});
  EXPECT_EQ(err("get_wechat_inbox_status", server()), "微信收集服务请求失败（HTTP 404 Not Found）");
  peer.http().enqueue(ScriptedResponse{.body = ""});
  EXPECT_TRUE(err("get_wechat_inbox_status", server()).starts_with("微信收集服务返回了无法识别的数据: "));
  // A count must be a whole number; 3.5 makes the whole reply unreadable instead of being rounded.
  peer.http().enqueue(ScriptedResponse{.body = R"({"configured":true,"bound":true,"pendingCount":3.5})"});
  EXPECT_TRUE(err("get_wechat_inbox_status", server()).starts_with("微信收集服务返回了无法识别的数据: "));
  EXPECT_TRUE(bound());

  // A revoked token is answered with 401. This command turns that into "not paired" and forgets
  // the credential, where the other failures above are errors that keep it.
  peer.revoke_all_tokens();
  EXPECT_EQ(ok("get_wechat_inbox_status", server()).dump(), not_paired);
  EXPECT_FALSE(bound());
}

TEST_F(CollectionCommands, PullPagesThroughTheInboxUnchanged) {
  pair();
  // 35 items at a limit of 20 give two pages: 20 items with nextCursor 20, then 15 with a null
  // cursor that marks the end.
  for (int i = 0; i < 35; ++i)
    peer.add_item({{"id", "item-" + std::to_string(i)}, {"url", "https://mp.example/" + std::to_string(i)},
                   {"receivedAt", "2026-12-01T08:00:00Z"}, {"tags", {"读书"}}});
  const Json first = ok("pull_wechat_inbox", server());
  EXPECT_EQ(last_request().target, "/v1/inbox?cursor=0&limit=20");
  ASSERT_EQ(first["items"].size(), 20u);
  // The items were added without a source.
  EXPECT_EQ(first["items"][0]["source"], "official_account");
  EXPECT_EQ(first["nextCursor"], 20);
  const Json second = ok("pull_wechat_inbox", server({{"cursor", first["nextCursor"]}}));
  EXPECT_EQ(last_request().target, "/v1/inbox?cursor=20&limit=20");
  EXPECT_EQ(second["items"].size(), 15u);
  EXPECT_TRUE(second["nextCursor"].is_null());
  // A negative cursor is passed on unchanged, so judging it is left to the server. Null means the
  // same as leaving it out and starts at 0.
  ok("pull_wechat_inbox", server({{"cursor", -5}}));
  EXPECT_EQ(last_request().target, "/v1/inbox?cursor=-5&limit=20");
  ok("pull_wechat_inbox", server({{"cursor", nullptr}}));
  EXPECT_EQ(last_request().target, "/v1/inbox?cursor=0&limit=20");

  // A page larger than asked for comes back whole, in the server's order.
  Json big{{"items", Json::array()}};
  // 35 items with falling ids show both that nothing is cut at 20 and that nothing is sorted.
  for (int i = 34; i >= 0; --i) big["items"].push_back({{"id", std::to_string(i)}, {"url", ""}, {"receivedAt", ""}});
  peer.http().enqueue(ScriptedResponse{.body = big.dump()});
  const Json all = ok("pull_wechat_inbox", server());
  ASSERT_EQ(all["items"].size(), 35u);
  EXPECT_EQ(all["items"][0]["id"], "34");
  EXPECT_EQ(all["items"][34]["id"], "0");

  const std::size_t before = request_count();
  // A cursor of the wrong type is refused before a request is made; numbers in quotes are not
  // converted.
  EXPECT_EQ(err("pull_wechat_inbox", server({{"cursor", 3.5}})),
            "invalid args `cursor` for command `pull_wechat_inbox`: invalid type: floating point `3.5`, expected i64");
  EXPECT_TRUE(err("pull_wechat_inbox", server({{"cursor", "2"}})).starts_with("invalid args `cursor`"));
  EXPECT_EQ(request_count(), before);

  // An item may leave out kind, as the ones above do, but an explicit null is rejected.
  peer.http().enqueue(ScriptedResponse{.body = R"({"items":[{"id":"a","url":"u","receivedAt":"t","kind":null}]})"});
  EXPECT_TRUE(err("pull_wechat_inbox", server()).starts_with("微信收集服务返回了无法识别的数据: "));
  peer.revoke_all_tokens();
  EXPECT_EQ(err("pull_wechat_inbox", server()), "微信收集服务请求失败（HTTP 401 Unauthorized）");
  // Unlike the status command, a pull reports the 401 and keeps the credential.
  EXPECT_TRUE(bound());
}

TEST_F(CollectionCommands, AcknowledgeSendsTheIdAsOneSegment) {
  pair();
  peer.add_item({{"id", "a/b?c"}, {"url", "u"}, {"receivedAt", "t"}});
  EXPECT_EQ(ok("acknowledge_wechat_inbox_item", server({{"itemId", "a/b?c"}})), nullptr);
  // "/" and "?" are escaped, so the id stays one path segment and cannot start another segment or
  // a query.
  EXPECT_EQ(last_request().target, "/v1/inbox/a%2Fb%3Fc/ack");
  EXPECT_EQ(peer.item_count(), 0u);
  EXPECT_EQ(err("acknowledge_wechat_inbox_item", server({{"itemId", "x"}})), "条目不存在");
  // The body of a successful answer is not parsed, so text that is no JSON does no harm.
  peer.http().enqueue(ScriptedResponse{.status = 200, .body = "not json"});
  EXPECT_EQ(ok("acknowledge_wechat_inbox_item", server({{"itemId", "图-1 ~._"}})), nullptr);
  // 图 is sent as its three UTF-8 bytes and the blank as %20, while "-", "~", "." and "_" stay as
  // they are.
  EXPECT_EQ(last_request().target, "/v1/inbox/%E5%9B%BE-1%20~._/ack");
  peer.revoke_all_tokens();
  EXPECT_EQ(err("acknowledge_wechat_inbox_item", server({{"itemId", "x"}})),
            "微信收集服务请求失败（HTTP 401 Unauthorized）");
  EXPECT_TRUE(bound());
}

TEST_F(CollectionCommands, UnbindForgetsTheBindingOnSuccessOr401Only) {
  pair();
  peer.http().enqueue(ScriptedResponse{.status = 404});
  EXPECT_EQ(err("unbind_wechat_inbox", server()), "微信收集服务请求失败（HTTP 404 Not Found）");
  // "{}" is valid JSON but has no error text, so the message falls back to the status.
  peer.http().enqueue(ScriptedResponse{.status = 500, .body = "{}"});
  EXPECT_EQ(err("unbind_wechat_inbox", server()), "微信收集服务请求失败（HTTP 500 Internal Server Error）");
  peer.http().enqueue(ScriptedResponse{.drop_connection = true});
  EXPECT_TRUE(err("unbind_wechat_inbox", server()).starts_with("无法连接微信收集服务: "));
  // After a failure the server may still hold the binding; keeping the token lets the user try to
  // unbind again.
  EXPECT_TRUE(bound());

  EXPECT_EQ(ok("unbind_wechat_inbox", server()), nullptr);
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().target, "/v1/binding");
  EXPECT_FALSE(bound());
  EXPECT_EQ(err("unbind_wechat_inbox", server()), "这台设备尚未绑定微信公众号");

  pair();
  // The server no longer accepts this token, so there is nothing left to unbind there: the 401
  // counts as success and the local credential goes too.
  peer.revoke_all_tokens();
  EXPECT_EQ(ok("unbind_wechat_inbox", server()), nullptr);
  EXPECT_FALSE(bound());
}

TEST_F(CollectionCommands, DownloadReturnsTheBytesInBase64) {
  pair();
  // The length is given because the data contains a NUL byte; without it the string would end
  // after 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  peer.add_attachment("item-1", "pic-1", {"image/png; q=1", png});
  peer.add_attachment("item-1", "bare", {std::nullopt, ""});
  peer.add_attachment("item-1", "empty-type", {"", "x"});
  const auto args = [&](std::string attachment, std::string name = "a/b.png") {
    return server({{"itemId", "item-1"}, {"attachmentId", std::move(attachment)}, {"fileName", std::move(name)}});
  };
  EXPECT_EQ(ok("download_wechat_inbox_attachment", args("pic-1")).dump(),
            Json({{"fileName", "a/b.png"}, {"contentType", "image/png; q=1"}, {"base64Data", base64::encode(png)}})
                .dump());
  // Only the two ids go into the request. fileName is handed back unchanged, even with a slash in
  // it.
  EXPECT_EQ(last_request().target, "/v1/inbox/item-1/attachments/pic-1");
  EXPECT_EQ(last_request().header("Authorization"), "Bearer " + peer.last_token());
  const Json bare = ok("download_wechat_inbox_attachment", args("bare", ""));
  // A missing content type gets the general binary one, but an empty one that was sent is kept as
  // empty, as the next check shows.
  EXPECT_EQ(bare["contentType"], "application/octet-stream");
  EXPECT_EQ(bare["base64Data"], "");
  EXPECT_EQ(ok("download_wechat_inbox_attachment", args("empty-type"))["contentType"], "");

  const std::size_t before = request_count();
  // A hyphen is allowed in an id, an underscore is not.
  EXPECT_EQ(err("download_wechat_inbox_attachment", args("pic_1")), "附件标识无效");
  // The attachment id "a" is accepted in the size test, so it is the empty item id that is refused
  // here, and before "nope" is looked at as an address.
  EXPECT_EQ(err("download_wechat_inbox_attachment",
                Json{{"serverUrl", "nope"}, {"itemId", ""}, {"attachmentId", "a"}, {"fileName", ""}}),
            "附件标识无效");
  EXPECT_EQ(request_count(), before);

  EXPECT_EQ(err("download_wechat_inbox_attachment", args("missing")), "附件不存在");
  peer.revoke_all_tokens();
  EXPECT_EQ(err("download_wechat_inbox_attachment", args("pic-1")), "微信收集服务请求失败（HTTP 401 Unauthorized）");
  EXPECT_TRUE(bound());
}

TEST_F(CollectionCommands, DownloadCapsTheBodyWhileReading) {
  pair();
  auto settings = peer.settings();
  // The cap is lowered to 65,536 bytes so that small bodies can pass it. The settings are a copy
  // of the peer's, so its certificate is still trusted.
  settings.max_attachment_bytes = 64 * 1024;
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(settings);
  const Json args = server({{"itemId", "i"}, {"attachmentId", "a"}, {"fileName", "f"}});
  // 65,537 bytes, one more than allowed.
  peer.http().enqueue(ScriptedResponse{.filler_bytes = 64 * 1024 + 1});
  EXPECT_TRUE(err("download_wechat_inbox_attachment", args).starts_with("无法读取拾笺盒图片: response body too large"));
  // Each chunk of 40,000 bytes fits by itself; the running total of 80,000 passes the cap in the
  // second one.
  peer.http().enqueue(ScriptedResponse{.chunks = {std::string(40'000, 'x'), std::string(40'000, 'y')}});
  EXPECT_TRUE(err("download_wechat_inbox_attachment", args).starts_with("无法读取拾笺盒图片: response body too large"));
  // Five of the promised 100 bytes arrive. That is a failed read, not a short picture.
  peer.http().enqueue(ScriptedResponse{.body = "short", .content_length = 100});
  EXPECT_TRUE(err("download_wechat_inbox_attachment", args).starts_with("无法读取拾笺盒图片: "));
  // A connection lost before any answer has its own text, "无法下载", apart from "无法读取" for a body
  // that breaks off.
  peer.http().enqueue(ScriptedResponse{.drop_connection = true});
  EXPECT_TRUE(err("download_wechat_inbox_attachment", args).starts_with("无法下载拾笺盒图片: "));
}

TEST_F(CollectionCommands, TransportFaultsGiveTheConnectionText) {
  pair();
  const std::string token = peer.last_token();

  // A server that stays silent ends at the whole-request limit.
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(peer.settings(1'000ms));
  peer.http().enqueue(ScriptedResponse{.delay = 4'000ms});
  const auto started = std::chrono::steady_clock::now();
  const std::string stalled = err("pull_wechat_inbox", server());
  // The peer would answer only after 4 seconds, so ending within 3.5 shows that the limit of 1
  // second stopped the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3'500ms);
  EXPECT_TRUE(stalled.starts_with("无法连接微信收集服务: ")) << stalled;

  // A body cut short on a success answer cannot be read.
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(peer.settings());
  // The status was a success, so the fault is reported as unreadable data and not as a lost
  // connection.
  peer.http().enqueue(ScriptedResponse{.body = R"({"items":[)", .content_length = 200});
  EXPECT_TRUE(err("pull_wechat_inbox", server()).starts_with("微信收集服务返回了无法识别的数据: "));

  // A redirect to plain http is refused, and the token never leaves for another origin.
  testing::HttpPeer plain([](const RecordedRequest&) { return ScriptedResponse{.body = R"({"items":[]})"}; });
  peer.http().enqueue(ScriptedResponse{.status = 302, .headers = {{"Location", plain.url("/v1/inbox")}}});
  const std::string refused = err("pull_wechat_inbox", server());
  EXPECT_TRUE(refused.starts_with("无法连接微信收集服务: ")) << refused;
  EXPECT_TRUE(plain.requests().empty());

  // An https hop to another origin is followed without the bearer header.
  testing::HttpPeer other([](const RecordedRequest&) { return ScriptedResponse{.body = R"({"items":[]})"}; },
                          peer.certificates());
  peer.http().enqueue(ScriptedResponse{.status = 307, .headers = {{"Location", other.url("/v1/inbox")}}});
  EXPECT_EQ(ok("pull_wechat_inbox", server())["items"].size(), 0u);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));

  // An untrusted certificate fails the handshake.
  auto untrusted = peer.settings();
  // Without the CA file the test certificate has no trusted issuer. The error text must also not
  // contain the token.
  untrusted.ca_file.reset();
  app.wechat_inbox_settings = std::make_shared<InboxSettings>(untrusted);
  const std::string tls = err("get_wechat_inbox_status", server());
  EXPECT_TRUE(tls.starts_with("无法连接微信收集服务: ")) << tls;
  EXPECT_EQ(tls.find(token), std::string::npos);
  EXPECT_TRUE(bound());
}

// Nothing is bound here, yet the errors are about the arguments: a missing key and a null where
// text is expected are refused before the command looks at the binding or sends anything.
TEST_F(CollectionCommands, ArgumentsAreCheckedByTheBridge) {
  EXPECT_EQ(err("get_wechat_inbox_status", Json::object()),
            "invalid args `serverUrl` for command `get_wechat_inbox_status`: command get_wechat_inbox_status "
            "missing required key serverUrl");
  EXPECT_EQ(err("download_wechat_inbox_attachment", server({{"itemId", "a"}, {"attachmentId", "b"}, {"fileName", nullptr}})),
            "invalid args `fileName` for command `download_wechat_inbox_attachment`: invalid type: null, expected a "
            "string");
  EXPECT_EQ(request_count(), 0u);
}

}  // namespace
}  // namespace quillora::wechat::collection
