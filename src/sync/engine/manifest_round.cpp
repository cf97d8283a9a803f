/*
 * Runs one sync round as a fixed sequence of steps that share one state object. The member steps
 * that can end the round return false after putting their error into st_.result, so run_steps just
 * hands that result back. Both remote metadata files are kept twice: a working copy that the round
 * edits, and an untouched snapshot that is compared with a second read just before the commit.
 * Uploads of that metadata wait until the per-file work has ended without an error, and the local
 * tables wait for both uploads.
 */
#include "sync/engine/manifest_round.h"

#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/database.h"
#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "sync/engine/deletions.h"
#include "sync/engine/legacy_state.h"
#include "sync/engine/reconcile.h"
#include "sync/engine/remote_metadata.h"
#include "sync/engine/round_state.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/change.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;
using local_operation::RoundFrame;

namespace {

// nullopt on success or when the database state is not registered.
std::optional<std::string> bootstrap_metadata(const RoundContext& ctx, const fs::path& root) {
  if (!ctx.db || !ctx.db->writer) return std::nullopt;
  // The connection is tested under the writer's lock, and the lock stays held through the
  // bootstrap, so the pointer tested is the one used.
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) return std::nullopt;
  try {
    library_metadata::ensure_bootstrapped(*ctx.db->writer->connection, root, {});
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One object serves one round: run_steps moves the result out of st_, so a second run() would
// start from used-up state.
class ManifestRound {
 public:
  ManifestRound(RoundFrame& frame, ManifestRoundInputs in) : frame_(frame), in_(std::move(in)) {}

  // Every round tells the files the scan left out for their names, after
  // whatever else it has to say; they change nothing of its outcome.
  SyncResult run() {
    SyncResult result = run_steps();
    // scan() fills left_out_, so the list is empty when the round ended before the scan, for
    // example because another round held the permit.
    for (const auto& name : left_out_)
      result.add_error({StoreErrorKind::kNotice, std::string(ledger::kNotPortablePrefix) + name.shown + "（" +
                                                     std::string(left_out_reason(name.reason)) + "）"});
    return result;
  }

 private:
  SyncResult run_steps() {
    // The permit stays in this local until run_steps returns, which keeps it held across the
    // uploads, the local tables and the last bootstrap.
    auto permit = local_operation::try_acquire_round_permit();
    if (!permit) return SyncResult::from_error(std::string(local_operation::kRoundBusy));
    (void)note_repository::remove_orphaned_downloads(in_.notes_root);
    if (auto failure = bootstrap_metadata(in_.ctx, in_.notes_root)) return SyncResult::from_error(*failure);
    // The result of creating the remote folder is dropped on purpose of control flow: the round
    // goes on, and the manifest read is the first store call whose failure ends it.
    frame_.wait([&](std::stop_token stop) { (void)remote::ensure_dir(in_.backend, "", stop); });
    st_.base_hashes = load_sync_state(in_.ctx);
    if (!scan()) return std::move(st_.result);
    if (!read_metadata()) return std::move(st_.result);
    load_local_intents();
    // Deletions run first because the reconciler copies the keys of st_.deleted_log when it is
    // constructed and skips those paths.
    if (!propagate_deletions(frame_, in_, st_)) return std::move(st_.result);
    reconcile_files(frame_, in_, st_);
    // One collected error holds back the whole commit, while files already transferred stay
    // transferred. With nine uploads done and one failed, neither the manifest nor the base hashes
    // are written.
    if (!st_.result.errors.empty()) {
      log_meta(kManifestFile, "metadata_commit", "aborted", std::string(kCommitAborted));
      return std::move(st_.result);
    }
    if (!recheck() || !write_metadata()) return std::move(st_.result);
    // The base hashes must not get ahead of the remote manifest. If the base moved to a new local
    // hash while the manifest kept the old one, the next round would see L equal to B and M
    // different, and decide would download over the local edit.
    commit_round_tables(in_.ctx, {st_.synced_tombstones, st_.new_base_hashes, st_.cleared_base_hashes,
                                  st_.dropped_tombstones, st_.restore_intents});
    // The remote files and the local tables are written by now, so a failure here is reported but
    // takes nothing back.
    if (auto failure = bootstrap_metadata(in_.ctx, in_.notes_root)) st_.result.add_error(*failure);
    return std::move(st_.result);
  }

  void end_with(StoreError error) { st_.result.add_error(std::move(error)); }

  void log_meta(std::string_view file, std::string_view action, std::string_view status, std::string message) {
    log_sync_action(in_.ctx, file, std::nullopt, in_.store, action, status, std::move(message), std::nullopt);
  }

  bool scan() {
    try {
      st_.local_files = frame_.wait([&](std::stop_token) { return scan_local_files(in_.notes_root, &left_out_); });
    } catch (const Error& e) {
      // An Error carries a text fit to show as it is; other exceptions get the scan prefix below.
      end_with(std::string(e.what()));
      return false;
    } catch (const std::exception& e) {
      end_with(std::string(kScanTaskFailedPrefix) + e.what());
      return false;
    }
    return true;
  }

  // Keeps a missing file apart from a failed read. Missing means a first sync and leaves an empty
  // map; a failure ends the round, because an unreadable manifest taken for an empty one would
  // make decide upload local files over remote versions it had not seen.
  bool read_metadata() {
    auto manifest = read_remote_manifest(frame_, in_.backend);
    if (!manifest) {
      log_meta(kManifestFile, "manifest_download", "failed", manifest.error().text);
      end_with(prefixed(kManifestReadFailedPrefix, std::move(manifest.error())));
      return false;
    }
    if (!*manifest) {
      log_meta(kManifestFile, "manifest_download", "empty", "远端尚无 manifest（首次同步）");
    } else {
      st_.manifest = std::move((*manifest)->files);
      log_meta(kManifestFile, "manifest_download", "success",
               "远端 manifest 含 " + std::to_string(st_.manifest.size()) + " 个文件");
    }
    st_.manifest_snapshot = st_.manifest;

    auto log = read_remote_deleted_log(frame_, in_.backend);
    if (!log) {
      log_meta(kDeletedLogFile, "deleted_log_download", "failed", log.error().text);
      end_with(prefixed(kDeletedLogReadFailedPrefix, std::move(log.error())));
      return false;
    }
    if (!*log) {
      log_meta(kDeletedLogFile, "deleted_log_download", "empty", "远端尚无删除日志（首次同步）");
    } else {
      st_.deleted_log = std::move((*log)->deleted);
      log_meta(kDeletedLogFile, "deleted_log_download", "success",
               "远端删除日志含 " + std::to_string(st_.deleted_log.size()) + " 条墓碑");
    }
    // Must come before load_local_intents, which removes entries from the working log; a later
    // snapshot would make recheck() see the round's own edit as a change by another device.
    st_.deleted_log_snapshot = st_.deleted_log;
    return true;
  }

  void load_local_intents() {
    for (auto& intent : load_restore_intents(in_.ctx)) {
      std::string key = normalize_sync_path(intent.first);
      // An intent whose file the scan did not find is passed over: it neither lifts a deletion
      // entry nor reaches the commit of the local tables.
      if (!st_.local_files.contains(key)) continue;
      st_.restored_paths.insert(std::move(key));
      // The intent is kept with its stored spelling; the normalized key serves for comparing.
      st_.restore_intents.push_back(std::move(intent));
    }
    // Taking the entry out of the working log frees the path for the reconciler, which would
    // otherwise skip it, and the shortened log is also what gets uploaded.
    std::erase_if(st_.deleted_log, [&](const DeleteEntry& entry) {
      return st_.restored_paths.contains(normalize_sync_path(entry.rel_path));
    });
    st_.pending_tombstones = load_pending_tombstones(in_.ctx);
    for (const auto& tombstone : st_.pending_tombstones) st_.tombstone_paths.insert(normalize_sync_path(tombstone.first));
  }

  bool recheck() {
    auto manifest = read_remote_manifest(frame_, in_.backend);
    if (!manifest) {
      end_with(prefixed(kManifestRecheckFailedPrefix, std::move(manifest.error())));
      return false;
    }
    // Compared with the snapshot and not with st_.manifest, which already holds this round's own
    // uploads and deletions.
    if (!same_manifest(*manifest, Manifest{st_.manifest_snapshot})) {
      end_with(std::string(kManifestChanged));
      return false;
    }
    auto log = read_remote_deleted_log(frame_, in_.backend);
    if (!log) {
      end_with(prefixed(kDeletedLogRecheckFailedPrefix, std::move(log.error())));
      return false;
    }
    if (!same_deleted_log(*log, DeletedLog{st_.deleted_log_snapshot})) {
      end_with(std::string(kDeletedLogChanged));
      return false;
    }
    return true;
  }

  // One upload; false (with its text and row) when it failed.
  bool upload_meta(std::string_view file, std::string bytes, std::string_view action,
                   std::string_view failure_prefix, std::string success) {
    auto sent = frame_.wait(
        [&](std::stop_token stop) { return remote::upload(in_.backend, file, std::move(bytes), stop); });
    if (!sent) {
      log_meta(file, action, "failed", sent.error().text);
      end_with(prefixed(failure_prefix, std::move(sent.error())));
      return false;
    }
    log_meta(file, action, "success", std::move(success));
    return true;
  }

  bool write_metadata() {
    std::string log_bytes;
    std::string manifest_bytes;
    // A text that is not valid UTF-8 makes serialization throw, and the round then ends with
    // neither metadata file uploaded.
    try {
      log_bytes = serialize_deleted_log(DeletedLog{st_.deleted_log});
    } catch (const std::exception& e) {
      end_with(std::string("序列化远端 deleted log 失败: ") + e.what());
      return false;
    }
    if (!upload_meta(kDeletedLogFile, std::move(log_bytes), "deleted_log_upload", kDeletedLogUploadFailedPrefix,
                     "写回远端删除日志（" + std::to_string(st_.deleted_log.size()) + " 条墓碑）"))
      return false;
    try {
      // The log is already on the remote here, so a failure to serialize leaves the same state as
      // a failed second upload: the new log beside the old manifest.
      manifest_bytes = serialize_manifest(Manifest{st_.manifest});
    } catch (const std::exception& e) {
      end_with(std::string("序列化远端 manifest 失败: ") + e.what());
      return false;
    }
    return upload_meta(kManifestFile, std::move(manifest_bytes), "manifest_upload", kManifestUploadFailedPrefix,
                       "写回远端 manifest（" + std::to_string(st_.manifest.size()) + " 个文件）");
  }

  RoundFrame& frame_;
  ManifestRoundInputs in_;
  ManifestRoundState st_;
  std::vector<LeftOutName> left_out_;
};

}  // namespace

SyncResult run_manifest_round(RoundFrame& frame, const fs::path& notes_root, const RoundContext& ctx,
                              const remote::RemoteBackend& backend) {
  return ManifestRound(frame, ManifestRoundInputs{notes_root, ctx, backend, std::string(remote::name(backend))})
      .run();
}

}  // namespace quillora::sync::engine
