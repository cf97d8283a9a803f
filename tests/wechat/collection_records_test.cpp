/*
 * Pins down what the collection client accepts and produces: the service address, the stored
 * credential, error text, service records and attachment fields. Most tests are tables that turn
 * success and failure into one string, so a single comparison covers both outcomes. Pull pages are
 * read and then written back as JSON, which checks defaults, key order and dropped keys together.
 * The credential store test is the one that uses stored state, through its fixture, and its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/shell_fixture.h"
#include "wechat/collection/connection.h"
#include "wechat/collection/records.h"
#include "wechat/collection/requests.h"

namespace quillora::wechat::collection {
namespace {

using testing::thrown_text;

TEST(InboxServerUrl, NormalFormAndRefusals) {
  const struct {
    const char* input;
    const char* expected;  // the base address, or the error text
  } cases[] = {
      {"https://inbox.example.com", "https://inbox.example.com"},
      {"  HTTPS://Inbox.Example.COM:443/ \t", "https://inbox.example.com"},
      {"https://inbox.example.com/", "https://inbox.example.com"},
      {"https://inbox.example.com:8443/Prefix//?q=1#frag", "https://inbox.example.com:8443/Prefix"},
      {"https://inbox.example.com/a/b/", "https://inbox.example.com/a/b"},
      {"\u3000https://inbox.example.com\u3000", "https://inbox.example.com"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example/x"},
      {"http://inbox.example.com", "微信收集服务必须使用 HTTPS"},
      {"ftp://inbox.example.com", "微信收集服务必须使用 HTTPS"},
      {"mailto:a@b.c", "微信收集服务必须使用 HTTPS"},
      {"inbox.example.com", "微信收集服务地址无效"},
      {"", "微信收集服务地址无效"},
      {"https://", "微信收集服务地址无效"},
      {"https://exa mple.com", "微信收集服务地址无效"},
  };
  // The result holds either the address or the error text, so an input that is wrongly accepted
  // shows its address in the failure output. An exception of a type other than Error is not caught
  // here and fails the test.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = check_inbox_server_url(c.input);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// Encoding is compared byte for byte, so key order and the absence of spaces are part of the
// format. Decoding ignores an unknown key but returns an empty optional, without throwing, when a
// known key is missing, has the wrong type or appears twice.
TEST(InboxCredential, EncodesCompactAndDecodesStrictly) {
  const WechatInboxCredential c{"https://h", "dev", "tok"};
  EXPECT_EQ(encode_inbox_credential(c), R"({"serverUrl":"https://h","deviceId":"dev","accessToken":"tok"})");
  const auto back = decode_inbox_credential(encode_inbox_credential(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "tok");
  EXPECT_TRUE(decode_inbox_credential(R"({"serverUrl":"a","deviceId":"b","accessToken":"c","extra":1})"));
  for (const char* bad : {R"({"serverUrl":"a","deviceId":"b"})", R"({"serverUrl":"a","deviceId":"b","accessToken":3})",
                          R"({"serverUrl":"a","serverUrl":"a","deviceId":"b","accessToken":"c"})", "not json", "[]"})
    EXPECT_FALSE(decode_inbox_credential(bad)) << bad;
}

class InboxCredentialStore : public testing::CredentialDirTest {};

// The three failures have separate messages because each describes a different state: nothing
// stored, a stored value that cannot be decoded, and a sound value bound to another address. The
// steps build on each other, each one replacing what the last one stored.
TEST_F(InboxCredentialStore, LoadTellsMissingDamagedAndMovedBindingsApart) {
  EXPECT_EQ(thrown_text([] { load_inbox_credential("https://h"); }), "这台设备尚未绑定微信公众号");
  // Written as raw text because the value must lack accessToken, which encoding a credential
  // struct would always include.
  secret::write_secret(secret::kWechatInbox, R"({"serverUrl":"https://h","deviceId":"d"})");
  EXPECT_EQ(thrown_text([] { load_inbox_credential("https://h"); }), "微信收集凭据已损坏，请重新绑定");
  EXPECT_TRUE(secret::read_secret(secret::kWechatInbox));  // a damaged value stays in place
  store_inbox_credential({"https://h/inbox", "d", "t"});
  // The path is compared with its case, so /Inbox does not match the stored /inbox.
  EXPECT_EQ(thrown_text([] { load_inbox_credential("https://h/Inbox"); }), "服务地址已改变，请重新绑定微信公众号");
  EXPECT_EQ(load_inbox_credential("https://h/inbox").access_token, "t");
}

// A string under "error" is returned exactly as sent, outer spaces included, but one made of
// spaces alone counts as absent. Then, as for a non-string value, a body that is not JSON or a
// top-level array, the message is built from the status code and its reason phrase. Code 599 shows
// the placeholder used when no phrase is known.
TEST(InboxResponseError, ServerTextOrStatus) {
  const struct {
    int status;
    const char* body;
    const char* expected;
  } cases[] = {
      {403, R"({"error":"  设备已停用 "})", "  设备已停用 "},
      {500, R"({"error":"   "})", "微信收集服务请求失败（HTTP 500 Internal Server Error）"},
      {500, R"({"error":42})", "微信收集服务请求失败（HTTP 500 Internal Server Error）"},
      {404, "not json", "微信收集服务请求失败（HTTP 404 Not Found）"},
      {401, "", "微信收集服务请求失败（HTTP 401 Unauthorized）"},
      {599, R"(["error"])", "微信收集服务请求失败（HTTP 599 <unknown status code>）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inbox_response_error(InboxAnswer{.status = c.status, .body = c.body}), c.expected) << c.body;
  // A body that was not received whole is ignored even when the part at hand parses, so "x" must
  // not appear.
  EXPECT_EQ(inbox_response_error(InboxAnswer{.status = 502, .body = R"({"error":"x"})", .body_error = "cut"}),
            "微信收集服务请求失败（HTTP 502 Bad Gateway）");
}

// Sends a body through the reader and the writer. Only a parse error becomes "unreadable"; another
// exception escapes and fails the test, so a crash in the writer cannot pass for a refused page.
std::string pull_result(std::string_view body) {
  try {
    return inbox_pull_json(read_inbox_pull_text(body)).dump();
  } catch (const json::ParseError&) {
    return "unreadable";
  }
}

// Absent optional keys come back with defaults: null for most, empty arrays for tags and
// attachments, "official_account" for source and "link" for kind. Unknown keys such as "extra" are
// dropped.
TEST(InboxRecords, ItemsReadAndWriteWithDefaults) {
  EXPECT_EQ(pull_result(R"({"items":[{"id":"a","url":"u","receivedAt":"t","extra":{"x":[1,{"y":null}]}}]})"),
            R"({"items":[{"id":"a","url":"u","title":null,"description":null,"source":"official_account",)"
            R"("kind":"link","content":null,"targetFolder":null,"tags":[],"attachments":[],"receivedAt":"t"}],)"
            R"("nextCursor":null})");
  // Required strings may be empty and a size may be negative, since the reader checks types and
  // not meaning. The cursor here is the smallest signed 64-bit integer and must survive without
  // rounding.
  EXPECT_EQ(pull_result(R"({"items":[{"id":"","url":"","receivedAt":"","title":null,"tags":["x"],)"
                        R"("attachments":[{"id":"p","fileName":"a/b.jpg","contentType":"image/jpeg","size":-1}]}],)"
                        R"("nextCursor":-9223372036854775808})"),
            R"({"items":[{"id":"","url":"","title":null,"description":null,"source":"official_account",)"
            R"("kind":"link","content":null,"targetFolder":null,"tags":["x"],"attachments":[{"id":"p",)"
            R"("fileName":"a/b.jpg","contentType":"image/jpeg","size":-1}],"receivedAt":""}],)"
            R"("nextCursor":-9223372036854775808})");
  // Ignored keys may repeat, also inside attachments; nested values of ignored keys are never looked at.
  EXPECT_NE(pull_result(R"({"items":[{"id":"a","url":"u","receivedAt":"t","x":1,"x":2,"ID":"b",)"
                        R"("attachments":[{"id":"p","fileName":"f","contentType":"c","size":1,"z":0,"z":0}],)"
                        R"("meta":{"id":1,"id":2}}],"other":0,"other":1})"),
            "unreadable");
}

// One bad value makes the whole page unreadable, even when another item on it is sound. An
// explicit null is not the same as an absent key: kind, source and tags have defaults but refuse
// null, whereas title accepts it. Numbers must be written as integers in signed 64-bit range, so
// 12.0 fails, as does 9223372036854775808, one past the maximum.
TEST(InboxRecords, UnreadablePages) {
  const char* const bodies[] = {
      R"({"nextCursor":1})",
      R"({"items":null})",
      R"({"items":[{"url":"u","receivedAt":"t"}]})",
      R"({"items":[{"ID":"a","url":"u","receivedAt":"t"}]})",
      R"({"items":[{"id":"a","id":"b","url":"u","receivedAt":"t"}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","kind":null}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","source":null}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","tags":null}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","tags":["x",1]}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","title":3}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","attachments":[{"id":"p","fileName":"f","size":1}]}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","attachments":[{"id":"p","fileName":"f","contentType":"c","size":12.0}]}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","attachments":[{"id":"p","fileName":"f","contentType":"c","size":9223372036854775808}]}]})",
      R"({"items":[{"id":"a","url":"u","receivedAt":"t","attachments":[{"id":"p","id":"q","fileName":"f","contentType":"c","size":1}]}]})",
      R"({"items":[{"id":"ok","url":"u","receivedAt":"t"},{"id":"b"}]})",
      R"({"items":[],"nextCursor":1.5})",
      R"({"items":[],"nextCursor":"2"})",
      R"({"items":[],"items":[]})",
      R"({"items":[]} x)",
      "",
  };
  for (const char* body : bodies) EXPECT_EQ(pull_result(body), "unreadable") << body;
}

// The keys configured, bound and pendingCount are required; the remaining flags default to false
// and the two texts to null. Reading does not check that values agree, so "bound" may be true
// while "configured" is false.
TEST(InboxRecords, StatusAndPairingAnswers) {
  const auto status = [](std::string_view body) {
    try {
      return inbox_status_json(read_inbox_status(json::parse_strict(body))).dump();
    } catch (const json::ParseError&) {
      return std::string("unreadable");
    }
  };
  EXPECT_EQ(status(R"({"configured":false,"bound":true,"pendingCount":3})"),
            R"({"configured":false,"bound":true,"officialAccountBound":false,"miniProgramBound":false,)"
            R"("deviceName":null,"accountHint":null,"pendingCount":3})");
  for (const char* bad : {R"({"bound":true,"pendingCount":3})", R"({"configured":true,"pendingCount":3})",
                          R"({"configured":true,"bound":true})", R"({"configured":true,"bound":true,"pendingCount":3.5})",
                          R"({"configured":true,"bound":true,"pendingCount":"3"})",
                          R"({"configured":true,"bound":true,"pendingCount":1,"pendingCount":1})"}) {
    EXPECT_EQ(status(bad), "unreadable") << bad;
  }
  EXPECT_EQ(pairing_created_json(read_pairing_created(json::parse_strict(R"({"code":"1","expiresAt":"e","x":0})"))).dump(),
            R"({"code":"1","expiresAt":"e"})");
  // The wire reader asks for more than read_pairing_created: this object has both keys that were
  // enough above, yet it is refused.
  EXPECT_THROW(read_pairing_created_wire(json::parse_strict(R"({"deviceId":"d","code":"1","expiresAt":"e"})")),
               json::ParseError);
}

// An identifier has 1 to 80 ASCII letters, digits or hyphens. The table tries 80 and 81
// characters, and includes an accented letter and a full-width digit because a Unicode-aware
// character test would let them in.
TEST(InboxAttachments, IdentifierRuleAndMediaType) {
  const std::string eighty(80, 'a');
  for (const std::string& id : {std::string("ABC-123"), std::string("abc"), eighty}) EXPECT_TRUE(is_inbox_identifier(id)) << id;
  for (const std::string& id : {std::string(), eighty + "a", std::string("a_b"), std::string("a.b"), std::string("a b"),
                                std::string("é"), std::string("１")})
    EXPECT_FALSE(is_inbox_identifier(id)) << id;
  // A present value is passed on unchanged, with its parameters, a trailing tab or even no text at
  // all. The octet-stream default replaces an absent value and one with bytes outside ASCII.
  EXPECT_EQ(attachment_media_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(attachment_media_type("image/png\t"), "image/png\t");
  EXPECT_EQ(attachment_media_type(""), "");
  EXPECT_EQ(attachment_media_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(attachment_media_type("image/\xC3\xA9"), "application/octet-stream");
}

}  // namespace
}  // namespace quillora::wechat::collection
