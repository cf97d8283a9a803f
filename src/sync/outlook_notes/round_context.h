// What every step of an Outlook notes round shares: the round's result
// (SyncSummary), the context each step receives, the library check before
// every write, and the Outlook-notes lock that keeps the account commands
// apart (sync and diagnose only try it; login, poll, set-enabled and logout
// wait for it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/database.h"
#include "cloud_office/graph.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kOutlookBusy = "Outlook 备忘录正在连接或同步，请稍后重试";
inline constexpr std::string_view kRootSwitched = "同步期间笔记目录已切换，已停止本次同步";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct SyncSummary {
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t deleted_local = 0;
  std::uint64_t deleted_remote = 0;
  std::vector<std::string> conflicts{};
  std::string folder{};
};
// Keys in the order downloaded, uploaded, deleted_local, deleted_remote, conflicts, folder.
Json summary_to_json(const SyncSummary& summary);

struct OutlookRoundContext {
  std::string scope;
  std::filesystem::path account_folder;
  std::filesystem::path notes_root;
  cloud_office::GraphSession* session = nullptr;
  db::DbState* db = nullptr;
  const path_policy::PathPolicy* policy = nullptr;
};

using StepResult = std::expected<void, std::string>;

// The notes root is still the round's and the account folder resolves inside it.
StepResult ensure_library_unchanged(const OutlookRoundContext& context);

std::mutex& outlook_notes_lock();

}  // namespace quillora::sync::outlook_notes
