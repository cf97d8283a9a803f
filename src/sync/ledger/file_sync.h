// File sync: one relative path of the notes folder brought into step with
// one target.
//
// apply_file_changes gathers the local hash L, the remote heads H (and their
// value V), the baseline B, the intent and a stored conflict choice, lets
// decide_file_sync (file_decision.h) pick the outcome (unchanged, publish
// local, apply remote, conflict; a tag sidecar's adoption or merge first) and
// carries it out; it returns whether the path is settled for the target.
// check_local_unchanged runs right before every write, trash, move and
// publish, so a file another program changed since the scan is deferred,
// never overwritten. Remote deletions of notes go to the library's trash; of
// other files into ".quillora-sync-backup/<uuid>/", moved without replacing
// anything after the folders were made without following links. A failure
// keeps the kind of the store's answer; a file changed under the round is
// kDeferred; the rest is kOther.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/engine/download_commit.h"
#include "sync/engine/round_context.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/change.h"
#include "sync/ledger/change_graph.h"
#include "sync/ledger/intents.h"
#include "sync/ledger/object_prefetch.h"
#include "sync/local_operation.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kLegacyTombstonePaused = "旧版删除记录尚未确认所属笔记库，已保留并暂停此文件: ";
inline constexpr std::string_view kVaultChanged = "笔记库已改变";
inline constexpr std::string_view kUploadChanged = "上传内容在读取时发生变化，已延后同步";
inline constexpr std::string_view kEditedDuringSync = "本地文件在同步期间已编辑，保留本地并延后处理: ";
inline constexpr std::string_view kNotesDirUnavailable = "笔记目录不可用";
inline constexpr std::string_view kPathLeavesLibrary = "同步路径离开笔记库，已停止操作";
inline constexpr std::string_view kSyncBackupDir = ".quillora-sync-backup";

// rel_path -> last hash of the baseline (nullopt: agreed "no file").
using BaselineMap = std::map<std::string, std::optional<std::string>>;

inline constexpr std::size_t kDownloadBatchFiles = 64;
inline constexpr std::chrono::milliseconds kDownloadBatchTime{500};
inline constexpr std::size_t kDownloadRowsFiles = 512;
inline constexpr std::chrono::milliseconds kDownloadRowsTime{2000};
inline constexpr std::size_t kFlushThreads = 8;

// Downloads the file phase makes durable together. A path that takes a
// remote version is written beside its destination and joins the batch;
// place_download_batch flushes the batch's files (and backs up the files
// they replace) on several threads at once, checks each path again against
// what the folder held when it was decided, puts it in place and flushes
// each folder once; write_download_rows then indexes the files put in place
// and writes their baselines in one transaction, so no row names a file that
// is not on disk. The rows of several placements may wait for one
// transaction (kDownloadRowsFiles or kDownloadRowsTime): a file in place whose
// rows a kill cut off holds what the store holds, and the next round indexes
// it as it writes its baseline. Dropped, the batch removes the files not yet
// in place: nothing of them remains.
class DownloadBatch {
 public:
  struct Entry {
    std::string rel;
    std::filesystem::path path;
    std::optional<std::string> local;  // what the path held when it was decided
    std::string hash;
    std::vector<std::string> heads_after;
    engine::StagedDownload staged;
  };
  // A file in place whose rows are still to be written.
  struct Placed {
    std::string rel;
    std::filesystem::path path;
    std::string hash;
    std::vector<std::string> heads_after;
  };
  void add(Entry entry);
  // The files not yet in place.
  std::size_t size() const { return entries_.size(); }
  // Files in place without their rows yet.
  std::size_t unwritten() const { return placed_.size(); }
  // Enough files, or the oldest has waited long enough.
  bool due() const;
  // The same for the rows of the files in place.
  bool rows_due() const;
  std::vector<Entry> take();
  void placed(Placed p);
  std::vector<Placed> take_placed();

 private:
  std::vector<Entry> entries_;
  std::chrono::steady_clock::time_point first_{};
  std::vector<Placed> placed_;
  std::chrono::steady_clock::time_point first_placed_{};
};

inline constexpr std::size_t kPublishBatchFiles = 64;
inline constexpr std::size_t kPublishBatchBytes = 8u << 20;

// Publications the file phase sends together. A path that publishes its local
// version stores the change and its content in the outbox at once, as
// publish_change does, and joins the batch; publish_batch sends the batch's
// rows with publish_together, and each row that got through commits with its
// baseline. A row left unsent (a kill, an abandoned round) stays in the outbox
// for the next round to send. Only paths without conflict rows join.
class PublicationBatch {
 public:
  struct Entry {
    std::string rel;
    Change change;
    std::size_t bytes = 0;
  };
  void add(Entry entry);
  std::size_t size() const { return entries_.size(); }
  // Enough rows, or enough content held in them.
  bool due() const { return entries_.size() >= kPublishBatchFiles || bytes_ >= kPublishBatchBytes; }
  std::vector<Entry> take();

 private:
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};

struct FileSyncInputs {
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  local_operation::RoundFrame* frame;
  std::string target_id;
  std::filesystem::path root;  // canonical
  const engine::LocalSnapshot& local;
  const HeadMap& heads;
  const EventSet& events;
  const BaselineMap& baselines;
  // Gets the other paths a remote deletion took out of the notes folder with
  // its note (the note's resources), so the caller's snapshot can drop them.
  std::vector<std::string>* also_removed = nullptr;
  // Objects of remote content fetched ahead of the file phase, when it has them.
  ObjectPrefetch* prefetch = nullptr;
  // When given: the paths with conflict rows still to settle (a path outside
  // has none, and its conflict statements are skipped), and the heads text of
  // each stored baseline (an unchanged path whose baseline is already (L, H)
  // writes nothing).
  const std::set<std::string>* unsettled = nullptr;
  const std::map<std::string, std::string>* baseline_heads = nullptr;
  // When given, a path that takes a remote version joins it and counts as
  // downloaded; its rows follow in commit_download_batch.
  DownloadBatch* downloads = nullptr;
  // When given, a path without conflict rows that publishes joins it and
  // counts as uploaded; its sending and rows follow in publish_batch.
  PublicationBatch* publications = nullptr;
};

struct BatchFailure {
  std::string rel;
  StoreError error;
  bool removal = false;  // a publication of the file's deletion
};

// The steps of DownloadBatch; the paths that did not reach their place (an
// edit since the decision is kDeferred) or their rows, each with its error.
std::vector<BatchFailure> place_download_batch(const FileSyncInputs& in, DownloadBatch& batch);
std::vector<BatchFailure> write_download_rows(const FileSyncInputs& in, DownloadBatch& batch);
// Both.
std::vector<BatchFailure> commit_download_batch(const FileSyncInputs& in, DownloadBatch& batch);

// Sends the batch's publications (see PublicationBatch); the paths whose
// change did not get through, each with its error.
std::vector<BatchFailure> publish_batch(const FileSyncInputs& in, PublicationBatch& batch);

std::expected<bool, StoreError> apply_file_changes(const FileSyncInputs& in, const std::string& rel,
                                                   const std::optional<LocalIntent>& intent, SyncResult& result);

Result<std::filesystem::path> resolve_sync_path(const std::filesystem::path& root, std::string_view rel);
std::expected<std::filesystem::path, StoreError> check_local_unchanged(const std::filesystem::path& root,
                                                                       std::string_view rel,
                                                                       const std::optional<std::string>& expected);

}  // namespace quillora::sync::ledger
