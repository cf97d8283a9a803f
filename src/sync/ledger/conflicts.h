// Baselines and conflict rows of a target's files, and the legacy-tombstone
// question file sync asks before a remote version reappears.
//
// Every operation is one statement on the writer connection under its mutex;
// none opens a transaction. Conflict rows with an empty target id belong to
// the legacy protocol and are never matched here.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kChosenRemoteChanged = "所选云端版本已变化，请刷新冲突";

struct BaselineRow {
  std::string rel_path;
  std::optional<std::string> last_hash;
  std::string heads;  // JSON array text
};

struct StoredResolution {
  std::string resolution;  // "keep_local" or "keep_remote"
  std::string remote_heads;
  std::optional<std::string> remote_event_id;
  std::optional<std::string> local_hash;
};

// ["a","b"] in the canonical escaping.
std::string heads_json(const std::vector<std::string>& heads);
// The array of texts, or the reader's text.
Result<std::vector<std::string>> parse_heads(std::string_view json);

Result<void> write_baseline(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path,
                            const std::optional<std::string>& last_hash, const std::vector<std::string>& heads);
// write_baseline's statement on conn, whose writer mutex the caller holds (inside its transaction).
void write_baseline_row(db::Connection& conn, std::string_view target_id, std::string_view rel_path,
                        const std::optional<std::string>& last_hash, const std::vector<std::string>& heads);
Result<std::vector<BaselineRow>> load_baselines(const RoundContext& ctx, std::string_view target_id);
Result<void> record_conflict(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path,
                             const std::optional<std::string>& local, const std::optional<std::string>& remote,
                             const std::vector<std::string>& heads, const std::optional<std::string>& remote_event_id);
Result<std::optional<StoredResolution>> load_conflict_resolution(const RoundContext& ctx, std::string_view target_id,
                                                                 std::string_view rel_path);
// The paths of the target with a conflict row still to settle (pending or a
// choice not yet carried out): the only paths settle_conflicts,
// converge_pending_conflicts and load_conflict_resolution can act on.
Result<std::set<std::string>> load_unsettled_conflict_paths(const RoundContext& ctx, std::string_view target_id);
Result<void> converge_pending_conflicts(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path);
Result<void> settle_conflicts(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path);
Result<bool> legacy_deletion_unbound(const RoundContext& ctx, std::string_view rel_path,
                                     const std::filesystem::path& root);

}  // namespace quillora::sync::ledger
