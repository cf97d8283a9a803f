// Undoing one applied batch of links. undo_note_content decides, purely,
// what one note must hold: its old text when untouched since the apply, the
// note with the appended block cut out when the block is intact, or the
// note with each inserted link cut by its marker; a reason when it cannot
// tell safely. undo_link_batch runs the batch newest record first with the
// writer connection held by the caller (under the local operation lock).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/links/suggestion.h"

namespace quillora::db {
class Connection;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

inline constexpr std::string_view kNoteDeleted = "来源笔记已被删除，请先恢复笔记";
inline constexpr std::string_view kRecordIncomplete = "撤销记录不完整";
inline constexpr std::string_view kNoMarkers = "旧关联缺少撤销标记且内容已修改，已保留后续编辑";
inline constexpr std::string_view kMarkerNotFound = "撤销标记无法定位";
inline constexpr std::string_view kMarkerCopied = "关联标记被复制，无法安全判断应撤销哪一处";
inline constexpr std::string_view kTargetEdited = "关联目标已被修改，已保留你的新编辑";
inline constexpr std::string_view kMarkerLost = "关联标记已丢失，无法安全撤销；请手动移除该链接";
inline constexpr std::string_view kChangedBeforeUndo = "文件刚被修改，已跳过";
inline constexpr std::string_view kStateUpdateFailed = "内容已撤销，但历史状态更新失败，可重试：";

// The text the note must hold, or the reason it is left alone.
std::expected<std::string, std::string> undo_note_content(std::string_view current, std::string_view before,
                                                          std::string_view after);

LinkApplyResult undo_link_batch(db::Connection& conn, const path_policy::PathPolicy& policy,
                                std::string_view undo_id);

}  // namespace quillora::ai::links
