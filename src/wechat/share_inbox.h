// The desktop side of the share inbox: where it lives, the listing of
// pending items, the checks before an item is previewed, and the completion
// of an imported item (receipt, payload removal, finished batch moved to
// "completed"). Failures throw quillora::Error with the page's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/listings.h"
#include "wechat/share_inbox_store.h"

namespace quillora::wechat {

inline constexpr std::string_view kShareItemMissing = "分享文件不存在";
inline constexpr std::string_view kShareAlreadyDone = "此分享已处理，请刷新收件箱";
inline constexpr std::string_view kShareLengthMismatch = "分享文件长度不一致，请重新分享";
inline constexpr std::string_view kShareOutsideInbox = "分享文件越过收件箱边界";
inline constexpr std::string_view kShareSumMismatch = "分享文件校验不一致，原件保留在收件箱";
inline constexpr std::string_view kReceiptMismatch = "分享处理回执不一致";
inline constexpr std::string_view kShareLibrarySwitched = "笔记库已切换，请重新打开分享收件箱";

// <user local data>/Quillora/ShareInbox/v1, or the override.
std::filesystem::path share_inbox_root(const std::optional<std::filesystem::path>& override_root = std::nullopt);

// Pending items sorted by createdAt, batchId, itemId (as text), and the
// walk's error texts.
OrderedJson list_share_inbox(const std::filesystem::path& root);

struct PreparedShareItem {
  std::filesystem::path payload;  // canonical
  ShareInboxItem item;
};
PreparedShareItem prepare_share_item(const std::filesystem::path& root, std::string_view batch_id,
                                     std::string_view item_id);

void write_share_receipt(const std::filesystem::path& temp, const std::filesystem::path& receipt,
                         std::string_view sha256, const db::NoteListItem& note);
void complete_share_item(const std::filesystem::path& root, std::string_view batch_id, std::string_view item_id,
                         std::string_view sha256, const db::NoteListItem& note);

}  // namespace quillora::wechat
