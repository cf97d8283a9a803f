// The share inbox on disk: batches that the share-target program writes
// into <root>/ready/<batchId>/ (manifest.json and one <itemId>.zip per item),
// the receipts left beside imported items, and the walk over pending
// batches.
//
// The store only reads. Every inbox folder and file is checked on the
// opened descriptor (no link followed, kind checked with fstat) before it is
// used. Records are read with the strict JSON reader (object with exactly
// the known keys, or the array form). Failures throw quillora::Error with the
// page's text; has_share_receipt turns every failure into false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace quillora::wechat {

namespace fs = std::filesystem;

inline constexpr std::string_view kInboxRelative = "Quillora/ShareInbox/v1";
inline constexpr std::string_view kReadyFolder = "ready";
inline constexpr std::string_view kCompletedFolder = "completed";
inline constexpr std::string_view kIncomingFolder = "incoming";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::size_t kMaxRecordBytes = 65'536;
inline constexpr std::size_t kMaxBatchItems = 16;
inline constexpr std::size_t kMaxDisplayNameChars = 240;
inline constexpr std::size_t kMaxCreatedAtBytes = 64;
inline constexpr std::uint64_t kMaxItemBytes = 268'435'456;
inline constexpr std::uint64_t kMaxBatchBytes = 536'870'912;
inline constexpr std::size_t kMaxScannedBatches = 256;
inline constexpr std::size_t kMaxScanErrors = 16;

inline constexpr std::string_view kBadShareId = "分享批次标识无效";
inline constexpr std::string_view kUnreadableSharePrefix = "无法读取分享文件: ";
inline constexpr std::string_view kLinkOrSpecial = "分享收件箱包含链接或特殊文件";
inline constexpr std::string_view kManifestTooLarge = "分享清单过大";
inline constexpr std::string_view kManifestBroken = "分享清单损坏或版本不兼容";
inline constexpr std::string_view kBatchInvalid = "分享批次清单无效";
inline constexpr std::string_view kItemInvalid = "分享文件清单无效";
inline constexpr std::string_view kBatchTooLarge = "分享批次超过 512 MB";

struct ShareInboxItem {
  std::string id;
  std::string display_name;
  std::string file_name;
  std::string sha256;
  std::uint64_t byte_count = 0;
};

struct ShareInboxManifest {
  std::uint32_t version = 0;
  std::string id;
  std::string created_at;
  std::vector<ShareInboxItem> items;
};
// The manifest as the share target writes it: compact, keys in declared order.
std::string manifest_json(const ShareInboxManifest& manifest);

struct ShareReceipt {
  std::string sha256;
  std::string note_id;
  std::string completed_at;
};

struct ShareBatch {
  fs::path folder;
  ShareInboxManifest manifest;
};

struct PendingShareItem {
  std::string batch_id;
  std::string item_id;
  std::string display_name;
  std::uint64_t byte_count = 0;
  std::string created_at;
};

struct ShareScan {
  std::vector<PendingShareItem> items;
  std::vector<std::string> errors;
};

// A canonical lowercase hyphenated UUID.
void check_share_id(std::string_view id);
bool is_share_id(std::string_view id);
// Opens the entry without following a link and checks its kind.
platform::Fd open_share_entry(const fs::path& path, bool folder);
void check_share_entry(const fs::path& path, bool folder);
bool is_rfc3339(std::string_view text);

// The item checks of a manifest, without the batch's own folder name.
void check_manifest(const ShareInboxManifest& manifest, std::string_view batch_id);
ShareInboxManifest parse_manifest(std::string_view text);
ShareBatch load_share_batch(const fs::path& root, std::string_view state_folder, std::string_view batch_id);
const ShareInboxItem* find_share_item(const ShareInboxManifest& manifest, std::string_view item_id);
bool has_share_receipt(const fs::path& batch_folder, const ShareInboxItem& item);
ShareScan scan_share_inbox(const fs::path& root);

}  // namespace quillora::wechat
