// Ignoring the pair of a job's suggestion, and restoring an ignored pair by
// its two keys (which also empties the root's automatic-analysis cache).
// The caller holds the writer connection.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillora::db {
class Connection;
}

namespace quillora::ai::links {

inline constexpr std::string_view kNoSuggestion = "建议不存在";

void ignore_link_suggestion(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id,
                            std::string_view suggestion_id);
void unignore_link_pair(db::Connection& conn, const std::filesystem::path& root, std::string_view source_key,
                        std::string_view target_key);

}  // namespace quillora::ai::links
