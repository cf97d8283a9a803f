/*
 * Issues one-use grants for paths the user picked and settles them when a token comes back. Each
 * grant function resolves and tests its path in its own way, then hands it to issue_grant, which
 * stores the resolved path, purpose and expiry in the policy's table under a fresh token.
 * consume_grant takes the entry out and only then tests it. check_granted_path canonicalises a
 * picked file first and leaves the last word to consume_grant. The table and its mutex belong to
 * PathPolicy, so nothing here locks.
 */
#include "access/grants.h"

#include <dirent.h>

#include <cerrno>

#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"

namespace quillora::path_policy {
void to_json(Json& json, const GrantedPath& granted) {
  json = Json{{"path", granted.path}, {"grant", granted.grant}};
}

void from_json(const Json& json, GrantedPath& granted) {
  json::require_record(json, "GrantedPath", 2, 2);
  const Json* path = json::record_field(json, 0, "path");
  const Json* grant = json::record_field(json, 1, "grant");
  if (!path) throw json::ParseError("missing field `path`");
  if (!grant) throw json::ParseError("missing field `grant`");
  granted.path = json::as_string(*path);
  granted.grant = json::as_string(*grant);
}

std::string new_grant_token() { return random_v4_hex() + random_v4_hex(); }

GrantedPath issue_grant(PathPolicy& policy, fs::path resolved, GrantPurpose purpose) {
  std::string token = new_grant_token();
  // The display text is made while `resolved` still holds the path, since the call below moves it
  // into the table.
  GrantedPath granted{path_text::path_to_text(resolved), token};
  policy.store_grant(std::move(token),
                     PathGrant{std::move(resolved), purpose, policy.now() + kGrantLifetime});
  return granted;
}

GrantedPath grant_picked_file(PathPolicy& policy, const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error("无法读取所选文件: " + error_text::io(ec));
  if (!fs::is_regular_file(canonical, ec)) throw Error(std::string(kNotAFile));
  return issue_grant(policy, std::move(canonical), GrantPurpose::PickedFile);
}

GrantedPath grant_save_target(PathPolicy& policy, const fs::path& path) {
  require_absolute_path(path);
  return issue_grant(policy, policy.resolve_write_target(path), GrantPurpose::SaveTarget);
}

GrantedPath grant_import_directory(PathPolicy& policy, const fs::path& path) {
  fs::path folder = ensure_selected_directory(path);
  // Being a folder does not mean it may be listed, so it is opened once here to fail at picking
  // time and not in the middle of an import.
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) throw Error("无法读取所选导入目录: " + error_text::io_errno(errno));
  ::closedir(listing);
  return issue_grant(policy, std::move(folder), GrantPurpose::ImportDirectory);
}

GrantedPath grant_export_directory(PathPolicy& policy, const fs::path& path) {
  return issue_grant(policy, ensure_selected_directory(path), GrantPurpose::ExportDirectory);
}

fs::path consume_grant(PathPolicy& policy, const fs::path& presented, std::string_view token,
                       GrantPurpose expected) {
  std::optional<PathGrant> grant = policy.take_grant(token);
  if (!grant) throw Error(std::string(kGrantInvalid));
  // The test is strict: a grant issued at 100 s expires at 700 s, passes at 700 s and fails at any
  // later reading.
  if (grant->expires_at < policy.now()) throw Error(std::string(kGrantExpired));
  if (grant->purpose != expected || !same_path(grant->path, presented))
    throw Error(std::string(kGrantMismatch));
  return std::move(grant->path);
}

fs::path check_granted_path(PathPolicy& policy, const fs::path& path, std::string_view token) {
  // The token is looked at before the path, so that an unknown token tells
  // nothing about the path. A path that cannot be canonicalised keeps the
  // grant when it is the granted file itself (gone since it was picked);
  // any other such path spends the grant like a mismatch does.
  const std::optional<PathGrant> grant = policy.find_grant(token);
  if (!grant) throw Error(std::string(kGrantInvalid));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    if (path.is_absolute() && same_path(path.lexically_normal(), grant->path)) throw Error(error_text::io(ec));
    policy.take_grant(token);
    throw Error(std::string(kGrantMismatch));
  }
  // find_grant only copied the entry. If another thread has taken it since, this call ends in
  // kGrantInvalid.
  return consume_grant(policy, canonical, token, GrantPurpose::PickedFile);
}

}  // namespace quillora::path_policy
