// LinkOptions: the link-analysis options of one notes library, stored as
// compact JSON in ai_link_settings under the root key, copied into every job.
//
// Reading (arguments, stored rows, job copies) is strict: every key optional
// with its default, unknown keys skipped, null and wrong types refused, the
// bounds not applied. Saving checks the bounds and the excluded entries
// before any lock, then writes the row and, when the options changed,
// discards the root's jobs and automatic cache (and its vectors when the
// embedding model changed) in one transaction. Database errors are the bare
// SQLite text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::db {
class Connection;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-3-small";
inline constexpr std::uint64_t kDefaultRequestLimit = 20;
inline constexpr std::uint64_t kMaxRequestLimit = 100;
inline constexpr std::size_t kMaxEmbeddingModelBytes = 120;
inline constexpr std::size_t kMaxExcludedPaths = 200;

inline constexpr std::string_view kOptionsOutOfRange = "关联设置超出允许范围";
inline constexpr std::string_view kExcludedNotRelative = "排除范围必须是当前库中的相对路径";

struct LinkOptions {
  bool auto_enabled = false;
  std::vector<std::string> excluded_paths;
  bool embedding_enabled = false;
  std::string embedding_model{kDefaultEmbeddingModel};
  std::uint64_t request_limit = kDefaultRequestLimit;
  bool operator==(const LinkOptions&) const = default;
};

void to_json(Json& j, const LinkOptions& o);
// Throws json::ParseError.
LinkOptions options_from_json(const Json& j);
// Strict parse of a stored text; throws json::ParseError.
LinkOptions parse_link_options(std::string_view text);
std::string options_text(const LinkOptions& o);

// The stored options of the root, or the defaults when none are stored.
LinkOptions load_link_options(db::Connection& conn, const std::filesystem::path& root);

// Checks the bounds and every excluded entry (resolved inside the root) and
// returns the options with the entries sorted and deduplicated. Throws the
// texts above or the path policy's.
LinkOptions normalize_link_options(const path_policy::PathPolicy& policy, const std::filesystem::path& root,
                                   LinkOptions options);

// Writes normalised options (writer locked by the caller).
void store_link_options(db::Connection& conn, const std::filesystem::path& root, const LinkOptions& options);

// The entry's segments, split at "/" and "\".
std::vector<std::string> excluded_segments(std::string_view entry);

}  // namespace quillora::ai::links
