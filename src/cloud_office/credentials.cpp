/*
 * Keeps the Outlook sign-in as one JSON text in the secret store and tells whether it may write
 * notes. Load and save wrap read_credentials and write_credentials and turn exceptions into
 * returned strings. channel_scope gives the scopes to ask for, granted_permissions_from_token
 * reduces a token reply to short names, and the two check functions test those names.
 * write_permission ties both ends together: the permission asked for is the one later required.
 */
#include "cloud_office/credentials.h"

#include <array>

#include "core/text.h"
#include "core/url.h"
#include "lock/secret.h"
#include "cloud_office/endpoints.h"

namespace quillora::cloud_office {
namespace {

// Granted names are stored in this spelling and order. check_channel_permission compares exactly,
// so what write_permission returns must be listed here letter for letter.
constexpr std::array<std::string_view, 5> kPermissions = {"ShortNotes.ReadWrite", "ShortNotes.Read", "User.Read",
                                                          "Mail.ReadWrite", "Mail.Read"};

// Any backend other than the mail one, an unknown name included, gets the ShortNotes permission.
std::string_view write_permission(std::string_view backend) {
  return backend == kMailNotesBackend ? "Mail.ReadWrite" : "ShortNotes.ReadWrite";
}

// The Graph resource: scheme and authority of the configured Graph base.
std::string graph_resource() {
  const std::string base = endpoints::current().graph_global;
  // A base that does not parse is used unchanged.
  if (auto parsed = url::parse(base)) return parsed->origin();
  return base;
}

json::ParseError damaged() { return json::ParseError("damaged Outlook credentials"); }

}  // namespace

// The result holds both tokens in plain text, so it belongs in the secret store and not in a log
// or message.
std::string write_credentials(const Credentials& c) {
  Json out = Json::object();
  out["backend"] = c.backend;
  out["client_id"] = c.client_id;
  out["account_id"] = c.account_id;
  out["email"] = c.email;
  out["access_token"] = c.access_token;
  out["refresh_token"] = c.refresh_token;
  out["expires_at"] = c.expires_at;
  // Null and an empty list differ: null means the grant is unknown, an empty list that no known
  // permission was granted. read_credentials keeps the two apart.
  out["granted_permissions"] = c.granted_permissions ? Json(*c.granted_permissions) : Json(nullptr);
  return out.dump();
}

Credentials read_credentials(std::string_view text) {
  const Json v = json::parse_strict(text);
  if (!v.is_object()) throw damaged();
  Credentials c;
  // A missing or null backend keeps the default of Credentials. Another unknown value is refused,
  // as write_permission would otherwise treat it as the ShortNotes channel.
  if (auto b = v.find("backend"); b != v.end() && !b->is_null()) {
    if (!b->is_string() || (*b != kNotesBackend && *b != kMailNotesBackend)) throw damaged();
    c.backend = b->get<std::string>();
  }
  c.client_id = json::get_string(v, "client_id");
  c.account_id = json::get_string(v, "account_id");
  c.email = json::get_string(v, "email");
  c.access_token = json::get_string(v, "access_token");
  c.refresh_token = json::get_string(v, "refresh_token");
  c.expires_at = json::get_i64(v, "expires_at");
  if (auto g = v.find("granted_permissions"); g != v.end() && !g->is_null()) {
    if (!g->is_array()) throw damaged();
    std::vector<std::string> list;
    for (const Json& item : *g) list.push_back(json::as_string(item));
    c.granted_permissions = std::move(list);
  }
  return c;
}

std::expected<std::optional<Credentials>, std::string> load_outlook_credentials() {
  std::optional<std::string> text;
  try {
    text = secret::read_secret(secret::kOutlookNotes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // No stored secret, or an empty one, means not signed in: a success without a value, not a
  // fault.
  if (!text || text->empty()) return std::optional<Credentials>{};
  try {
    return std::optional<Credentials>{read_credentials(*text)};
  } catch (const std::exception&) {
    // The reader's own message is dropped, so nothing of the stored text can turn up in the
    // returned error.
    return std::unexpected(std::string(kCredentialsDamaged));
  }
}

std::expected<void, std::string> save_outlook_credentials(const Credentials& credentials) {
  try {
    secret::write_secret(secret::kOutlookNotes, write_credentials(credentials));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<void, std::string> clear_outlook_credentials() {
  try {
    secret::write_secret(secret::kOutlookNotes, "");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// For the mail backend and a resource R this gives "R/Mail.ReadWrite R/User.Read offline_access".
// offline_access is what makes the sign-in yield a refresh token, and it takes no resource prefix.
std::string channel_scope(std::string_view backend) {
  const std::string resource = graph_resource();
  return resource + "/" + std::string(write_permission(backend)) + " " + resource + "/User.Read offline_access";
}

// None means the reply has no usable scope text; an empty list means it has one that names no
// known permission. "R/mail.readwrite openid" gives just "Mail.ReadWrite".
std::optional<std::vector<std::string>> granted_permissions_from_token(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto scope = reply.find("scope");
  if (scope == reply.end() || !scope->is_string()) return std::nullopt;
  std::vector<std::string> names;
  const std::u32string all = text::to_u32(scope->get_ref<const std::string&>());
  std::u32string item;
  const auto flush = [&] {
    if (item.empty()) return;
    const std::string whole = text::to_utf8(item);
    const std::size_t slash = whole.rfind('/');
    names.push_back(slash == std::string::npos ? whole : whole.substr(slash + 1));
    item.clear();
  };
  for (char32_t c : all) {
    if (text::is_white_space(c)) flush();
    else item.push_back(c);
  }
  // The last name has no white space after it, so it is still pending here.
  flush();
  std::vector<std::string> out;
  // Walking the known permissions on the outside fixes the order and spelling, and the break keeps
  // a name that occurs twice from being listed twice.
  for (std::string_view permission : kPermissions)
    for (const std::string& name : names)
      if (text::ascii_iequals(name, permission)) {
        out.emplace_back(permission);
        break;
      }
  return out;
}

// None means the channel may be used; a string is the reason it may not. With an unknown grant
// only the mail channel is refused. With a known one, read access is not enough: "Mail.Read" alone
// fails the mail channel.
std::optional<std::string> check_channel_permission(const Credentials& c) {
  const bool mail = c.backend == kMailNotesBackend;
  if (!c.granted_permissions) {
    if (mail) return std::string("Microsoft 未返回 Mail.ReadWrite 授权清单，请重新登录兼容通道");
    return std::nullopt;
  }
  const std::string_view needed = write_permission(c.backend);
  for (const std::string& p : *c.granted_permissions)
    if (p == needed) return std::nullopt;
  return "Microsoft 未实际授予 " + std::string(needed) + " 写权限，请重新登录并同意该权限；仅账号登录成功不足以同步备忘录";
}

PermissionCheckReport permission_diagnostic(const Credentials& c) {
  const std::string needed(write_permission(c.backend));
  // Must come before the check below, which accepts an unknown grant for the notes channel; here
  // it is reported as unconfirmed for both.
  if (!c.granted_permissions)
    return {"Microsoft 未返回权限清单，当前无法确认；可重新登录后再检查", "备忘录授权", false};
  if (!check_channel_permission(c)) return {"Microsoft 实际授予 " + needed + "；仍需验证备忘录接口访问", "备忘录授权", true};
  return {"Microsoft 未实际授予 " + needed + "，请重新登录并同意该权限", "备忘录授权", false};
}

}  // namespace quillora::cloud_office
