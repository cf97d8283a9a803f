#include "sync/ledger/file_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/uuid.h"
#include "core/text.h"
#include "db/database.h"
#include "library/folder_repository.h"
#include "library/library_paths.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/own_names.h"
#include "library/sync_intents.h"
#include "sync/engine/download_commit.h"
#include "sync/engine/index_refresh.h"
#include "sync/ledger/apply_order.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger {

using library::DistinctConflict;
using library::DistinctValue;
using library::single_distinct_value;

namespace fs = std::filesystem;

namespace {

using OptHash = std::optional<std::string>;

std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string t = part.string();
    if (!t.empty() && t != ".") out.push_back(std::move(t));
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto a = parts_of(path), b = parts_of(prefix);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return buf.str();
}

// The whole file when `present`, else nothing.
Result<std::optional<std::string>> read_when(const fs::path& p, bool present) {
  if (!present) return std::optional<std::string>();
  auto read = read_all(p);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

std::unexpected<StoreError> edited(std::string_view rel) {
  return std::unexpected(StoreError{StoreErrorKind::kDeferred, std::string(kEditedDuringSync) + std::string(rel)});
}

// Folders below root made one at a time without following a link.
Result<void> make_dirs_no_follow(const fs::path& root, const fs::path& rel_dir) {
  fs::path cur = root;
  for (const auto& part : rel_dir) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kPathLeavesLibrary));
      continue;
    }
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

Result<void> move_to_sync_backup(const fs::path& root, std::string_view rel, const fs::path& from) {
  const fs::path rel_target = fs::path(std::string(kSyncBackupDir)) / uuid::new_v4() / fs::path(std::string(rel));
  if (auto r = make_dirs_no_follow(root, rel_target.parent_path()); !r) return r;
  const fs::path target = root / rel_target;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

void remove_emptied_folders(const fs::path& root, const fs::path& file) {
  const auto root_parts = parts_of(root);
  fs::path dir = file.parent_path();
  while (starts_with_components(dir, root) && parts_of(dir) != root_parts) {
    if (::rmdir(dir.c_str()) != 0) break;
    dir = dir.parent_path();
  }
}

// A folder whose every entry is a ".trash" folder, or such a folder itself:
// what is left of a folder whose notes a remote deletion trashed.
bool holds_only_trash(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
    if (own_names::classify(entry.path().filename().string()) != own_names::Kind::trash &&
        !holds_only_trash(entry.path()))
      return false;
  }
  return true;
}

// The highest folder above a removed file that holds nothing but trash goes
// to the trash as one entry, its trashed notes with it, so the folder the
// other device deleted does not stay. When the library refuses (a name it
// would not make), the folder stays as it is.
void trash_emptied_folder(const FileSyncInputs& in, const fs::path& file) {
  const auto root_parts = parts_of(in.root);
  std::error_code ec;
  fs::path top;
  for (fs::path dir = file.parent_path(); starts_with_components(dir, in.root) && parts_of(dir) != root_parts;
       dir = dir.parent_path()) {
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || !holds_only_trash(dir)) break;
    top = dir;
  }
  if (top.empty() || !in.ctx.db || !in.ctx.db->writer) return;
  try {
    std::lock_guard lock(in.ctx.db->writer->mutex);
    db::Connection& conn = *in.ctx.db->writer->connection;
    const std::string entry = folder_repository::trash_directory(conn, in.root, top);
    // The trash entries inside went with it: their rows follow.
    const std::string from = library::canonical_text(top);
    const std::string to = library::canonical_text(in.root / own_names::kTrash / entry / top.filename());
    for (const char* sql :
         {"UPDATE trash_entries SET trash_path=?2||substr(trash_path,length(?1)+1) "
          "WHERE substr(trash_path,1,length(?1)+1)=?1||'/'",
          "UPDATE notes SET file_path=?2||substr(file_path,length(?1)+1) "
          "WHERE is_trashed AND substr(file_path,1,length(?1)+1)=?1||'/'"}) {
      SQLite::Statement st(conn.sqlite(), sql);
      st.bind(1, from);
      st.bind(2, to);
      st.exec();
    }
  } catch (const std::exception&) {
  }
}

// Whether the content is that of an event before the heads in their history:
// a version the remote side has moved on from.
bool is_earlier_version(const EventSet& events, const std::vector<std::string>& heads, const std::string& hash) {
  std::vector<std::string> pending;
  std::set<std::string> seen(heads.begin(), heads.end());
  for (const auto& id : heads)
    if (const auto it = events.find(id); it != events.end())
      pending.insert(pending.end(), it->second.parents.begin(), it->second.parents.end());
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    const auto it = events.find(id);
    if (it == events.end()) continue;
    if (it->second.hash == hash) return true;
    pending.insert(pending.end(), it->second.parents.begin(), it->second.parents.end());
  }
  return false;
}

Result<void> reconfirm(const FileSyncInputs& in) {
  auto b = ensure_vault_id(in.ctx, in.root);
  if (!b) return std::unexpected(b.error());
  if (!same_components(b->root, in.root)) return std::unexpected(std::string(kVaultChanged));
  return {};
}

template <class Fn>
auto store_call(const FileSyncInputs& in, Fn&& fn) {
  if (in.frame) return in.frame->wait([&](std::stop_token stop) { return fn(stop); });
  return fn(std::stop_token{});
}

Change new_change(const std::string& rel, OptHash hash, const std::vector<std::string>& parents) {
  return Change{kProtocol, rel, std::move(hash), parents, uuid::new_v4()};
}

template <class Fn>
Result<void> engine_step(Fn&& fn) {
  try {
    fn();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A notes-library call on the writer connection, held for the whole call.
template <class Fn>
auto library_call(const FileSyncInputs& in, Fn&& fn) -> Result<std::invoke_result_t<Fn&, db::Connection&>> {
  using T = std::invoke_result_t<Fn&, db::Connection&>;
  if (!in.ctx.db || !in.ctx.db->writer || !in.ctx.db->writer->connection)
    return std::unexpected(std::string(kDbUnavailable));
  try {
    std::lock_guard lock(in.ctx.db->writer->mutex);
    if constexpr (std::is_void_v<T>) {
      fn(*in.ctx.db->writer->connection);
      return {};
    } else {
      return fn(*in.ctx.db->writer->connection);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string_view final_component(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Writes bytes whose hash is `hash` over the local file, after checking it is
// still the one with hash L, and indexes it.
std::expected<void, StoreError> take_bytes(const FileSyncInputs& in, const std::string& rel, const OptHash& L,
                                           const std::string& bytes, const std::string& hash) {
  auto path = check_local_unchanged(in.root, rel, L);
  if (!path) return std::unexpected(path.error());
  return engine_step([&] {
    engine::commit_downloaded_file(rel, *path, bytes, hash);
    engine::index_synced_file(in.ctx, *path, engine::IndexCommit::kUnflushed);
  });
}

bool may_have_conflict_rows(const FileSyncInputs& in, const std::string& rel) {
  return !in.unsettled || in.unsettled->contains(rel);
}

Result<void> settle(const FileSyncInputs& in, const std::string& rel) {
  return may_have_conflict_rows(in, rel) ? settle_conflicts(in.ctx, in.target_id, rel) : Result<void>{};
}

Result<void> converge(const FileSyncInputs& in, const std::string& rel) {
  return may_have_conflict_rows(in, rel) ? converge_pending_conflicts(in.ctx, in.target_id, rel) : Result<void>{};
}

// fn(i) for every i below n, on up to kFlushThreads threads: flushes wait on
// the disk, and flushes issued together share its journal commits.
template <class Fn>
void on_flush_threads(std::size_t n, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < std::min(n, kFlushThreads); ++t) threads.emplace_back(work);
  work();
}

}  // namespace

void DownloadBatch::add(Entry entry) {
  if (entries_.empty()) first_ = std::chrono::steady_clock::now();
  entries_.push_back(std::move(entry));
}

bool DownloadBatch::due() const {
  return entries_.size() >= kDownloadBatchFiles ||
         (!entries_.empty() && std::chrono::steady_clock::now() - first_ >= kDownloadBatchTime);
}

bool DownloadBatch::rows_due() const {
  return placed_.size() >= kDownloadRowsFiles ||
         (!placed_.empty() && std::chrono::steady_clock::now() - first_placed_ >= kDownloadRowsTime);
}

std::vector<DownloadBatch::Entry> DownloadBatch::take() { return std::exchange(entries_, {}); }

void DownloadBatch::placed(Placed p) {
  if (placed_.empty()) first_placed_ = std::chrono::steady_clock::now();
  placed_.push_back(std::move(p));
}

std::vector<DownloadBatch::Placed> DownloadBatch::take_placed() { return std::exchange(placed_, {}); }

std::vector<BatchFailure> commit_download_batch(const FileSyncInputs& in, DownloadBatch& batch) {
  std::vector<BatchFailure> out = place_download_batch(in, batch);
  for (auto& f : write_download_rows(in, batch)) out.push_back(std::move(f));
  return out;
}

std::vector<BatchFailure> place_download_batch(const FileSyncInputs& in, DownloadBatch& batch) {
  std::vector<DownloadBatch::Entry> entries = batch.take();
  std::vector<std::optional<StoreError>> failed(entries.size());
  auto failure_of = [](const std::exception& e) { return StoreError(std::string(e.what())); };
  on_flush_threads(entries.size(), [&](std::size_t i) {
    try {
      entries[i].staged.prepare();
    } catch (const std::exception& e) {
      failed[i] = failure_of(e);
    }
  });
  // In order, each checked against what it held when decided, right before its rename.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> folders;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failed[i]) continue;
    auto& e = entries[i];
    if (auto c = check_local_unchanged(in.root, e.rel, e.local); !c) {
      failed[i] = std::move(c.error());
      continue;
    }
    try {
      e.staged.put_in_place(e.hash);
      folders.emplace(e.staged.folder_id(), i);
    } catch (const std::exception& ex) {
      failed[i] = failure_of(ex);
    }
  }
  std::vector<std::size_t> to_flush;
  for (const auto& [id, i] : folders) to_flush.push_back(i);
  on_flush_threads(to_flush.size(), [&](std::size_t k) { entries[to_flush[k]].staged.flush_folder(); });

  std::vector<BatchFailure> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (failed[i])
      out.push_back({e.rel, std::move(*failed[i])});
    else
      batch.placed({std::move(e.rel), std::move(e.path), std::move(e.hash), std::move(e.heads_after)});
  }
  return out;
}

std::vector<BatchFailure> write_download_rows(const FileSyncInputs& in, DownloadBatch& batch) {
  std::vector<DownloadBatch::Placed> placed = batch.take_placed();
  if (placed.empty()) return {};
  // One transaction, each file's rows inside a savepoint of its own, so a
  // file whose rows fail takes back only those; a failed commit leaves every
  // file of the batch without rows.
  std::vector<std::optional<StoreError>> failed(placed.size());
  auto rows = with_writer_unflushed(in.ctx, [&](db::Connection& conn) {
    const std::optional<fs::path> notes_root = in.ctx.current_notes_root();
    db::Transaction tx(conn);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      const auto& e = placed[i];
      conn.execute_batch("SAVEPOINT synced_file");
      try {
        engine::write_synced_file_rows(conn, notes_root, e.path);
      } catch (const std::exception& ex) {
        failed[i] = StoreError(std::string(ex.what()));
      }
      if (!failed[i]) try {
          write_baseline_row(conn, in.target_id, e.rel, e.hash, e.heads_after);
        } catch (const std::exception& ex) {
          failed[i] = StoreError(db_failure(ex.what()));
        }
      conn.execute_batch(failed[i] ? "ROLLBACK TO synced_file; RELEASE synced_file" : "RELEASE synced_file");
    }
    tx.commit();
  });
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!rows && !failed[i]) failed[i] = StoreError(rows.error());
    if (!failed[i])
      if (auto r = settle(in, placed[i].rel); !r) failed[i] = StoreError(std::move(r.error()));
  }
  std::vector<BatchFailure> out;
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (failed[i]) out.push_back({placed[i].rel, std::move(*failed[i])});
  return out;
}

void PublicationBatch::add(Entry entry) {
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
}

std::vector<PublicationBatch::Entry> PublicationBatch::take() {
  bytes_ = 0;
  return std::exchange(entries_, {});
}

std::vector<BatchFailure> publish_batch(const FileSyncInputs& in, PublicationBatch& batch) {
  const std::vector<PublicationBatch::Entry> entries = batch.take();
  std::vector<std::pair<std::string, Change>> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.emplace_back(change_event_id(e.change), e.change);
  const Publisher pub{in.ctx, in.backend, in.frame, in.root};
  auto sent = publish_together(pub, in.target_id, rows);
  std::vector<BatchFailure> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (sent[i]) out.push_back({entries[i].rel, std::move(*sent[i]), !entries[i].change.hash.has_value()});
  return out;
}

Result<fs::path> resolve_sync_path(const fs::path& root, std::string_view rel) {
  if (auto bad = validate_rel_path(rel)) return std::unexpected(*bad);
  if (engine::is_internal_sync_path(rel)) return std::unexpected(std::string(kReservedPathPrefix) + std::string(rel));
  const fs::path joined = root / fs::path(std::string(rel));
  fs::path probe = joined;
  while (true) {
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0) break;
    if (!probe.has_relative_path() || probe == probe.parent_path()) return std::unexpected(std::string(kNotesDirUnavailable));
    probe = probe.parent_path();
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(probe, ec);
  if (ec) return std::unexpected(ec.message());
  if (!starts_with_components(canonical, root)) return std::unexpected(std::string(kPathLeavesLibrary));
  return joined;
}

std::expected<fs::path, StoreError> check_local_unchanged(const fs::path& root, std::string_view rel,
                                                          const OptHash& expected) {
  auto path = resolve_sync_path(root, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!exists_no_follow(*path)) {
    if (!expected) return std::move(*path);
    return edited(rel);
  }
  std::string h;
  try {
    h = engine::hash_file(*path);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (expected && *expected == h) return std::move(*path);
  return edited(rel);
}

std::expected<bool, StoreError> apply_file_changes(const FileSyncInputs& in, const std::string& rel,
                                                   const std::optional<LocalIntent>& intent, SyncResult& result) {
  const OptHash L = in.local.contains(rel) ? OptHash(in.local.at(rel)) : std::nullopt;
  static const std::vector<std::string> kNoHeads;
  const auto hit = in.heads.find(rel);
  const std::vector<std::string>& H = hit == in.heads.end() ? kNoHeads : hit->second;
  const DistinctValue V = single_distinct_value(H, [&](const std::string& id) { return in.events.at(id).hash; });
  const bool v_conflict = std::holds_alternative<DistinctConflict>(V);
  const auto bit = in.baselines.find(rel);
  const bool has_baseline = bit != in.baselines.end();
  const OptHash B = has_baseline ? bit->second : std::nullopt;
  const bool delete_intent = intent && intent->operation == "delete" && !L;
  const bool restore_intent = intent && intent->operation == "restore" && L;

  if (!L && !intent && !H.empty()) {
    auto unbound = legacy_deletion_unbound(in.ctx, rel, in.root);
    if (!unbound) return std::unexpected(unbound.error());
    if (*unbound) return std::unexpected(std::string(kLegacyTombstonePaused) + rel);
  }

  enum class State { kNone, kKeepLocal, kKeepRemote, kStale } state = State::kNone;
  std::optional<std::string> keep_event;
  auto stored = may_have_conflict_rows(in, rel) ? load_conflict_resolution(in.ctx, in.target_id, rel)
                                                : Result<std::optional<StoredResolution>>(std::optional<StoredResolution>());
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto heads = parse_heads((*stored)->remote_heads);
    if (!heads) return std::unexpected(heads.error());
    if (*heads == H && (*stored)->local_hash == L) {
      state = (*stored)->resolution == "keep_local" ? State::kKeepLocal : State::kKeepRemote;
      keep_event = (*stored)->remote_event_id;
    } else {
      state = State::kStale;
    }
  }

  OptHash R;
  if (state == State::kKeepRemote) {
    if (!keep_event || !in.events.contains(*keep_event)) return std::unexpected(std::string(kChosenRemoteChanged));
    R = in.events.at(*keep_event).hash;
  } else if (const auto* h = std::get_if<std::string>(&V)) {
    R = *h;
  }
  // A stale choice no longer matters once both sides agree: decide as without one.
  if (state == State::kStale && !v_conflict && L == R) state = State::kNone;

  const Publisher pub{in.ctx, in.backend, in.frame, in.root};
  const bool tag_sidecar = is_note_tag_sidecar_name(final_component(rel));
  const bool tag_merge_allowed = tag_sidecar && state == State::kNone && !delete_intent && !restore_intent;

  // A sidecar whose remote version names the same tags is adopted; otherwise
  // its bytes serve the merge of the heads below.
  std::optional<std::pair<std::string, std::string>> fetched;  // hash, bytes
  if (tag_merge_allowed && !v_conflict && L && R && *L != *R) {
    auto path = check_local_unchanged(in.root, rel, L);
    if (!path) return std::unexpected(path.error());
    auto local_bytes = read_all(*path);
    if (!local_bytes) return std::unexpected(local_bytes.error());
    auto remote_bytes = store_call(in, [&](std::stop_token stop) { return fetch_object(in.backend, *R, stop); });
    if (!remote_bytes) return std::unexpected(remote_bytes.error());
    bool equivalent = library_metadata::note_files_equal(*local_bytes, *remote_bytes);
    if (!equivalent) {
      auto same = library_call(in, [&](db::Connection& conn) {
        return library_metadata::note_files_equal_by_tag_ids(conn, *path, *local_bytes, *remote_bytes);
      });
      if (!same) return std::unexpected(same.error());
      equivalent = *same;
    }
    if (equivalent) {
      if (auto r = reconfirm(in); !r) return std::unexpected(r.error());
      if (auto r = take_bytes(in, rel, L, *remote_bytes, *R); !r) return std::unexpected(r.error());
      if (auto r = write_baseline(in.ctx, in.target_id, rel, R, H); !r) return std::unexpected(r.error());
      if (auto r = converge(in, rel); !r) return std::unexpected(r.error());
      ++result.downloaded;
      return true;
    }
    fetched.emplace(*R, std::move(*remote_bytes));
  }

  // Concurrent sidecar versions merge into one when the library can join them.
  if (tag_merge_allowed && !H.empty() && (L || v_conflict) && (L != R || v_conflict)) {
    auto path = check_local_unchanged(in.root, rel, L);
    if (!path) return std::unexpected(path.error());
    auto local_bytes = read_when(*path, L.has_value());
    if (!local_bytes) return std::unexpected(local_bytes.error());
    std::vector<std::string> versions;
    for (const auto& id : H) {
      const auto& hash = in.events.at(id).hash;
      if (!hash) {
        versions.clear();
        break;
      }
      if (fetched && fetched->first == *hash) {
        versions.push_back(std::move(fetched->second));
        fetched.reset();
        continue;
      }
      auto got = store_call(in, [&](std::stop_token stop) { return fetch_object(in.backend, *hash, stop); });
      if (!got) return std::unexpected(got.error());
      versions.push_back(std::move(*got));
    }
    if (versions.size() == H.size()) {
      auto merged = library_call(in, [&](db::Connection& conn) {
        return library_metadata::merge_note_tags(conn, *path, *local_bytes, versions);
      });
      if (!merged) return std::unexpected(merged.error());
      if (*merged) {
        if (auto r = reconfirm(in); !r) return std::unexpected(r.error());
        if (auto c = check_local_unchanged(in.root, rel, L); !c) return std::unexpected(c.error());
        const std::string M = content_hash_hex(**merged);
        std::vector<std::string> heads_after = H;
        const bool publish = v_conflict || !R || *R != M;
        if (publish) {
          const Change change = new_change(rel, M, H);
          if (auto r = publish_change(pub, in.target_id, change, **merged, false); !r) return std::unexpected(r.error());
          ++result.uploaded;
          heads_after = {change_event_id(change)};
        }
        if (auto r = take_bytes(in, rel, L, **merged, M); !r) return std::unexpected(r.error());
        if (auto r = write_baseline(in.ctx, in.target_id, rel, M, heads_after); !r) return std::unexpected(r.error());
        if (auto r = converge(in, rel); !r) return std::unexpected(r.error());
        if (!publish) ++result.downloaded;
        return true;
      }
    }
  }

  const bool local_changed = has_baseline && L != B;
  const bool remote_changed = has_baseline && R != B;
  // A deletion agrees with a remote that is gone, holds what was deleted, or
  // has not moved since the baseline: a note edited and then moved or deleted
  // before this round carries its edit to its new name (or the trash), and
  // the old name's deletion is no conflict with itself.
  const bool delete_agrees =
      delete_intent && !v_conflict && (!R || *R == intent->content_hash || (has_baseline && !remote_changed));

  enum class Outcome { kUnchanged, kPublish, kApply, kApplyKeep, kConflict } outcome;
  if (state == State::kKeepLocal)
    outcome = Outcome::kPublish;
  else if (state == State::kKeepRemote)
    outcome = Outcome::kApplyKeep;
  else if (state == State::kStale)
    outcome = Outcome::kConflict;
  else if (delete_intent && !delete_agrees)
    outcome = Outcome::kConflict;
  else if (v_conflict)
    outcome = Outcome::kConflict;
  else if (local_changed && remote_changed && L != R)
    outcome = Outcome::kConflict;
  // Without a baseline (a new target, or one reset) a file that holds an
  // earlier version of the remote history takes the newer remote side.
  else if (!has_baseline && L && !H.empty() && L != R && !restore_intent && !is_earlier_version(in.events, H, *L))
    outcome = Outcome::kConflict;
  else if ((delete_agrees || local_changed || restore_intent || (H.empty() && L)) && (L != R || restore_intent))
    outcome = Outcome::kPublish;
  else if (L == R || H.empty())
    outcome = Outcome::kUnchanged;
  else
    outcome = Outcome::kApply;

  switch (outcome) {
    case Outcome::kUnchanged: {
      bool kept = false;
      if (in.baseline_heads && has_baseline && B == L) {
        const auto stored_heads = in.baseline_heads->find(rel);
        kept = stored_heads != in.baseline_heads->end() && stored_heads->second == heads_json(H);
      }
      if (!kept) {
        // Content the baseline does not know (a download whose round was
        // killed before its rows, or the same edit on both sides) is indexed
        // as it is recorded.
        if (L && B != L)
          if (const auto here = resolve_sync_path(in.root, rel))
            if (auto r = engine_step([&] { engine::index_synced_file(in.ctx, *here, engine::IndexCommit::kUnflushed); });
                !r)
              return std::unexpected(r.error());
        if (auto r = write_baseline(in.ctx, in.target_id, rel, L, H); !r) return std::unexpected(r.error());
      }
      ++result.skipped;
      if (auto r = settle(in, rel); !r) return std::unexpected(r.error());
      return true;
    }
    case Outcome::kPublish: {
      auto path = check_local_unchanged(in.root, rel, L);
      if (!path) return std::unexpected(path.error());
      std::optional<std::string> bytes;
      if (L) {
        auto read = read_all(*path);
        if (!read) return std::unexpected(read.error());
        if (content_hash_hex(*read) != *L)
          return std::unexpected(StoreError{StoreErrorKind::kDeferred, std::string(kUploadChanged)});
        bytes = std::move(*read);
      }
      const Change change = new_change(rel, L, H);
      // Its commit records the baseline (L, the new event), as below; with no
      // conflict rows there is nothing to settle.
      if (in.publications && !may_have_conflict_rows(in, rel)) {
        if (auto r = insert_outbox_entry(in.ctx, in.target_id, change_event_id(change), canonical_change_json(change),
                                         bytes, true);
            !r)
          return std::unexpected(r.error());
        in.publications->add({rel, change, bytes ? bytes->size() : 0});
        ++result.uploaded;
        return true;
      }
      if (auto r = publish_change(pub, in.target_id, change, bytes, true); !r) return std::unexpected(r.error());
      if (auto r = write_baseline(in.ctx, in.target_id, rel, L, {change_event_id(change)}); !r)
        return std::unexpected(r.error());
      ++result.uploaded;
      if (auto r = settle(in, rel); !r) return std::unexpected(r.error());
      return true;
    }
    case Outcome::kApply:
    case Outcome::kApplyKeep: {
      std::optional<std::string> bytes;
      if (R) {
        auto got = store_call(in, [&](std::stop_token stop) {
          return in.prefetch ? in.prefetch->take(rel, *R, stop) : fetch_object(in.backend, *R, stop);
        });
        if (!got) return std::unexpected(got.error());
        bytes = std::move(*got);
      }
      if (auto r = reconfirm(in); !r) return std::unexpected(r.error());
      std::vector<std::string> heads_after = H;
      if (outcome == Outcome::kApplyKeep) {
        if (auto c = check_local_unchanged(in.root, rel, L); !c) return std::unexpected(c.error());
        const Change change = new_change(rel, R, H);
        if (auto r = publish_change(pub, in.target_id, change, bytes, false); !r) return std::unexpected(r.error());
        heads_after = {change_event_id(change)};
      }
      auto path = check_local_unchanged(in.root, rel, L);
      if (!path) return std::unexpected(path.error());
      if (R && in.downloads && outcome == Outcome::kApply) {
        std::optional<engine::StagedDownload> staged;
        if (auto r = engine_step([&] { staged.emplace(engine::stage_downloaded_file(rel, *path, *bytes)); }); !r)
          return std::unexpected(r.error());
        in.downloads->add({rel, *path, L, *R, std::move(heads_after), std::move(*staged)});
        ++result.downloaded;
        return true;
      }
      if (R) {
        if (auto r = engine_step([&] {
              engine::commit_downloaded_file(rel, *path, *bytes, *R);
              engine::index_synced_file(in.ctx, *path, engine::IndexCommit::kUnflushed);
            });
            !r)
          return std::unexpected(r.error());
        ++result.downloaded;
      } else if (exists_no_follow(*path)) {
        if (rel.ends_with(".md")) {
          if (!in.ctx.db || !in.ctx.db->writer) return std::unexpected(std::string(kDbUnavailable));
          auto r = engine_step([&] {
            std::lock_guard lock(in.ctx.db->writer->mutex);
            auto gone = note_repository::trash_note(*in.ctx.db->writer->connection, *path, in.root, in.target_id);
            if (in.also_removed)
              for (auto& g : gone)
                if (g != rel) in.also_removed->push_back(std::move(g));
          });
          if (!r) return std::unexpected(r.error());
        } else {
          if (auto r = move_to_sync_backup(in.root, rel, *path); !r) return std::unexpected(r.error());
        }
        remove_emptied_folders(in.root, *path);
        trash_emptied_folder(in, *path);
        ++result.deleted_remote;
      }
      if (auto r = write_baseline(in.ctx, in.target_id, rel, R, heads_after); !r) return std::unexpected(r.error());
      if (auto r = settle(in, rel); !r) return std::unexpected(r.error());
      return true;
    }
    case Outcome::kConflict: {
      auto path = resolve_sync_path(in.root, rel);
      if (!path) return std::unexpected(path.error());
      auto local_bytes = read_when(*path, exists_no_follow(*path));
      if (!local_bytes) return std::unexpected(local_bytes.error());
      std::optional<std::string> chosen;
      for (const auto& id : H) {
        const auto& h = in.events.at(id).hash;
        if (L ? h != L : h.has_value()) {
          chosen = id;
          break;
        }
      }
      if (!chosen && !H.empty()) chosen = H.front();
      std::optional<std::string> remote_bytes;
      if (chosen && in.events.at(*chosen).hash) {
        const std::string h = *in.events.at(*chosen).hash;
        auto got = store_call(in, [&](std::stop_token stop) { return fetch_object(in.backend, h, stop); });
        if (!got) return std::unexpected(got.error());
        remote_bytes = std::move(*got);
      }
      if (auto r = record_conflict(in.ctx, in.target_id, rel, *local_bytes, remote_bytes, H, chosen); !r)
        return std::unexpected(r.error());
      ++result.conflicts;
      return false;
    }
  }
  return false;
}

}  // namespace quillora::sync::ledger
