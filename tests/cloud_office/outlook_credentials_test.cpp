/*
 * Checks how Outlook credentials are serialised, stored in the secret store, and judged for the
 * write permission their channel needs. The first two tests share the credential-directory
 * fixture: one writes through the save function and reads back, the other plants raw text so the
 * loader meets input the writer would not produce. The last test needs no storage and follows
 * permissions from the requested scope, through the token reply, to the messages a user sees.
 */
#include <gtest/gtest.h>

#include "lock/secret.h"
#include "support/credential_dir.h"
#include "cloud_office/credentials.h"

namespace quillora::cloud_office {
namespace {

class OutlookCredentials : public quillora::testing::CredentialDirTest {};

TEST_F(OutlookCredentials, RecordIsCompactAndRoundTrips) {
  Credentials c;
  c.client_id = "{00000000-0000-0000-0000-000000000001}";
  c.account_id = "acct";
  c.email = "me@example.com";
  c.access_token = "a\"t";
  c.refresh_token = "r";
  // A negative expiry has to survive the round trip, so the field is signed and is not clamped to
  // zero.
  c.expires_at = -5;
  // An exact text comparison fixes the member order, the escaping of the quote in the access
  // token, and an absent permission list being written as null rather than left out.
  EXPECT_EQ(write_credentials(c),
            R"({"backend":"notes","client_id":"{00000000-0000-0000-0000-000000000001}","account_id":"acct",)"
            R"("email":"me@example.com","access_token":"a\"t","refresh_token":"r","expires_at":-5,"granted_permissions":null})");
  c.backend = "mail_notes";
  c.granted_permissions = std::vector<std::string>{"Mail.ReadWrite"};
  const Credentials back = read_credentials(write_credentials(c));
  EXPECT_EQ(write_credentials(back), write_credentials(c));

  ASSERT_TRUE(save_outlook_credentials(c));
  auto loaded = load_outlook_credentials();
  // The result has two layers: the outer one fails on damaged data, the inner one is empty when
  // nothing is stored. After the clear below, the outer layer still holds and only the inner one
  // is empty.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->expires_at, -5);
  ASSERT_TRUE(clear_outlook_credentials());
  loaded = load_outlook_credentials();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(OutlookCredentials, DamagedEntriesTable) {
  const std::string minimal =
      R"({"client_id":"c","account_id":"a","email":"e","access_token":"t","refresh_token":"r","expires_at":1,"extra":true})";
  // Written straight to the secret slot, bypassing write_credentials, so optional members can be
  // missing and an unknown one present.
  secret::write_secret(secret::kOutlookNotes, minimal);
  auto ok = load_outlook_credentials();
  ASSERT_TRUE(ok && *ok);
  // A missing backend reads as "notes" and a missing permission list stays unknown; the unknown
  // member is dropped on the next write.
  EXPECT_EQ((*ok)->backend, "notes");
  EXPECT_FALSE((*ok)->granted_permissions);
  EXPECT_FALSE(check_channel_permission(**ok));
  EXPECT_EQ(write_credentials(**ok).find("extra"), std::string::npos);

  // Besides plainly broken text, the loader must refuse a fractional expiry, a repeated key even
  // when both values agree, and a backend name it does not know. Each gives the same message.
  for (const std::string& bad : std::vector<std::string>{
           "{}", "not json",
        R"({"client_id":"c","account_id":"a","email":"e","access_token":"t","refresh_token":"r","expires_at":1.5})",
        R"({"client_id":"c","client_id":"c","account_id":"a","email":"e","access_token":"t","refresh_token":"r","expires_at":1})",
        R"({"backend":"other","client_id":"c","account_id":"a","email":"e","access_token":"t","refresh_token":"r","expires_at":1})"}) {
    secret::write_secret(secret::kOutlookNotes, bad);
    auto r = load_outlook_credentials();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Outlook 登录凭据损坏，请重新登录");
  }
}

TEST(OutlookPermissions, ScopesGrantsAndChecks) {
  EXPECT_EQ(channel_scope("notes"),
            "https://graph.microsoft.com/ShortNotes.ReadWrite https://graph.microsoft.com/User.Read offline_access");
  // For notes: 48 + 1 + 37 + 1 + 14 = 101 characters. The mail scope is six shorter, the
  // difference between "ShortNotes" and "Mail".
  EXPECT_EQ(channel_scope("notes").size(), 101u);
  EXPECT_EQ(channel_scope("mail_notes").size(), 95u);

  using List = std::optional<std::vector<std::string>>;
  // Matching ignores case and the Graph URL prefix, and results come back in canonical spelling,
  // not in reply order. A longer name such as ShortNotes.ReadWrite.All does not count twice. A
  // scope string without known permissions gives an empty list, while a missing or non-string
  // scope gives nullopt, meaning unknown.
  const struct {
    Json reply;
    List granted;
  } grants[] = {
      {Json{{"scope", "openid mail.readwrite offline_access https://graph.microsoft.com/user.read"}},
       std::vector<std::string>{"User.Read", "Mail.ReadWrite"}},
      {Json{{"scope", "ShortNotes.ReadWrite ShortNotes.ReadWrite.All"}}, std::vector<std::string>{"ShortNotes.ReadWrite"}},
      {Json{{"scope", "openid profile"}}, std::vector<std::string>{}},
      {Json{{"scope", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& g : grants) EXPECT_EQ(granted_permissions_from_token(g.reply), g.granted) << g.reply.dump();

  Credentials c;
  // The check returns a message when there is an objection and nothing otherwise. An unknown list
  // passes for the notes channel, although the diagnostic still reports it as not passed.
  EXPECT_FALSE(check_channel_permission(c));
  EXPECT_EQ(permission_diagnostic(c).message, "Microsoft 未返回权限清单，当前无法确认；可重新登录后再检查");
  EXPECT_FALSE(permission_diagnostic(c).passed);
  c.granted_permissions = std::vector<std::string>{};
  EXPECT_EQ(check_channel_permission(c),
            "Microsoft 未实际授予 ShortNotes.ReadWrite 写权限，请重新登录并同意该权限；仅账号登录成功不足以同步备忘录");
  EXPECT_EQ(permission_diagnostic(c).message, "Microsoft 未实际授予 ShortNotes.ReadWrite，请重新登录并同意该权限");
  c.granted_permissions = std::vector<std::string>{"ShortNotes.ReadWrite"};
  EXPECT_FALSE(check_channel_permission(c));
  EXPECT_EQ(permission_diagnostic(c).message, "Microsoft 实际授予 ShortNotes.ReadWrite；仍需验证备忘录接口访问");
  EXPECT_EQ(permission_diagnostic(c).title, "备忘录授权");
  EXPECT_TRUE(permission_diagnostic(c).passed);
  c.backend = "mail_notes";
  c.granted_permissions.reset();
  // The mail channel is stricter: here an unknown list is itself an objection.
  EXPECT_EQ(check_channel_permission(c), "Microsoft 未返回 Mail.ReadWrite 授权清单，请重新登录兼容通道");
  // The check compares exact spelling, so it relies on the canonical names that
  // granted_permissions_from_token produces.
  c.granted_permissions = std::vector<std::string>{"mail.readwrite"};
  EXPECT_TRUE(check_channel_permission(c));
}

}  // namespace
}  // namespace quillora::cloud_office
