// LinkJob, the lasting state of one link analysis, and the job store over
// ai_link_jobs: insert, load (status column authoritative, suggestions of
// ignored pairs left out) and save, always keyed by the current root's text.
// The caller holds the writer connection. Records are written with their
// sixteen keys in order and read strictly (fourteen required keys; `error`
// and `auto_hash` may be missing or null).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/links/options.h"
#include "ai/links/suggestion.h"
#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::ai::links {

inline constexpr std::string_view kJobGone = "关联任务已失效，请重新准备分析";
inline constexpr std::string_view kJobStale = "设置或笔记库已变更，任务已失效";

struct LinkJob {
  std::string id;
  std::string status;
  std::vector<std::string> sources;
  std::uint64_t cursor = 0;
  std::vector<LinkSuggestion> suggestions;
  std::uint64_t requests_used = 0;
  std::uint64_t request_limit = 0;
  std::uint64_t estimated_requests = 0;
  std::uint64_t chars_sent = 0;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  bool automatic = false;
  std::string phase = "review";
  std::string profile;
  LinkOptions options;
  std::optional<std::string> auto_hash;
};

// The stored record, sources included.
void to_json(Json& j, const LinkJob& job);
// What the page gets: the record without its list of sources (every note of
// the scope, megabytes in a large library), which only their number stands
// for, as `source_count` in the place of `sources`.
Json job_reply(const LinkJob& job);
LinkJob job_from_json(const Json& j);  // throws json::ParseError
LinkJob parse_link_job(std::string_view text);
std::string job_text(const LinkJob& job);

void insert_link_job(db::Connection& conn, const std::filesystem::path& root, const LinkJob& job);
LinkJob load_link_job(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id);
void save_link_job(db::Connection& conn, const std::filesystem::path& root, const LinkJob& job);

}  // namespace quillora::ai::links
