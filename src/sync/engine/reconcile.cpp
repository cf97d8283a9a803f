/*
 * Decides and carries out what happens to each path that the local scan or the manifest knows.
 * decide picks an action from three hashes alone, one() collects the hashes and dispatches, and a
 * handler does the work. Handlers leave their outcome in the shared round state: the manifest and
 * deletion log to upload, the base hashes to store, the counters and the errors. Those are edits
 * in memory that the caller commits after the last path, whereas conflict records and applied
 * choices are reported through the context at once.
 */
#include "sync/engine/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "sync/engine/index_refresh.h"
#include "sync/engine/transfers.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;
using local_operation::RoundFrame;

namespace {

// The first-sync values stand for paths without a base hash, the conflict values for paths where
// both sides moved away from one. Both groups end in the same handlers and differ in the action
// name and message they log.
enum class Action {
  kNothing,
  kUnchanged,
  kDownload,
  kDeleteRemoteByLocal,
  kUpload,
  kFirstSyncConflict,
  kFirstSyncKeepLocal,
  kFirstSyncKeepRemote,
  kConflictDetected,
  kConflictKeepLocal,
  kConflictKeepRemote,
};

using Hash = std::optional<std::string>;

// The first matching row of the decision table; the choice is read only
// where both sides differ.
template <class Choice>
Action decide(const Hash& l, const Hash& m, const Hash& b, Choice&& choice) {
  if (!l && !m) return Action::kNothing;
  // The local file is gone. If the manifest still holds the base hash, the remote has not changed
  // and the deletion is carried over: B=h1, M=h1 deletes. With M=h2, or with no base, the file is
  // downloaded, so a remote edit outlives a local deletion.
  if (!l) return (b && *m == *b) ? Action::kDeleteRemoteByLocal : Action::kDownload;
  // The base plays no part here: a local file that the manifest does not list is uploaded even
  // when an earlier round had synced it.
  if (!m) return Action::kUpload;
  // Tested before the base, so the same edit made on both sides (L=M=h2, B=h1) is no conflict.
  if (*l == *m) return Action::kUnchanged;
  // Two different contents and no common ancestor: nothing tells which side is newer, so the user
  // has to choose.
  if (!b) {
    const auto c = choice();
    if (!c) return Action::kFirstSyncConflict;
    if (*c == kKeepLocal) return Action::kFirstSyncKeepLocal;
    if (*c == kKeepRemote) return Action::kFirstSyncKeepRemote;
    return Action::kFirstSyncConflict;
  }
  // When one side still equals the base, the other side's edit wins. B=h1, L=h1, M=h2 downloads;
  // B=h1, L=h2, M=h1 uploads.
  if (*l == *b) return Action::kDownload;
  if (*m == *b) return Action::kUpload;
  const auto c = choice();
  if (c && *c == kKeepLocal) return Action::kConflictKeepLocal;
  if (c && *c == kKeepRemote) return Action::kConflictKeepRemote;
  // No choice yet, or a value other than the two known ones, leaves both versions in place.
  return Action::kConflictDetected;
}

// Checks the key as text, without touching the disk. Empty parts are skipped, so "a//b" passes,
// while "a/../b" and "/a" fail. A leading "." or a first part with a colon in second place, as in
// "c:/x", is refused; a key without a single non-empty part is refused too.
bool plain_components(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.front() == '\\') return false;
  std::size_t start = 0;
  bool first = true;
  // start can equal the size after a trailing separator; that gives one empty part, which is
  // skipped, and the next start lies past the end.
  while (start <= key.size()) {
    const auto end = std::min(key.find_first_of("/\\", start), key.size());
    const std::string_view part = key.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return false;
    if (first && (part == "." || (part.size() >= 2 && part[1] == ':'))) return false;
    first = false;
  }
  return !first;
}

// No component of the key below the root is a link.
bool no_link_below_root(const fs::path& root, std::string_view key) {
  fs::path at = root;
  std::size_t start = 0;
  while (start < key.size()) {
    const auto end = std::min(key.find('/', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    at /= std::string(part);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;  // nothing there yet: the commit creates it
    // lstat reports on the link itself where stat would follow it. The path grows by one part per
    // turn, so "a/b/c.md" is tested at "a", at "a/b" and at the file.
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// O_NOFOLLOW makes the open fail when the last component is a link. A failed open and a failed
// read both give nullopt.
std::optional<std::string> read_bytes(const fs::path& path) {
  const platform::Fd file = platform::open_path(path, O_RDONLY | O_NOFOLLOW);
  if (!file.ok()) return std::nullopt;
  auto bytes = platform::read_to_end(file.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// An unreadable file and one that is not UTF-8 look the same to the caller: the conflict is then
// recorded without local text.
std::optional<std::string> local_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  return bytes ? text_if_utf8(*bytes) : std::nullopt;
}

// Lives for one reconcile_files call and holds references to the caller's inputs and state, so
// both must outlive it.
class Reconciler {
 public:
  Reconciler(RoundFrame& frame, const ManifestRoundInputs& in, ManifestRoundState& state)
      : frame_(frame), in_(in), st_(state) {
    for (const auto& entry : st_.deleted_log) deleted_keys_.insert(normalize_sync_path(entry.rel_path));
  }

  void run() {
    // The paths are copied out first because handlers insert into and erase from st_.manifest
    // during the loop. The set also makes a path known to both sides come up once. Its order is
    // unspecified, so no path may depend on another.
    std::unordered_set<std::string> paths;
    paths.reserve(st_.local_files.size() + st_.manifest.size());
    for (const auto& [path, hash] : st_.local_files) paths.insert(path);
    for (const auto& [path, hash] : st_.manifest) paths.insert(path);
    for (const auto& path : paths) one(path);
  }

 private:
  void one(const std::string& p) {
    if (deleted_keys_.contains(p)) return;
    // Has to come before join_local_path, so that a refused key is not turned into a local path.
    if (!reconcilable_key(in_.notes_root, p)) {
      log::get("quillora_lib::sync::engine")->warn("skipping remote key the notes folder cannot hold: {:?}", p);
      return;
    }
    const Hash l = lookup(st_.local_files, p);
    const Hash m = lookup(st_.manifest, p);
    const Hash b = lookup(st_.base_hashes, p);
    const fs::path local_path = join_local_path(in_.notes_root.native(), p);
    const std::string remote = remote_display_path(in_.backend, p);
    switch (decide(l, m, b, [&] { return resolved_conflict_choice(in_.ctx, p); })) {
      case Action::kNothing:
        return;
      case Action::kUnchanged:
        ++st_.result.skipped;
        // Stored even when no base existed. After a first sync with equal contents, this is what
        // lets a later edit on one side be seen as one-sided.
        st_.new_base_hashes[p] = *l;
        return;
      case Action::kUpload:
        // The dereferences in this switch rely on decide: an upload implies L, a download implies
        // M, a remote deletion implies both M and B, and the conflict actions imply L and M.
        return upload(p, local_path, remote, *l, m);
      case Action::kDownload:
        return download(p, local_path, remote, l, *m);
      case Action::kDeleteRemoteByLocal:
        return delete_remote(p, *m, *b);
      case Action::kFirstSyncConflict:
        return conflict(p, local_path, remote, *l, "first_sync_conflict",
                        "首次同步时本地和远端内容不同，已保留双方并等待手动处理");
      case Action::kConflictDetected:
        return conflict(p, local_path, remote, *l, "conflict_detected",
                        "本地和远端都已修改，已保留双方并等待手动处理");
      case Action::kFirstSyncKeepLocal:
        return keep_local(p, local_path, remote, *l, *m, "first_sync_keep_local_upload", "首次同步保留本地 ");
      case Action::kConflictKeepLocal:
        return keep_local(p, local_path, remote, *l, *m, "conflict_keep_local_upload", "按本地版本解决冲突 ");
      case Action::kFirstSyncKeepRemote:
        return keep_remote(p, local_path, remote, l, *m, "first_sync_keep_remote_download", "首次同步保留远端 ");
      case Action::kConflictKeepRemote:
        return keep_remote(p, local_path, remote, l, *m, "conflict_keep_remote_download", "按远端版本解决冲突 ");
    }
  }

  template <class Map>
  static Hash lookup(const Map& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::nullopt : Hash(it->second);
  }

  void log_row(std::string_view p, std::optional<std::string_view> remote, std::string_view action,
               std::string_view status, std::optional<std::string> message = std::nullopt, Hash hash = std::nullopt) {
    log_sync_action(in_.ctx, p, remote, in_.store, action, status, std::move(message), std::move(hash));
  }

  // The kind of a failed store call goes with the text.
  void fail(std::string text, const std::exception* cause = nullptr) {
    // The cast yields null both for no cause and for an exception of another type, and the error
    // then gets the kind kOther.
    const auto* store = dynamic_cast<const StoreFailed*>(cause);
    st_.result.add_error({store ? store->kind() : StoreErrorKind::kOther, std::move(text)});
  }

  // The note is already on disk, yet a failure counts as an error and so stops the round's commit.
  // The next round finds L equal to M and treats the path as unchanged.
  void index(const std::string& p, const fs::path& local_path) {
    try {
      index_synced_file(in_.ctx, local_path);
    } catch (const std::exception& e) {
      fail("索引下载笔记 " + p + " 失败: " + e.what());
    }
  }

  // The set insert decides whether the path is new, which keeps the log at one added entry per
  // path and the set in step with it.
  void append_deletion(const std::string& p, const std::string& hash) {
    if (!deleted_keys_.insert(p).second) return;
    st_.deleted_log.push_back({p, time::rfc3339_utc(std::chrono::system_clock::now()), hash});
  }

  // expected is the manifest hash the decision rested on, or nullopt for a path the manifest does
  // not list.
  void upload(const std::string& p, const fs::path& local_path, const std::string& remote, const std::string& l,
              const Hash& expected) {
    try {
      upload_local_file(frame_, in_.backend, local_path, p, expected);
    } catch (const std::exception& e) {
      fail("上传 " + p + " 失败: " + e.what(), &e);
      log_row(p, remote, "upload", "failed", e.what());
      return;
    }
    ++st_.result.uploaded;
    // Set after the transfer has succeeded; an earlier write would let the manifest name content
    // the remote does not hold.
    st_.manifest[p] = l;
    st_.new_base_hashes[p] = l;
    log_row(p, remote, "upload", "success");
  }

  void download(const std::string& p, const fs::path& local_path, const std::string& remote, const Hash& l,
                const std::string& m) {
    DownloadOutcome outcome;
    try {
      outcome = download_remote_file(frame_, in_.ctx, in_.backend, p, local_path, m, l, false);
    } catch (const std::exception& e) {
      const std::string error = e.what();
      // Only the store's own answer counts as missing; the text may name the note.
      if (const auto* fetch = dynamic_cast<const StoreFailed*>(&e);
          fetch && fetch->kind() == StoreErrorKind::kNotFound) {
        return missing_remote(p, local_path, remote, l, m);
      }
      fail("下载 " + p + " 失败: " + error, &e);
      log_row(p, remote, "download", "failed", error);
      return;
    }
    // The manifest entry stays as it was here, unlike in the other two outcomes, where the remote
    // content did not match it.
    if (const auto* verified = std::get_if<Verified>(&outcome)) {
      ++st_.result.downloaded;
      st_.new_base_hashes[p] = verified->hash;
      log_row(p, remote, "download", "success");
      index(p, local_path);
    } else if (const auto* corrected = std::get_if<Corrected>(&outcome)) {
      st_.manifest[p] = corrected->hash;
      st_.new_base_hashes[p] = corrected->hash;
      // Without a write the repair concerned just the recorded hash, so the file counts as skipped
      // and needs no indexing.
      if (corrected->written) {
        ++st_.result.downloaded;
        index(p, local_path);
      } else {
        ++st_.result.skipped;
      }
      log_row(p, remote, "manifest_hash_repair", "success", "已按云端实际内容修正 manifest 哈希为 " + corrected->hash,
              corrected->hash);
    } else {
      const auto& conflict = std::get<Conflict>(outcome);
      // The manifest now names what the remote really holds, but no base hash is set, because
      // neither side has been accepted. A conflict is no error, so the corrected entry can still
      // be committed.
      st_.manifest[p] = conflict.hash;
      ++st_.result.conflicts;
      log_row(p, remote, "manifest_hash_conflict", "pending", "云端实际内容与 manifest 不一致，已转为冲突等待处理",
              conflict.hash);
    }
  }

  // The manifest lists a file the remote no longer has.
  void missing_remote(const std::string& p, const fs::path& local_path, const std::string& remote, const Hash& l,
                      const std::string& m) {
    // With no local copy either, nothing is left to keep. The stale entry turns into a deletion
    // entry carrying the manifest's hash.
    if (!l) {
      st_.manifest.erase(p);
      append_deletion(p, m);
      ++st_.result.skipped;
      log_row(p, remote, "manifest_missing_file_repair", "success", "云端文件已不存在，已清理过期 manifest 条目");
      return;
    }
    // A local copy exists, so it is not deleted on the strength of a missing remote file. The
    // conflict is recorded without remote text, and the manifest and base stay as they are.
    record_pending_conflict(in_.ctx, p, local_text(local_path), std::nullopt);
    ++st_.result.conflicts;
    log_row(p, remote, "manifest_missing_file_conflict", "pending",
            "manifest 仍有记录，但云端文件已不存在；已保留本地并转为冲突", m);
  }

  void delete_remote(const std::string& p, const std::string& m, const std::string& b) {
    // These edits come before the remote call and are not undone when it fails. That holds because
    // fail() adds an error, which keeps the round from committing: the next round again finds L
    // missing and M equal to B, and tries the deletion once more.
    st_.manifest.erase(p);
    append_deletion(p, b);
    try {
      delete_remote_file(frame_, in_.backend, p, m);
    } catch (const std::exception& e) {
      fail("删除云端文件 " + p + " 失败，将重试: " + e.what(), &e);
      log_row(p, std::nullopt, "delete_remote_by_local", "failed", e.what());
      return;
    }
    ++st_.result.deleted_remote;
    log_row(p, std::nullopt, "delete_remote_by_local", "success");
    st_.cleared_base_hashes.push_back(p);
  }

  // Leaves the manifest and the base hash alone, so while both sides keep their contents the next
  // round reaches the same decision and can then find the user's choice.
  void conflict(const std::string& p, const fs::path& local_path, const std::string& remote, const std::string& l,
                std::string_view action, std::string_view message) {
    ++st_.result.conflicts;
    auto local = local_text(local_path);
    std::optional<std::string> remote_text;
    try {
      auto bytes = frame_.wait(
          [&](std::stop_token stop) { return remote::download(in_.backend, p, std::nullopt, stop); });
      // A failed download and content that is not UTF-8 both leave remote_text empty; the conflict
      // is recorded all the same.
      if (bytes) remote_text = text_if_utf8(*bytes);
    } catch (const std::exception&) {
      // recorded with the local content only
    }
    record_pending_conflict(in_.ctx, p, std::move(local), std::move(remote_text));
    log_row(p, remote, action, "pending", std::string(message), l);
  }

  void keep_local(const std::string& p, const fs::path& local_path, const std::string& remote, const std::string& l,
                  const std::string& m, std::string_view action, std::string_view failure) {
    try {
      upload_local_file(frame_, in_.backend, local_path, p, m);
    } catch (const std::exception& e) {
      fail(std::string(failure) + p + " 失败: " + e.what(), &e);
      log_row(p, remote, action, "failed", e.what());
      return;
    }
    ++st_.result.uploaded;
    st_.manifest[p] = l;
    st_.new_base_hashes[p] = l;
    log_row(p, remote, action, "success");
    // Reached after a successful upload. The early return above leaves the choice unmarked, so a
    // failed transfer does not use it up.
    mark_resolution_applied(in_.ctx, p, kKeepLocal);
  }

  void keep_remote(const std::string& p, const fs::path& local_path, const std::string& remote, const Hash& l,
                   const std::string& m, std::string_view action, std::string_view failure) {
    std::string hash;
    try {
      const auto outcome = download_remote_file(frame_, in_.ctx, in_.backend, p, local_path, m, l, true);
      // The three outcome types each have a hash member, and the user's choice makes them equal
      // here: the received hash goes into both the manifest and the base, even where it differs
      // from m.
      hash = std::visit([](const auto& o) { return o.hash; }, outcome);
    } catch (const std::exception& e) {
      fail(std::string(failure) + p + " 失败: " + e.what(), &e);
      log_row(p, remote, action, "failed", e.what());
      return;
    }
    ++st_.result.downloaded;
    st_.manifest[p] = hash;
    st_.new_base_hashes[p] = hash;
    index(p, local_path);
    log_row(p, remote, action, "success");
    mark_resolution_applied(in_.ctx, p, kKeepRemote);
  }

  RoundFrame& frame_;
  const ManifestRoundInputs& in_;
  ManifestRoundState& st_;
  // Normalized keys of st_.deleted_log, including those added during this pass; append_deletion
  // must stay the one place here that extends either.
  std::unordered_set<std::string> deleted_keys_;
};

}  // namespace

bool reconcilable_key(const fs::path& notes_root, std::string_view key) {
  // A NUL would cut the path short in the C call to lstat, which would then test another file than
  // the key names. The text checks run before the one that touches the disk.
  if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
  if (!plain_components(key) || is_internal_sync_path(key)) return false;
  return no_link_below_root(notes_root, key);
}

void reconcile_files(RoundFrame& frame, const ManifestRoundInputs& in, ManifestRoundState& state) {
  Reconciler(frame, in, state).run();
}

}  // namespace quillora::sync::engine
