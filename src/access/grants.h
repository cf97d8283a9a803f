// One-use file grants: the token through which a command may touch a place
// outside the notes root that the user picked.
//
// A token is 64 lowercase hex digits (two random version-4 UUIDs without
// hyphens), matched exactly. A grant covers one resolved path for one purpose
// and expires kGrantLifetime after issue on the policy's monotonic clock (a
// grant presented exactly at its expiry is still valid). The first
// presentation uses it up, whatever its outcome: it is removed from the table
// under the table's mutex before anything is tested, so two concurrent
// presentations can never both succeed. Grants never reach the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "access/path_policy.h"
#include "core/json.h"

namespace quillora::path_policy {

inline constexpr std::chrono::seconds kGrantLifetime{600};

inline constexpr std::string_view kGrantInvalid = "文件授权无效或已经使用";
inline constexpr std::string_view kGrantExpired = "文件授权已过期，请重新选择文件";
inline constexpr std::string_view kGrantMismatch = "文件授权与请求不匹配";
inline constexpr std::string_view kNotAFile = "所选项目不是文件";

// What a picker hands to the page: the granted path as display text and the
// token. Read back from arguments, both fields are required strings.
struct GrantedPath {
  std::string path;
  std::string grant;
  bool operator==(const GrantedPath&) const = default;
};
void to_json(Json& json, const GrantedPath& granted);
void from_json(const Json& json, GrantedPath& granted);

std::string new_grant_token();

GrantedPath issue_grant(PathPolicy& policy, fs::path resolved, GrantPurpose purpose);

// An existing regular file (PickedFile).
GrantedPath grant_picked_file(PathPolicy& policy, const fs::path& path);
// An absolute path to write, existing or not (SaveTarget).
GrantedPath grant_save_target(PathPolicy& policy, const fs::path& path);
// An existing folder that can be listed (ImportDirectory).
GrantedPath grant_import_directory(PathPolicy& policy, const fs::path& path);
// An existing folder (ExportDirectory).
GrantedPath grant_export_directory(PathPolicy& policy, const fs::path& path);

// Uses the grant up; returns its stored path when purpose and path match.
// `presented` must be resolved the way the issuer resolved the picked path.
fs::path consume_grant(PathPolicy& policy, const fs::path& presented, std::string_view token,
                       GrantPurpose expected);

// For PickedFile grants: an unknown token fails first; then the path is
// canonicalised (a failure on the granted path itself leaves the grant
// untouched, on any other path it spends it as a mismatch) and the grant consumed.
fs::path check_granted_path(PathPolicy& policy, const fs::path& path, std::string_view token);

}  // namespace quillora::path_policy
