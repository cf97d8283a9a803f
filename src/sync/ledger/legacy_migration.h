// Taking over a target that was synced under the legacy manifest protocol.
//
// Runs in every ledger round until the target is marked imported. The two
// legacy index files are reduced to one snapshot digest, pinned in a single
// fence file under "_quillora_sync_v4/legacy-fences" and in the target row;
// a second device that sees another legacy state, or a legacy device still
// writing, pauses sync with a message instead of importing a moving state.
// Every path of the manifest, the deleted log and the remote listing is taken
// over by import_legacy_path; at the end the snapshot and the listing are read
// again and must be unchanged. The legacy files are only ever read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/ledger/legacy_import.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kLegacyManifest = "_quillora_manifest.json";
inline constexpr std::string_view kLegacyDeleted = "_quillora_deleted.json";

inline constexpr std::string_view kFenceForeign = "旧版云端索引已变化，已暂停同步；请升级所有设备并核对兼容副本";
inline constexpr std::string_view kFenceInvalid = "云端迁移标识无效";
inline constexpr std::string_view kFenceMismatch = "云端迁移标识不一致";
inline constexpr std::string_view kFenceUnlisted = "云端迁移标识尚未确认，已暂停同步";
inline constexpr std::string_view kSnapshotMoved =
    "检测到旧版设备修改云端数据，已暂停同步；请升级所有设备后核对旧版云端副本";
inline constexpr std::string_view kManifestDamagedPrefix = "旧云端索引损坏，未自动迁移: ";
inline constexpr std::string_view kDeletedDamaged = "旧云端删除记录损坏，未迁移";
inline constexpr std::string_view kCheckpointDamagedPrefix = "迁移检查点损坏: ";
inline constexpr std::string_view kSnapshotChangedDuring = "旧版云端数据在迁移期间发生变化，已保留双方版本并暂停同步";
inline constexpr std::string_view kListingChangedDuring =
    "旧版云端文件在迁移期间发生变化，已保存检查点，下次同步将重新核对变更文件";
inline constexpr std::string_view kListingDuplicate = "旧云端目录包含重复文件，已暂停迁移";

// "旧数据迁移/<step> [<subject>]: <error>"
std::string legacy_step_error(std::string_view step, std::string_view subject, std::string_view error);
// {"legacy_snapshot":"<snapshot>","protocol":4}
std::string fence_content(std::string_view snapshot);
bool fence_accepted(std::string_view content, std::string_view snapshot);

// Store calls are waits of `frame` when one is given.
Result<std::string> compute_legacy_snapshot(const remote::RemoteBackend& backend,
                                            local_operation::RoundFrame* frame = nullptr);
Result<LegacyListing> list_legacy_remote(const remote::RemoteBackend& backend,
                                         local_operation::RoundFrame* frame = nullptr);
bool legacy_listing_changed(const LegacyListing& before, const LegacyListing& after);

struct MigrationInputs {
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  local_operation::RoundFrame* frame = nullptr;
  std::string target_id;
  std::filesystem::path root;
};

// A failed store call of the fence keeps its kind.
std::expected<void, StoreError> migrate_legacy_target(const MigrationInputs& in, EventSet& events);

Result<void> save_migration_progress(const RoundContext& ctx, std::string_view target_id, std::string_view phase,
                                     std::uint32_t completed, std::uint32_t total,
                                     const std::optional<std::string>& current_path);
Result<std::optional<std::string>> load_legacy_snapshot(const RoundContext& ctx, std::string_view target_id);
Result<void> save_legacy_snapshot(const RoundContext& ctx, std::string_view target_id, std::string_view snapshot);
Result<void> mark_legacy_imported(const RoundContext& ctx, std::string_view target_id);
Result<LegacyCheckpoints> load_legacy_checkpoints(const RoundContext& ctx, std::string_view target_id);
Result<void> save_legacy_checkpoint(const RoundContext& ctx, std::string_view target_id, std::string_view rel,
                                    std::string_view snapshot, const std::optional<std::string>& fingerprint,
                                    const std::vector<std::string>& event_ids);

}  // namespace quillora::sync::ledger
