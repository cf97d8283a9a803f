// Creating a link job: a manual job over the library, a folder or one note,
// or the automatic job of one saved note, which is turned down (nothing
// stored) when automatic analysis is off, 6 automatic requests of the root
// were made in the last hour, or the note was analysed automatically with
// this content under this AI configuration. No AI request is made. Runs
// with the writer connection held by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/links/job_store.h"

namespace quillora::db {
class Connection;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

inline constexpr std::uint64_t kAutoRequestLimit = 1;
inline constexpr std::int64_t kAutoHourlyLimit = 6;
inline constexpr std::string_view kAutoNeedsNote = "自动分析仅处理已保存的单篇笔记";
inline constexpr std::string_view kScopeOutside = "范围不在当前库中";
inline constexpr std::string_view kScopeHidden = "不能分析隐藏目录";
inline constexpr std::string_view kLibrarySwitched = "笔记库已切换";

std::optional<LinkJob> create_link_job(db::Connection& conn, const path_policy::PathPolicy& policy,
                                       const std::optional<std::string>& scope_path, bool automatic,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& base_url);

// The quoted, escaped form of an optional text ("None" / "Some(\"...\")").
std::string debug_form(const std::optional<std::string>& value);
std::string link_profile(const std::optional<std::string>& model, const std::optional<std::string>& base_url,
                         const LinkOptions& options);
std::int64_t count_recent_auto_requests(db::Connection& conn, const std::filesystem::path& root);
std::optional<std::string> cached_auto_hash(db::Connection& conn, std::string_view root_key, std::string_view note_key,
                                            std::string_view profile);

}  // namespace quillora::ai::links
