// Purging trash entries for good: the entry's files and its rows.
//
// purge_entry moves the entry folder aside under a hidden staging name
// (".<name>.<hex>.purge" beside it), deletes the entry's note rows and its
// trash row in one transaction (moving the folder back when that fails) and
// only then removes the staged files. It refuses an entry whose folder is not
// a ".trash/<entry>" folder inside `notes_root`, so a forged row can never
// make it delete anything else; a folder that is gone already is no refusal.
// The caller holds the writer connection for the whole purge. Failures throw
// quillora::Error: "回收记录不存在: <text>" when the row cannot be read,
// kBadTrashPath, "准备永久删除失败: <text>", the transaction's text, and
// "清理回收文件失败: <text>" when the rows are gone but files stay.
//
// entries_under lists the entries whose original path is the root or lies
// below it (letter case ignored, the root's characters taken literally),
// oldest first; a read failure throws Error with the database's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace quillora::trash_purge {

inline constexpr std::string_view kBadTrashPath = "回收路径无效";

void purge_entry(db::Connection& conn, const std::filesystem::path& notes_root, std::string_view entry_id);

std::vector<std::string> entries_under(db::Connection& conn, const std::filesystem::path& notes_root);

}  // namespace quillora::trash_purge
