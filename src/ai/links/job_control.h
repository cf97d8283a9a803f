// Job control: pause, finish or resume a job (resume may add up to 100
// requests; an automatic job accepts only 0). The writer connection is held
// by the caller from the load to the save; a refusal writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ai/links/job_store.h"

namespace quillora::ai::links {

inline constexpr std::uint64_t kMaxExtraRequests = 100;
inline constexpr std::string_view kUnknownAction = "未知任务操作";
inline constexpr std::string_view kExtraRefused = "单次追加上限为 100 次，自动分析不能追加";
inline constexpr std::string_view kBudgetOverflow = "请求额度溢出";

LinkJob control_link_job(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id,
                         std::string_view action, std::uint64_t extra_requests);

}  // namespace quillora::ai::links
