// Sync targets and vault identity: which notes folder and which remote
// location a round works on, and the check that the folder is still the one
// synced before.
//
// ensure_vault_id canonicalises the folder, checks it against the trusted
// notes root (when the context has one), and reads, or on the very first
// round creates, the vault id file ".quillora-vault-id". The file is created
// whole or not at all: written to a temporary file, flushed, then linked into
// place, so a crash never leaves an empty id behind and two racing rounds
// agree on the first one linked. A recorded id whose file is missing or
// differs stops the round before anything is touched.
//
// The target id is the SHA-256 of store, remote identity, folder key and
// vault id, one per line. register_sync_target creates the run-time tables
// and inserts the target (a known one only gets updated_at). Database steps
// take the writer mutex per call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"
#include "sync/remote.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kVaultFileName = ".quillora-vault-id";
inline constexpr std::string_view kRootUnavailableStopped = "笔记库目录不可用，已停止同步，未传播删除";
inline constexpr std::string_view kRootUnavailable = "笔记库目录不可用";
inline constexpr std::string_view kNoTrustedRoot = "尚未配置可信笔记目录";
inline constexpr std::string_view kVaultSwitched = "笔记库已切换，已取消旧同步任务";
inline constexpr std::string_view kVaultIdMissing = "笔记库标识丢失，可能是挂载异常；已停止同步，未传播删除";
inline constexpr std::string_view kVaultCreateFailedPrefix = "无法建立笔记库标识: ";
inline constexpr std::string_view kVaultIdInvalid = "笔记库标识无效，已停止同步";
inline constexpr std::string_view kVaultIdentityChanged = "当前位置的笔记库身份已改变，未传播删除";

inline constexpr std::string_view kCreateLegacyTablesSql =
    "CREATE TABLE IF NOT EXISTS sync_legacy_checkpoints(target_id TEXT NOT NULL,rel_path TEXT NOT NULL,"
    "snapshot TEXT NOT NULL,fingerprint TEXT NOT NULL,event_ids TEXT NOT NULL,PRIMARY KEY(target_id,rel_path));"
    "CREATE TABLE IF NOT EXISTS sync_migration_progress(target_id TEXT PRIMARY KEY,state TEXT NOT NULL,"
    "phase TEXT NOT NULL,completed INTEGER NOT NULL DEFAULT 0,total INTEGER NOT NULL DEFAULT 0,"
    "current_path TEXT,updated_at TEXT NOT NULL DEFAULT (datetime('now')));";

struct VaultBinding {
  std::filesystem::path root;  // canonical, links resolved
  std::string vault_id;        // the file's trimmed text
};

Result<VaultBinding> ensure_vault_id(const RoundContext& ctx, const std::filesystem::path& root);

// True when the paths have the same components (separators, "." and a
// trailing separator do not count; letter case does).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

Result<std::string> backend_identity(const remote::RemoteBackend& backend);

std::string make_target_id(std::string_view store, std::string_view remote_identity, const VaultBinding& binding);

Result<void> register_sync_target(const RoundContext& ctx, std::string_view target_id, std::string_view store,
                                  std::string_view remote_identity, const std::filesystem::path& canonical_root);

// The target's notes-folder key, or an error (kNoRows for an unknown target).
Result<std::string> load_target_root(const RoundContext& ctx, std::string_view target_id);

}  // namespace quillora::sync::ledger
