// Applying chosen suggestions of a preview plan or a stored job: every
// suggestion is checked again against the current library, each source note
// is read again just before its save, and every note that reaches the write
// gets one change row ("pending", then "applied") of the batch first.
//
// run_link_apply takes, in this order, the LinkState permit (without
// waiting), the plan list, the local operation lock and the writer
// connection, so no file command or sync download lands between the checks
// and the save. One note's refusal never stops the others.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/links/suggestion.h"

namespace quillora::db {
class Connection;
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

class LinkState;

inline constexpr std::size_t kMaxApplyIds = 60;
inline constexpr std::string_view kApplyBusy = "请等当前关联请求结束后再写入";
inline constexpr std::string_view kPauseFirst = "请先暂停分析，再确认写入";
inline constexpr std::string_view kChooseIds = "请选择 1 到 60 条关联";
inline constexpr std::string_view kPlanStale = "关联预览已失效，请重新分析";
inline constexpr std::string_view kSourceEdited = "笔记在分析后已修改，请重新分析";
inline constexpr std::string_view kIgnoredOrExcluded = "关联已被忽略，或笔记已加入排除范围";
inline constexpr std::string_view kSameName = "目标或来源出现同名笔记，请先处理同名情况";
inline constexpr std::string_view kTargetEdited2 = "关联目标在分析后已修改，请重新分析";
inline constexpr std::string_view kAlreadyLinked = "这两篇笔记已经有关联，无需重复建立";
inline constexpr std::string_view kTargetNotIndexed = "目标未建立索引，请先刷新知识库索引";
inline constexpr std::string_view kIndexMismatch = "目标索引与文件不一致，请先刷新知识库索引";
inline constexpr std::string_view kChangedBeforeWrite = "文件刚被其他程序修改，已跳过";

LinkApplyResult apply_link_plan(const std::filesystem::path& plan_root, const std::vector<LinkSuggestion>& plan,
                                const std::vector<std::string>& ids, const path_policy::PathPolicy& policy,
                                db::Connection& conn);

std::string insert_link_change(db::Connection& conn, const std::filesystem::path& root, std::string_view batch_id,
                               std::string_view source_path, std::string_view before, std::string_view after);
void mark_link_change_applied(db::Connection& conn, std::string_view change_id, std::string_view source_path);

LinkApplyResult run_link_apply(LinkState& state, db::DbState& db, const path_policy::PathPolicy& policy,
                               std::string_view plan_id, const std::vector<std::string>& ids);

}  // namespace quillora::ai::links
