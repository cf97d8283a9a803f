// The commit record of a chat import and the roll-back of a commit that a
// stop of the program interrupted.
//
// A commit writes commit.json ({"root":…,"target":…}) into its work folder
// before it copies anything into the library and saves the note last. Given
// such a work folder, recover_chat_import removes the note's resource folder
// when the note file does not exist. When the note file exists and `conn`
// (the locked writer connection) is given, a note that has no row yet (the
// stop came between the file and its rows) is indexed now, with the metadata
// the chat manifest beside it records. It never finishes an import otherwise
// and never removes the work folder itself. Failures throw quillora::Error
// with the page's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::db {
class Connection;
}

namespace quillora::wechat {

inline constexpr std::string_view kCommitRecordName = "commit.json";
inline constexpr std::uintmax_t kMaxCommitRecordBytes = 16'384;

inline constexpr std::string_view kBadRecord = "聊天导入恢复记录无效";
inline constexpr std::string_view kRootUnavailable = "原笔记库暂不可用，无法恢复未完成的聊天导入";
inline constexpr std::string_view kBadRecoveryPath = "聊天恢复路径无效";
inline constexpr std::string_view kBadRecoveryResources = "聊天恢复附件路径无效";

struct PendingCommit {
  std::filesystem::path root;
  std::filesystem::path target;
};

// Compact JSON, root first; throws when a path is not valid UTF-8.
std::string pending_commit_json(const PendingCommit& record);
// Throws kBadRecord unless `text` is a record (object or [root, target]).
PendingCommit parse_pending_commit(std::string_view text);

void recover_chat_import(const std::filesystem::path& work_dir, db::Connection* conn = nullptr);

}  // namespace quillora::wechat
