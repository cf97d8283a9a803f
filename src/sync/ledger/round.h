// The ledger round for one WebDAV or Baidu target, inside the engine's
// pre-emptible frame.
//
// run_ledger_round never throws a failure of its own (the frame's abandon
// passes through): every failure is a text in the result's errors. It takes
// the one-round permit, confirms the vault, removes download files a killed
// round left (remove_orphaned_downloads), scans, registers the target, runs
// the phases with the yield recorder armed, then records the outcome in the
// round progress, sync_targets and sync_log. finish_target_round writes the
// target's outcome in one hold of the writer connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"
#include "sync/local_operation.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kScanFailedPrefix = "扫描笔记库失败: ";
inline constexpr std::string_view kDeferredFiles =
    "本轮有笔记在同步期间发生变化，已保存检查点，下次同步将重新核对变更文件";

SyncResult run_ledger_round(local_operation::RoundFrame& frame, const RoundContext& ctx,
                            const std::filesystem::path& root, const remote::RemoteBackend& backend);

Result<void> finish_target_round(const RoundContext& ctx, const std::optional<std::string>& outcome,
                                 std::string_view target_id, std::uint32_t conflicts);

}  // namespace quillora::sync::ledger
