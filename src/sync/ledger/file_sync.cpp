/*
 * Brings one path at a time into agreement with the remote side. apply_file_changes gathers the
 * facts into a PathSync, gets a decision, and runs the matching step. A step that changes the
 * local file first checks that it still has the hash the decision was based on, and the baseline
 * follows the change. Downloads and publications may instead join a batch that the caller has to
 * commit later: a download is staged, then renamed into place, then given its rows. A kDeferred
 * error means the local file moved during the call.
 */
#include "sync/ledger/file_sync.h"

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
#include "platform/durable_file.h"
#include "sync/engine/download_commit.h"
#include "sync/engine/index_refresh.h"
#include "sync/ledger/apply_order.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/file_decision.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger {

using library::DistinctConflict;
using library::DistinctValue;
using library::single_distinct_value;

namespace fs = std::filesystem;

namespace {

using OptHash = std::optional<std::string>;

// Drops empty parts and ".", so "/a/b/" and "/a/./b" both give "/", "a", "b". A ".." is kept as it
// stands, so callers wanting it resolved must do that first.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string t = part.string();
    if (!t.empty() && t != ".") out.push_back(std::move(t));
  }
  return out;
}

// Compares whole components: "/lib2/x" is not below "/lib", though the text starts the same. The
// size test comes first because std::equal reads as many parts of a as b has.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto a = parts_of(path), b = parts_of(prefix);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// A link counts as existing even when its target is gone, since lstat looks at the link itself.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// An empty file gives an empty string: inserting its empty buffer marks only the output stream as
// failed, and the test below looks at the input stream.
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
  // An absent file is a success without a value, which stays distinct from a file of zero bytes.
  if (!present) return std::optional<std::string>();
  auto read = read_all(p);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

// The deferred kind sets "the file moved under us" apart from the plain message errors made
// elsewhere here.
std::unexpected<StoreError> edited(std::string_view rel) {
  return std::unexpected(StoreError{StoreErrorKind::kDeferred, std::string(kEditedDuringSync) + std::string(rel)});
}

// Folders below root made one at a time without following a link.
Result<void> make_dirs_no_follow(const fs::path& root, const fs::path& rel_dir) {
  // Each part is examined with lstat, so a link to a folder is reported as a link and refused. The
  // root itself is taken as given; only the parts below it are checked.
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

// Every call gets a new UUID folder and keeps the relative path below it, so "a/b.png" removed
// twice leaves two separate backups. The parent folders must exist before the rename.
Result<void> move_to_sync_backup(const fs::path& root, std::string_view rel, const fs::path& from) {
  const fs::path rel_target = fs::path(std::string(kSyncBackupDir)) / uuid::new_v4() / fs::path(std::string(rel));
  if (auto r = make_dirs_no_follow(root, rel_target.parent_path()); !r) return r;
  const fs::path target = root / rel_target;
  if (const auto ec = platform::durable_file::rename_entry_no_replace(from, target))
    return std::unexpected(ec.message());
  return {};
}

// Relies on rmdir refusing a folder that still holds something, which ends the climb. For
// "/lib/a/b/n.png" it tries "/lib/a/b", then "/lib/a", and stops at the root without trying it.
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
  // A folder that cannot be read counts as holding something else, so it is left in place.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
    if (own_names::classify(entry.path().filename().string()) != own_names::Kind::trash &&
        !holds_only_trash(entry.path()))
      return false;
  }
  // An empty folder ends here as well and counts as holding only trash.
  return true;
}

// The highest folder above a removed file that holds nothing but trash goes
// to the trash as one entry, its trashed notes with it, so the folder the
// other device deleted does not stay. When the library refuses (a name it
// would not make), the folder stays as it is.
void trash_emptied_folder(const FileSyncInputs& in, const fs::path& file) {
  // Climbs from the file's folder and remembers the last one that passed, so the whole run of
  // trash-only folders moves as a single entry.
  const auto root_parts = parts_of(in.root);
  std::error_code ec;
  fs::path top;
  for (fs::path dir = file.parent_path(); starts_with_components(dir, in.root) && parts_of(dir) != root_parts;
       dir = dir.parent_path()) {
    // Folders that remove_emptied_folders has already removed are passed over, and the climb goes
    // on from their parent.
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || !holds_only_trash(dir)) break;
    top = dir;
  }
  if (top.empty() || !in.ctx.db || !in.ctx.db->writer) return;
  try {
    // Held across the move and both updates, so no other holder of the writer mutex sees the
    // folder moved while its rows still have the old paths.
    std::lock_guard lock(in.ctx.db->writer->mutex);
    db::Connection& conn = *in.ctx.db->writer->connection;
    const std::string entry = folder_repository::trash_directory(conn, in.root, top);
    // The trash entries inside went with it: their rows follow.
    const std::string from = library::canonical_text(top);
    // With from "/lib/a" and to "T/a", the row "/lib/a/x.md" keeps its text from position 7,
    // "/x.md", and becomes "T/a/x.md". The slash in the comparison keeps "/lib/ab/x.md" out.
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
  // The heads are marked as seen before the walk, so their own content does not count as earlier.
  // For a history A, B, C with head C, the walk tests B and then A.
  std::vector<std::string> pending;
  std::set<std::string> seen(heads.begin(), heads.end());
  for (const auto& id : heads)
    if (const auto it = events.find(id); it != events.end())
      pending.insert(pending.end(), it->second.parents.begin(), it->second.parents.end());
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // Histories can branch and join again; without this test a shared ancestor would be walked
    // once per branch.
    if (!seen.insert(id).second) continue;
    const auto it = events.find(id);
    if (it == events.end()) continue;
    // A deletion has no hash and so does not match, but its parents are still followed.
    if (it->second.hash == hash) return true;
    pending.insert(pending.end(), it->second.parents.begin(), it->second.parents.end());
  }
  return false;
}

// Called again after downloads and merges, right before something is written or published, because
// the library folder may have been exchanged while the call waited.
Result<void> reconfirm(const FileSyncInputs& in) {
  auto b = ensure_vault_id(in.ctx, in.root);
  if (!b) return std::unexpected(b.error());
  if (!same_components(b->root, in.root)) return std::unexpected(std::string(kVaultChanged));
  return {};
}

template <class Fn>
auto store_call(const FileSyncInputs& in, Fn&& fn) {
  // With a frame, its wait supplies the stop token. Without one, fn gets an empty token, on which
  // a stop can never be requested.
  if (in.frame) return in.frame->wait([&](std::stop_token stop) { return fn(stop); });
  return fn(std::stop_token{});
}

// All current heads become parents, so after publication they are heads no longer: [a, b] is
// replaced by the one new event. The last field is a fresh UUID, so make the change once and reuse
// it; a second call with the same arguments builds a different change.
Change new_change(const std::string& rel, OptHash hash, const std::vector<std::string>& parents) {
  return Change{kProtocol, rel, std::move(hash), parents, uuid::new_v4()};
}

template <class Fn>
Result<void> engine_step(Fn&& fn) {
  // Turns exceptions into error values, so the steps can stay with one way of reporting failure.
  // Only types derived from std::exception are caught.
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
      // The value of fn is wrapped once more: when fn returns an optional, the outer layer says
      // whether the call worked and the inner one what the library answered. That is why the merge
      // below is read as **merged.
      return fn(*in.ctx.db->writer->connection);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A path without a slash is its own last component.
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
  // Without a loaded set the answer is "maybe", and the statement runs. With one, a path outside
  // it skips its conflict queries and updates altogether.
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
  // The atomic counter gives each index to one thread, so fn may write to a slot of its own index
  // without a lock. An exception must not leave fn, since on a started thread it would end the
  // process.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  // The calling thread works too, so n = 1 starts no thread and n = 2 at most one. The vector is
  // declared last and thus destroyed first: its jthreads are joined while next and work still
  // exist, and all calls are done on return.
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < std::min(n, kFlushThreads); ++t) threads.emplace_back(work);
  work();
}

}  // namespace

// The clock starts with the first entry, not the latest, so files trickling in slowly cannot put
// the commit off for ever.
void DownloadBatch::add(Entry entry) {
  if (entries_.empty()) first_ = std::chrono::steady_clock::now();
  entries_.push_back(std::move(entry));
}

// Full or old enough, whichever comes first. No timer runs here: the caller has to ask, and has to
// commit what is left at the end.
bool DownloadBatch::due() const {
  return entries_.size() >= kDownloadBatchFiles ||
         (!entries_.empty() && std::chrono::steady_clock::now() - first_ >= kDownloadBatchTime);
}

// The same test for files already in place whose rows are still to be written; it has its own
// limits and clock because several placed batches may share one transaction.
bool DownloadBatch::rows_due() const {
  return placed_.size() >= kDownloadRowsFiles ||
         (!placed_.empty() && std::chrono::steady_clock::now() - first_placed_ >= kDownloadRowsTime);
}

// The exchange leaves an empty list behind, so the next add starts the clock anew.
std::vector<DownloadBatch::Entry> DownloadBatch::take() { return std::exchange(entries_, {}); }

void DownloadBatch::placed(Placed p) {
  if (placed_.empty()) first_placed_ = std::chrono::steady_clock::now();
  placed_.push_back(std::move(p));
}

std::vector<DownloadBatch::Placed> DownloadBatch::take_placed() { return std::exchange(placed_, {}); }

// Failures of both stages go into one list. A file that could not be placed is not handed to the
// second stage, so it gets neither index rows nor a baseline.
std::vector<BatchFailure> commit_download_batch(const FileSyncInputs& in, DownloadBatch& batch) {
  std::vector<BatchFailure> out = place_download_batch(in, batch);
  for (auto& f : write_download_rows(in, batch)) out.push_back(std::move(f));
  return out;
}

// Works in stages: prepare the staged files in parallel, rename them in order, flush the folders
// in parallel, then hand the successes on for their rows. A failure is kept by index and takes
// only its own file out; the others go on.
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
    // Time has passed since staging, so the local file is compared with the hash the decision was
    // made on. A file edited since then is reported as deferred and not overwritten.
    if (auto c = check_local_unchanged(in.root, e.rel, e.local); !c) {
      failed[i] = std::move(c.error());
      continue;
    }
    try {
      e.staged.put_in_place(e.hash);
      // emplace keeps the first index for a folder, so ten files renamed in one folder lead to one
      // flush.
      folders.emplace(e.staged.folder_id(), i);
    } catch (const std::exception& ex) {
      failed[i] = failure_of(ex);
    }
  }
  std::vector<std::size_t> to_flush;
  for (const auto& [id, i] : folders) to_flush.push_back(i);
  // Must follow all the renames: each folder is flushed once, and that flush has to cover every
  // file put into it.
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

// Gives the placed files their index rows and baselines, then closes their conflict rows. An empty
// batch returns before the writer is used. Files waiting from earlier place_download_batch calls
// are included.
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
      // Allows one file's rows to be undone without losing those of the files before it in the
      // same transaction.
      conn.execute_batch("SAVEPOINT synced_file");
      try {
        engine::write_synced_file_rows(conn, notes_root, e.path);
      } catch (const std::exception& ex) {
        failed[i] = StoreError(std::string(ex.what()));
      }
      // Written only after the index rows succeeded, and inside the same savepoint: a baseline
      // without index rows would make the path look finished, and keep_unchanged would not index
      // it later.
      if (!failed[i]) try {
          write_baseline_row(conn, in.target_id, e.rel, e.hash, e.heads_after);
        } catch (const std::exception& ex) {
          failed[i] = StoreError(db_failure(ex.what()));
        }
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow;
      // otherwise the next file's savepoint would nest inside this one.
      conn.execute_batch(failed[i] ? "ROLLBACK TO synced_file; RELEASE synced_file" : "RELEASE synced_file");
    }
    tx.commit();
  });
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // When the transaction as a whole failed, files without an error of their own take the shared
    // one, since their rows are gone too.
    if (!rows && !failed[i]) failed[i] = StoreError(rows.error());
    // Done after the commit and in a separate writer call, so a conflict is closed only for a file
    // whose baseline is stored.
    if (!failed[i])
      if (auto r = settle(in, placed[i].rel); !r) failed[i] = StoreError(std::move(r.error()));
  }
  std::vector<BatchFailure> out;
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (failed[i]) out.push_back({placed[i].rel, std::move(*failed[i])});
  return out;
}

void PublicationBatch::add(Entry entry) {
  // Keeps a running total of the entries' sizes; take sets it back to zero along with the list.
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
}

std::vector<PublicationBatch::Entry> PublicationBatch::take() {
  bytes_ = 0;
  return std::exchange(entries_, {});
}

// The rows are built in the order of the entries, and the result at index i belongs to entry i.
// The event id is computed again from the same change object, so it equals the id publish_local
// put into the outbox.
std::vector<BatchFailure> publish_batch(const FileSyncInputs& in, PublicationBatch& batch) {
  const std::vector<PublicationBatch::Entry> entries = batch.take();
  std::vector<std::pair<std::string, Change>> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.emplace_back(change_event_id(e.change), e.change);
  const Publisher pub{in.ctx, in.backend, in.frame, in.root};
  auto sent = publish_together(pub, in.target_id, rows);
  std::vector<BatchFailure> out;
  // The third field of a failure tells whether the change was a deletion, that is, had no hash.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (sent[i]) out.push_back({entries[i].rel, std::move(*sent[i]), !entries[i].change.hash.has_value()});
  return out;
}

// The file need not exist yet, so the nearest existing ancestor is resolved instead: for
// "a/b/n.md" with only "a" present, "a" is checked. Root must already be in canonical form, since
// the resolved ancestor is compared with it. The joined path is returned, not the resolved one.
Result<fs::path> resolve_sync_path(const fs::path& root, std::string_view rel) {
  if (auto bad = validate_rel_path(rel)) return std::unexpected(*bad);
  if (engine::is_internal_sync_path(rel)) return std::unexpected(std::string(kReservedPathPrefix) + std::string(rel));
  const fs::path joined = root / fs::path(std::string(rel));
  fs::path probe = joined;
  while (true) {
    struct stat st {};
    // lstat also stops at a link whose target is gone; canonical then fails on it, and the path is
    // refused instead of being judged by the folder above.
    if (::lstat(probe.c_str(), &st) == 0) break;
    if (!probe.has_relative_path() || probe == probe.parent_path()) return std::unexpected(std::string(kNotesDirUnavailable));
    probe = probe.parent_path();
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(probe, ec);
  if (ec) return std::unexpected(ec.message());
  // canonical follows links, so a folder link inside the library that points elsewhere is caught
  // here.
  if (!starts_with_components(canonical, root)) return std::unexpected(std::string(kPathLeavesLibrary));
  return joined;
}

// Succeeds when nothing was expected and nothing is there, or when the hash is the expected one. A
// file that has appeared, vanished or changed gives the deferred error; one that cannot be hashed
// gives its own message. Callers use the returned path, so the path rules are checked again along
// with the content.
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

namespace {

using Settled = std::expected<bool, StoreError>;
// A sidecar step: true when it settled the path, false when the decision goes on.
using StepDone = std::expected<bool, StoreError>;

// One call's path and what it found there; the outcome steps read it.
struct PathSync {
  // The references must outlive the struct, which is built for a single apply_file_changes call.
  // The steps get it as const but still count through result, which is a reference.
  const FileSyncInputs& in;
  const std::string& rel;
  const std::vector<std::string>& heads;  // H
  SyncResult& result;
  OptHash local;     // L
  OptHash remote;    // R
  OptHash baseline;  // B; none without a baseline too
  bool has_baseline = false;
};

// Remote sidecar bytes the adoption fetched, kept for the merge.
struct FetchedObject {
  std::string hash;
  std::string bytes;
};

struct ChoiceRead {
  StoredChoice choice = StoredChoice::kNone;
  std::optional<std::string> keep_event;  // the remote event a keep choice named
};

Publisher publisher_of(const FileSyncInputs& in) { return Publisher{in.ctx, in.backend, in.frame, in.root}; }

const std::vector<std::string>& heads_of(const FileSyncInputs& in, const std::string& rel) {
  // Static, so the reference returned for a path without heads stays valid.
  static const std::vector<std::string> kNoHeads;
  const auto it = in.heads.find(rel);
  return it == in.heads.end() ? kNoHeads : it->second;
}

// A path with heads but no local file and no intent may be the deletion of a
// legacy tombstone not yet bound to this library: it stays paused.
std::expected<void, StoreError> check_legacy_deletion(const PathSync& p, bool has_intent) {
  // Without heads there is no remote version that could bring the file back, so the database is
  // asked only when all three facts point to a possible old deletion.
  if (p.local || has_intent || p.heads.empty()) return {};
  auto unbound = legacy_deletion_unbound(p.in.ctx, p.rel, p.in.root);
  if (!unbound) return std::unexpected(unbound.error());
  if (*unbound) return std::unexpected(std::string(kLegacyTombstonePaused) + p.rel);
  return {};
}

// The stored conflict choice, measured against the current heads and local hash.
std::expected<ChoiceRead, StoreError> load_stored_choice(const PathSync& p) {
  // Saves the query for paths known to have no open conflict rows.
  if (!may_have_conflict_rows(p.in, p.rel)) return ChoiceRead{};
  auto stored = load_conflict_resolution(p.in.ctx, p.in.target_id, p.rel);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return ChoiceRead{};
  auto chosen_heads = parse_heads((*stored)->remote_heads);
  if (!chosen_heads) return std::unexpected(chosen_heads.error());
  // A choice holds only for the sides it was made on. One made on heads [a] is stale once they are
  // [a, b], and also when the local file has since been edited or removed.
  if (*chosen_heads != p.heads || (*stored)->local_hash != p.local) return ChoiceRead{StoredChoice::kStale, {}};
  const bool keep_local = (*stored)->resolution == "keep_local";
  return ChoiceRead{keep_local ? StoredChoice::kKeepLocal : StoredChoice::kKeepRemote, (*stored)->remote_event_id};
}

// R: the chosen event's content for a keep-remote choice, else the heads' one content.
std::expected<OptHash, StoreError> remote_target(const FileSyncInputs& in, const ChoiceRead& read,
                                                 const DistinctValue& value) {
  // The chosen event has to be named and present in the loaded set, or the call fails. Its hash
  // may be none, which means the choice was to keep a deletion.
  if (read.choice == StoredChoice::kKeepRemote) {
    if (!read.keep_event || !in.events.contains(*read.keep_event))
      return std::unexpected(std::string(kChosenRemoteChanged));
    return in.events.at(*read.keep_event).hash;
  }
  if (const auto* hash = std::get_if<std::string>(&value)) return OptHash(*hash);
  // Heads that disagree end here as well as a deletion and an empty head list. The empty value
  // alone does not tell them apart; facts_of records has_heads and heads_disagree for that.
  return OptHash();
}

// A sidecar whose remote version names the same tags takes it; otherwise its
// bytes are kept for the merge.
StepDone adopt_sidecar(const PathSync& p, std::optional<FetchedObject>& fetched) {
  // Proves the local file is still L before its bytes are compared; take_bytes checks once more,
  // since the download lies in between.
  auto path = check_local_unchanged(p.in.root, p.rel, p.local);
  if (!path) return std::unexpected(path.error());
  auto local_bytes = read_all(*path);
  if (!local_bytes) return std::unexpected(local_bytes.error());
  const std::string& remote = *p.remote;
  auto remote_bytes = store_call(p.in, [&](std::stop_token stop) { return fetch_object(p.in.backend, remote, stop); });
  if (!remote_bytes) return std::unexpected(remote_bytes.error());
  // The comparison that needs no database goes first; the one by tag ids takes the writer
  // connection and runs only when this one finds a difference.
  bool equivalent = library_metadata::note_files_equal(*local_bytes, *remote_bytes);
  if (!equivalent) {
    auto same = library_call(p.in, [&](db::Connection& conn) {
      return library_metadata::note_files_equal_by_tag_ids(conn, *path, *local_bytes, *remote_bytes);
    });
    if (!same) return std::unexpected(same.error());
    equivalent = *same;
  }
  if (!equivalent) {
    // False hands the path on to the merge, which can use these bytes instead of downloading the
    // same object again.
    fetched = FetchedObject{remote, std::move(*remote_bytes)};
    return false;
  }
  if (auto r = reconfirm(p.in); !r) return std::unexpected(r.error());
  if (auto r = take_bytes(p.in, p.rel, p.local, *remote_bytes, remote); !r) return std::unexpected(r.error());
  // Nothing is published here, so the heads stay as they are and the baseline is the remote hash
  // with those heads.
  if (auto r = write_baseline(p.in.ctx, p.in.target_id, p.rel, p.remote, p.heads); !r)
    return std::unexpected(r.error());
  // Closing pending rows is enough, because the sidecar steps run only when no stored choice
  // applies.
  if (auto r = converge(p.in, p.rel); !r) return std::unexpected(r.error());
  ++p.result.downloaded;
  return true;
}

using HeadVersions = std::optional<std::vector<std::string>>;

// The heads' contents in H's order, or none when a head is a deletion. The
// bytes the adoption fetched serve the one head that carries them.
std::expected<HeadVersions, StoreError> head_versions(const PathSync& p, std::optional<FetchedObject>& fetched) {
  std::vector<std::string> versions;
  for (const auto& id : p.heads) {
    // Requires every head to be in the event set; at throws for an unknown id.
    const auto& hash = p.in.events.at(id).hash;
    // A deletion has no content to merge, so one such head rules out the merge and the decided
    // outcome applies instead.
    if (!hash) return HeadVersions();
    if (fetched && fetched->hash == *hash) {
      versions.push_back(std::move(fetched->bytes));
      fetched.reset();
      continue;
    }
    auto got = store_call(p.in, [&](std::stop_token stop) { return fetch_object(p.in.backend, *hash, stop); });
    if (!got) return std::unexpected(got.error());
    versions.push_back(std::move(*got));
  }
  return HeadVersions(std::move(versions));
}

// Concurrent sidecar versions joined into one when the library can; the
// merge is published unless it is the remote content already.
StepDone merge_sidecar(const PathSync& p, bool heads_disagree, std::optional<FetchedObject>& fetched) {
  auto path = check_local_unchanged(p.in.root, p.rel, p.local);
  if (!path) return std::unexpected(path.error());
  auto local_bytes = read_when(*path, p.local.has_value());
  if (!local_bytes) return std::unexpected(local_bytes.error());
  auto versions = head_versions(p, fetched);
  if (!versions) return std::unexpected(versions.error());
  // Neither this nor a refusal by the library is an error: false lets apply_file_changes carry out
  // the outcome decided beforehand.
  if (!*versions) return false;
  auto merged = library_call(p.in, [&](db::Connection& conn) {
    return library_metadata::merge_note_tags(conn, *path, *local_bytes, **versions);
  });
  if (!merged) return std::unexpected(merged.error());
  if (!*merged) return false;
  // Downloads and the merge took time, so the library and the local file are checked again before
  // the merged version is published.
  if (auto r = reconfirm(p.in); !r) return std::unexpected(r.error());
  if (auto c = check_local_unchanged(p.in.root, p.rel, p.local); !c) return std::unexpected(c.error());
  const std::string merged_hash = content_hash_hex(**merged);
  std::vector<std::string> heads_after = p.heads;
  // Disagreeing heads need a new event even if the merge equals one of them, since only an event
  // naming them all as parents leaves the path with one head. With agreeing heads and an identical
  // merge, the existing heads remain.
  const bool publish = heads_disagree || !p.remote || *p.remote != merged_hash;
  if (publish) {
    const Change change = new_change(p.rel, merged_hash, p.heads);
    if (auto r = publish_change(publisher_of(p.in), p.in.target_id, change, **merged, false); !r)
      return std::unexpected(r.error());
    ++p.result.uploaded;
    heads_after = {change_event_id(change)};
  }
  // Checks L once more, as publishing may have waited on the network. An edit made meanwhile is
  // kept, and the baseline stays as it was.
  if (auto r = take_bytes(p.in, p.rel, p.local, **merged, merged_hash); !r) return std::unexpected(r.error());
  if (auto r = write_baseline(p.in.ctx, p.in.target_id, p.rel, merged_hash, heads_after); !r)
    return std::unexpected(r.error());
  if (auto r = converge(p.in, p.rel); !r) return std::unexpected(r.error());
  // Counts a path once: as uploaded when the merge was published, otherwise as downloaded.
  if (!publish) ++p.result.downloaded;
  return true;
}

// The stored baseline is (L, H) already: nothing to write.
bool baseline_recorded(const PathSync& p) {
  // Compares the stored heads as text, so the map must hold what heads_json produced. Without that
  // map the answer is no, and the write goes ahead.
  if (!p.in.baseline_heads || !p.has_baseline || p.baseline != p.local) return false;
  const auto stored = p.in.baseline_heads->find(p.rel);
  return stored != p.in.baseline_heads->end() && stored->second == heads_json(p.heads);
}

// Records that both sides agree without transferring anything. L is stored with the current heads;
// with no local file the baseline is an agreed "no file".
Settled keep_unchanged(const PathSync& p) {
  if (!baseline_recorded(p)) {
    // Content the baseline does not know (a download whose round was killed
    // before its rows, or the same edit on both sides) is indexed as it is
    // recorded.
    if (p.local && p.baseline != p.local)
      if (const auto here = resolve_sync_path(p.in.root, p.rel))
        if (auto r = engine_step([&] { engine::index_synced_file(p.in.ctx, *here, engine::IndexCommit::kUnflushed); });
            !r)
          return std::unexpected(r.error());
    if (auto r = write_baseline(p.in.ctx, p.in.target_id, p.rel, p.local, p.heads); !r)
      return std::unexpected(r.error());
  }
  ++p.result.skipped;
  // Runs even when the baseline was already right, since a conflict row may still be open on a
  // path whose sides now agree.
  if (auto r = settle(p.in, p.rel); !r) return std::unexpected(r.error());
  return true;
}

// The local bytes to publish, hashed again as read; none for a deletion.
std::expected<std::optional<std::string>, StoreError> read_local_version(const PathSync& p, const fs::path& path) {
  if (!p.local) return std::optional<std::string>();
  auto read = read_all(path);
  if (!read) return std::unexpected(read.error());
  // The file may be saved between the check and this read. Publishing bytes that do not match the
  // hash in the change would break the event, so the path is deferred.
  if (content_hash_hex(*read) != *p.local)
    return std::unexpected(StoreError{StoreErrorKind::kDeferred, std::string(kUploadChanged)});
  return std::optional(std::move(*read));
}

// Sends the local content, or its deletion, as a change whose parents are all current heads. The
// bytes are read before the change is built, so a file that moved leaves no outbox entry behind.
Settled publish_local(const PathSync& p) {
  auto path = check_local_unchanged(p.in.root, p.rel, p.local);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_local_version(p, *path);
  if (!bytes) return std::unexpected(bytes.error());
  const Change change = new_change(p.rel, p.local, p.heads);
  // Its commit records the baseline (L, the new event), as below; with no
  // conflict rows there is nothing to settle.
  if (p.in.publications && !may_have_conflict_rows(p.in, p.rel)) {
    // The outbox entry is written before the change joins the batch, so the batch carries only the
    // path, the change and a size, not the bytes. A deletion counts as size 0.
    if (auto r = insert_outbox_entry(p.in.ctx, p.in.target_id, change_event_id(change), canonical_change_json(change),
                                     *bytes, true);
        !r)
      return std::unexpected(r.error());
    p.in.publications->add({p.rel, change, *bytes ? (*bytes)->size() : 0});
    ++p.result.uploaded;
    return true;
  }
  if (auto r = publish_change(publisher_of(p.in), p.in.target_id, change, *bytes, true); !r)
    return std::unexpected(r.error());
  // The new event names every old head as parent and so stands alone as head: a baseline with
  // heads [a, b] becomes one with just the new id.
  if (auto r = write_baseline(p.in.ctx, p.in.target_id, p.rel, p.local, {change_event_id(change)}); !r)
    return std::unexpected(r.error());
  ++p.result.uploaded;
  if (auto r = settle(p.in, p.rel); !r) return std::unexpected(r.error());
  return true;
}

// R's bytes, from the prefetch when it has them; none for a deletion.
std::expected<std::optional<std::string>, StoreError> fetch_remote_version(const PathSync& p) {
  // No value means a deletion here; an empty remote file is a value holding an empty string.
  if (!p.remote) return std::optional<std::string>();
  const std::string& remote = *p.remote;
  auto got = store_call(p.in, [&](std::stop_token stop) {
    return p.in.prefetch ? p.in.prefetch->take(p.rel, remote, stop) : fetch_object(p.in.backend, remote, stop);
  });
  if (!got) return std::unexpected(got.error());
  return std::optional(std::move(*got));
}

// A note goes to the library's trash, any other file into the sync backup
// folder; the folders it leaves empty go too.
std::expected<void, StoreError> remove_for_remote_deletion(const PathSync& p, const fs::path& path) {
  // Both branches move the file aside rather than erase it. The choice goes by the ending ".md"
  // exactly as written, so a name ending in ".MD" takes the backup branch.
  const FileSyncInputs& in = p.in;
  if (p.rel.ends_with(".md")) {
    if (!in.ctx.db || !in.ctx.db->writer) return std::unexpected(std::string(kDbUnavailable));
    auto r = engine_step([&] {
      std::lock_guard lock(in.ctx.db->writer->mutex);
      auto gone = note_repository::trash_note(*in.ctx.db->writer->connection, path, in.root, in.target_id);
      // trash_note may report further paths it removed. They are passed up so the caller learns of
      // files that the earlier scan still lists; the path in hand is left out, as its own result
      // covers it.
      if (in.also_removed)
        for (auto& g : gone)
          if (g != p.rel) in.also_removed->push_back(std::move(g));
    });
    if (!r) return std::unexpected(r.error());
  } else if (auto r = move_to_sync_backup(in.root, p.rel, path); !r) {
    return std::unexpected(r.error());
  }
  // Truly empty folders are removed first; what remains above may still hold trash, which the
  // second call deals with.
  remove_emptied_folders(in.root, path);
  trash_emptied_folder(in, path);
  return {};
}

// R written over the path, or the local file removed for a remote deletion;
// then the baseline (R, heads_after).
Settled take_remote_version(const PathSync& p, const fs::path& path, const std::optional<std::string>& bytes,
                            const std::vector<std::string>& heads_after) {
  // With a remote hash, bytes must hold a value: it is dereferenced without a test.
  // fetch_remote_version keeps to this.
  if (p.remote) {
    if (auto r = engine_step([&] {
          engine::commit_downloaded_file(p.rel, path, *bytes, *p.remote);
          engine::index_synced_file(p.in.ctx, path, engine::IndexCommit::kUnflushed);
        });
        !r)
      return std::unexpected(r.error());
    ++p.result.downloaded;
  } else if (exists_no_follow(path)) {
    if (auto r = remove_for_remote_deletion(p, path); !r) return std::unexpected(r.error());
    ++p.result.deleted_remote;
  }
  // Written after the file. Were the baseline stored first and the file step to fail, the old
  // local content would differ from it and be published next time as if it were an edit.
  if (auto r = write_baseline(p.in.ctx, p.in.target_id, p.rel, p.remote, heads_after); !r)
    return std::unexpected(r.error());
  if (auto r = settle(p.in, p.rel); !r) return std::unexpected(r.error());
  return true;
}

// The remote content written beside the path, to join the download batch.
Settled stage_download(const PathSync& p, const fs::path& path, const std::string& bytes) {
  std::optional<engine::StagedDownload> staged;
  if (auto r = engine_step([&] { staged.emplace(engine::stage_downloaded_file(p.rel, path, bytes)); }); !r)
    return std::unexpected(r.error());
  // The hash L travels with the entry so place_download_batch can check it again before the
  // rename. No baseline is written here; it follows with the rows.
  p.in.downloads->add({p.rel, path, p.local, *p.remote, p.heads, std::move(*staged)});
  ++p.result.downloaded;
  return true;
}

// The download comes first because it can wait for long; the library and the local file are
// checked after it, so the checks are fresh when the content is staged or written.
Settled apply_remote(const PathSync& p) {
  auto bytes = fetch_remote_version(p);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = reconfirm(p.in); !r) return std::unexpected(r.error());
  auto path = check_local_unchanged(p.in.root, p.rel, p.local);
  if (!path) return std::unexpected(path.error());
  // Only content joins the batch. A remote deletion is carried out at once, since there is nothing
  // to stage.
  if (p.remote && p.in.downloads) return stage_download(p, *path, **bytes);
  return take_remote_version(p, *path, *bytes, p.heads);
}

// The chosen remote version is published again with every head as parent,
// so the path has that one head after it, and then taken.
Settled apply_kept_remote(const PathSync& p) {
  auto bytes = fetch_remote_version(p);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = reconfirm(p.in); !r) return std::unexpected(r.error());
  // Checked before publishing, so a local edit made during the download stops the choice from
  // being sent out.
  if (auto c = check_local_unchanged(p.in.root, p.rel, p.local); !c) return std::unexpected(c.error());
  const Change change = new_change(p.rel, p.remote, p.heads);
  if (auto r = publish_change(publisher_of(p.in), p.in.target_id, change, *bytes, false); !r)
    return std::unexpected(r.error());
  // Checked again after publishing, right before the file is replaced: an edit made during the
  // upload keeps its content, and the path is deferred.
  auto path = check_local_unchanged(p.in.root, p.rel, p.local);
  if (!path) return std::unexpected(path.error());
  // The baseline gets the new event as its only head, not the heads that were read at the start.
  return take_remote_version(p, *path, *bytes, {change_event_id(change)});
}

// The head shown beside the local version: the first whose content differs
// from it, else the first; none without heads.
std::optional<std::string> head_to_show(const EventSet& events, const std::vector<std::string>& heads,
                                        const OptHash& local) {
  // With local hash x and heads of hashes x and y, the second is shown, since the first would
  // offer no choice. A deletion differs from an existing local file and can be shown too.
  for (const auto& id : heads)
    if (events.at(id).hash != local) return id;
  if (heads.empty()) return std::nullopt;
  return heads.front();
}

// Stores both sides for the user to choose from and changes no file. The local bytes are read as
// they are now, not compared with L; record_conflict hashes those same bytes, so a later choice is
// measured against the content that was stored.
Settled record_path_conflict(const PathSync& p) {
  auto path = resolve_sync_path(p.in.root, p.rel);
  if (!path) return std::unexpected(path.error());
  auto local_bytes = read_when(*path, exists_no_follow(*path));
  if (!local_bytes) return std::unexpected(local_bytes.error());
  const std::optional<std::string> shown = head_to_show(p.in.events, p.heads, p.local);
  std::optional<std::string> remote_bytes;
  // A head that is a deletion is recorded by its id with no remote content.
  if (shown && p.in.events.at(*shown).hash) {
    const std::string hash = *p.in.events.at(*shown).hash;
    auto got = store_call(p.in, [&](std::stop_token stop) { return fetch_object(p.in.backend, hash, stop); });
    if (!got) return std::unexpected(got.error());
    remote_bytes = std::move(*got);
  }
  if (auto r = record_conflict(p.in.ctx, p.in.target_id, p.rel, *local_bytes, remote_bytes, p.heads, shown); !r)
    return std::unexpected(r.error());
  ++p.result.conflicts;
  // False tells the caller that the path is not settled, although nothing went wrong.
  return false;
}

// The tag sidecar test looks at the last name component only, so the folder a file lies in makes
// no difference.
FileFacts facts_of(const PathSync& p, const DistinctValue& value, const std::optional<LocalIntent>& intent,
                   StoredChoice choice) {
  FileFacts f;
  f.local = p.local;
  f.remote = p.remote;
  f.has_heads = !p.heads.empty();
  f.heads_disagree = std::holds_alternative<DistinctConflict>(value);
  f.has_baseline = p.has_baseline;
  f.baseline = p.baseline;
  if (intent) {
    f.intent = intent->operation;
    f.intent_hash = intent->content_hash;
  }
  f.choice = choice;
  f.tag_sidecar = is_note_tag_sidecar_name(final_component(p.rel));
  // The history is walked only where the decision uses the answer: no baseline, and two sides that
  // differ.
  f.local_is_earlier_version = !p.has_baseline && p.local && f.has_heads && p.local != p.remote &&
                               is_earlier_version(p.in.events, p.heads, *p.local);
  return f;
}

Settled carry_out(const PathSync& p, FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::kUnchanged: return keep_unchanged(p);
    case FileOutcome::kPublishLocal: return publish_local(p);
    case FileOutcome::kApplyRemote: return apply_remote(p);
    case FileOutcome::kApplyKeptRemote: return apply_kept_remote(p);
    case FileOutcome::kConflict: return record_path_conflict(p);
  }
  return false;
}

}  // namespace

// Returns true when the path is settled or handed to a batch, false for a recorded conflict, and
// an error otherwise. Every head of the path must be in the event set, or at throws. A path
// missing from the local scan has no L, while one missing from the baselines is kept apart from a
// baseline of "no file" by has_baseline.
std::expected<bool, StoreError> apply_file_changes(const FileSyncInputs& in, const std::string& rel,
                                                   const std::optional<LocalIntent>& intent, SyncResult& result) {
  PathSync p{in, rel, heads_of(in, rel), result, std::nullopt, std::nullopt, std::nullopt, false};
  if (const auto it = in.local.find(rel); it != in.local.end()) p.local = it->second;
  if (const auto it = in.baselines.find(rel); it != in.baselines.end()) {
    p.has_baseline = true;
    p.baseline = it->second;
  }
  const DistinctValue value =
      single_distinct_value(p.heads, [&](const std::string& id) { return in.events.at(id).hash; });
  // Comes before any step, so a path whose old deletion is not yet bound to this library is paused
  // before the remote version could be written back.
  if (auto r = check_legacy_deletion(p, intent.has_value()); !r) return std::unexpected(r.error());
  auto choice = load_stored_choice(p);
  if (!choice) return std::unexpected(choice.error());
  // Needs the choice first: keeping the remote side takes the chosen event's content, which may be
  // just one of several disagreeing heads.
  auto remote = remote_target(in, *choice, value);
  if (!remote) return std::unexpected(remote.error());
  p.remote = std::move(*remote);

  const FileFacts facts = facts_of(p, value, intent, choice->choice);
  const FileDecision decision = decide_file_sync(facts);
  // Shared by the two sidecar steps, so bytes downloaded for the comparison can serve the merge.
  std::optional<FetchedObject> fetched;
  if (decision.adopt_sidecar) {
    auto done = adopt_sidecar(p, fetched);
    // An error and a settled path both end the call here; only a plain false goes on to the merge
    // and then to the decided outcome.
    if (!done || *done) return done;
  }
  if (decision.merge_sidecar) {
    auto done = merge_sidecar(p, facts.heads_disagree, fetched);
    if (!done || *done) return done;
  }
  return carry_out(p, decision.outcome);
}

}  // namespace quillora::sync::ledger
