// run_manifest_round: one round of the legacy manifest protocol.
//
// The round takes the one-round permit (busy: the single busy text, nothing
// logged), removes the download files a killed round left (those whose lock
// is free, remove_orphaned_downloads), bootstraps the portable metadata,
// reads the base hashes, scans the
// notes folder, reads the remote manifest and deleted log, carries deletions,
// reconciles every file, and commits only when no error text was collected:
// it re-reads both remote files and cancels when another device changed them
// since the first read, then uploads the deleted log before the manifest (a
// failed second upload can leave a newer log beside an older manifest, which
// only repeats deletions the files' hashes still guard; the other order could
// leave a file dropped from the manifest without its deletion entry, and
// another device would upload it again), then writes the local tables in one
// transaction, then bootstraps the portable metadata once more.
//
// It runs inside run_preemptible: the first scan and every store operation go
// through RoundFrame::wait, and a local change abandons the round there with
// nothing of the commit written. Returns the SyncResult; an empty errors
// means the round committed.
#pragma once

#include <filesystem>

#include "sync/engine/round_context.h"
#include "sync/local_operation.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kScanTaskFailedPrefix = "本地文件扫描任务失败: ";
inline constexpr std::string_view kManifestReadFailedPrefix =
    "读取远端 manifest 失败，已中止本次同步以保护云端数据（不会覆盖远端）：";
inline constexpr std::string_view kDeletedLogReadFailedPrefix = "读取远端删除日志失败，已中止本次同步以保护云端数据：";
inline constexpr std::string_view kCommitAborted = "本轮存在文件错误，未写回 manifest、删除日志和 sync_state";
inline constexpr std::string_view kManifestRecheckFailedPrefix = "提交前复核远端 manifest 失败: ";
inline constexpr std::string_view kManifestChanged =
    "检测到另一台设备刚刚更新了云端，已取消本轮元数据提交；请稍后重新同步";
inline constexpr std::string_view kDeletedLogRecheckFailedPrefix = "提交前复核远端删除日志失败: ";
inline constexpr std::string_view kDeletedLogChanged =
    "检测到另一台设备刚刚更新了删除记录，已取消本轮元数据提交；请稍后重新同步";
inline constexpr std::string_view kManifestUploadFailedPrefix = "更新远端 manifest 失败: ";
inline constexpr std::string_view kDeletedLogUploadFailedPrefix = "更新远端 deleted log 失败: ";

SyncResult run_manifest_round(local_operation::RoundFrame& frame, const std::filesystem::path& notes_root,
                              const RoundContext& ctx, const remote::RemoteBackend& backend);

}  // namespace quillora::sync::engine
