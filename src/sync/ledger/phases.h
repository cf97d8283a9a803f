// The ledger round's phases for one target: remote folders, legacy tombstone
// binding, outbox recovery, remote history, the legacy migration (until the
// target is imported), heads, the first bootstrap of the folder's portable
// tag metadata (seeded with the tag definitions other devices shared first),
// baselines and intents, and the file phase path by path.
//
// Nothing local changes and no deletion is published before the file phase.
// An outbox row whose JSON does not parse is quarantined (logged "outbox" /
// "discarded" and deleted) rather than ending every round: its change is made
// again from the folder. Per-file errors follow one rule, by their kind: an
// edit during sync (kDeferred) defers the path; any other failure is logged
// and counted as failed, and ends the round when its kind does (refused
// credentials, a full store, a failure that may pass: ends_round), else it
// is added to the round's errors. Every per-file error names its path, the
// one that ends the round too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/ledger_db.h"
#include "sync/local_operation.h"
#include "sync/remote.h"
#include "sync/round_progress.h"
#include "sync/sync_result.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kRecoverPrefix = "恢复待提交内容 [";
inline constexpr std::string_view kTagDefinitionConflict = "云端标签定义存在冲突，请先处理后再初始化标签同步";
inline constexpr std::string_view kCheckingSharedTags = "核对首次共享的标签标识";

struct PhaseInputs {
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  local_operation::RoundFrame& frame;
  std::string store;
  std::string target_id;
  std::filesystem::path root;
};

// notices gets the texts about local files the round left out and went on
// without (a name other systems cannot hold), every round; the sync log has
// each once per target. The failure that ended the round comes back with its
// kind.
std::expected<void, StoreError> run_ledger_phases(const PhaseInputs& in, engine::LocalSnapshot& local,
                                                  SyncResult& result, RoundProgress& progress,
                                                  std::vector<std::string>& notices);

// The notices (and log rows, once per target) for the names the local scan
// left out: not UTF-8, or holding a backslash.
void note_left_out_names(const PhaseInputs& in, const std::vector<engine::LeftOutName>& names,
                         std::vector<std::string>& notices);

// A per-file error that names its file: the text as it is when it holds the
// path, else the path, ": " and the text.
StoreError naming_path(const std::string& rel, StoreError error);

}  // namespace quillora::sync::ledger
