// Target status and reset, for the sync commands.
//
// load_target_status finds the newest target of (store, folder key,
// identity) and counts its baselines, outbox, intents, conflicts and rounds;
// `running` is read from the one-round permit without taking it. The folder
// is canonicalised when it exists (absolute otherwise), as the round keys it.
// reset_target_baselines saves the target's baselines as one JSON text in
// sync_reset_backups and deletes them, in one transaction; nothing else of the
// target changes. Both hold the writer mutex for their whole work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"
#include "sync/round_progress.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kResetNeedsRound = "请先同步一次，以确认当前账号与目录";

struct MigrationProgress {
  std::string state;
  std::string phase;
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  std::optional<std::string> current_path;
  std::string updated_at;
  bool operator==(const MigrationProgress&) const = default;
};

struct SyncTargetStatus {
  bool running = false;
  std::string device_id;
  std::uint32_t tracked_files = 0;
  std::uint32_t successful_operations = 0;
  std::uint32_t failed_operations = 0;
  std::uint32_t pending_conflicts = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
  std::optional<std::string> target_id;
  std::uint32_t pending_uploads = 0;
  std::uint32_t pending_deletes = 0;
  std::uint32_t legacy_conflicts = 0;
  std::optional<MigrationProgress> migration;
  std::uint32_t tracked_notes = 0;
  std::uint32_t tracked_resources = 0;
  std::optional<RoundProgress> round_progress;
};

void to_json(Json& json, const MigrationProgress& m);
void to_json(Json& json, const SyncTargetStatus& s);

// The folder as rounds key it: canonical when it exists, else absolute.
std::filesystem::path status_root(const std::filesystem::path& root);

std::optional<MigrationProgress> load_migration_progress(db::Connection& conn, std::string_view target_id);
Result<SyncTargetStatus> load_target_status(const RoundContext& ctx, std::string_view store,
                                            const std::filesystem::path& root,
                                            const std::optional<std::string>& remote_identity);
// The backup text: [["rel",hash or null,"heads text"],...].
std::string baselines_backup_json(db::Connection& conn, std::string_view target_id);
Result<void> reset_target_baselines(const RoundContext& ctx, std::string_view target_id);

}  // namespace quillora::sync::ledger
