#include "index/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/stable_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "index/library_first_index.h"
#include "index/library_walk.h"
#include "library/note_index.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

using Candidate = FirstIndexFile;

struct Fingerprint {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t version = 0;
};

// A stored fingerprint under its exact rel path (a view into the scan's text).
struct Stored {
  std::string_view rel_path;
  Fingerprint print;
};

bool is_note_name(std::string_view name) {
  const auto dot = name.find_last_of('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// The discovery walk. A few threads read folders at once: each folder's
// names come straight from its descriptor in the order the file system
// lists them, and each note's stamp is read relative to that descriptor (a
// lookup of one name, not of the whole path). The candidates are then laid
// out depth-first, each folder's entries in their listed order: the order a
// walk on one thread meets them. Links are neither entered nor notes, rejected
// names are never opened, and an entry that cannot be read is left out.
class DiscoveryWalk {
 public:
  // One note or folder a folder listed, its name in the folder's buffer.
  struct Entry {
    std::uint32_t name_at = 0, name_size = 0;
    std::int32_t child = -1;  // the folder's index; -1 for a note
    FileStamp stamp;
  };
  struct Folder {
    std::string rel;    // from the root, native bytes, "" for the root
    std::string names;  // each name NUL-terminated
    std::vector<Entry> entries;
  };

  DiscoveryWalk(int root_fd, const std::atomic<bool>& cancel) : root_fd_(root_fd), cancel_(cancel) {
    folders_.emplace_back();
    queue_.push_back(0);
  }

  // False when the cancel flag was seen.
  bool run() {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
    {
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { work(); });
      work();
    }
    return !cancel_.load();
  }

  // Every note in walk order: visit(rel path in native bytes, stamp).
  template <class Visit>
  void each_note(Visit&& visit) const {
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};  // folder, next entry
    std::string rel;
    while (!stack.empty()) {
      auto& [index, next] = stack.back();
      const Folder& folder = folders_[index];
      if (next == folder.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Entry& e = folder.entries[next++];
      if (e.child >= 0) {
        stack.emplace_back(static_cast<std::uint32_t>(e.child), 0);
        continue;
      }
      rel.assign(folder.rel);
      if (!rel.empty()) rel += '/';
      rel.append(folder.names, e.name_at, e.name_size);
      visit(std::string_view(rel), e.stamp);
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) return;
      const std::uint32_t index = queue_.back();
      queue_.pop_back();
      ++busy_;
      Folder& folder = folders_[index];  // a deque's elements stay put
      lock.unlock();
      read_folder(folder);
      lock.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) ready_.notify_all();
    }
  }

  void read_folder(Folder& folder) {
    if (cancel_.load()) return;
    const platform::Fd dir = folder.rel.empty() ? platform::duplicate(root_fd_)
                                                : platform::open_folder_at(root_fd_, folder.rel.c_str(), O_NOFOLLOW);
    if (!dir) return;  // an unreadable folder is a walk error: skipped
    const int fd = dir.get();
    alignas(8) std::array<char, 32768> buffer;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        // glibc's dirent64 has the layout of the records getdents64 writes.
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += d->d_reclen;
        if (cancel_.load()) break;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = d->d_type;
        if (type == DT_LNK || (type == DT_REG && !is_note_name(name))) continue;
        if (component_rejected(name, WalkFilter::trash_and_assets)) continue;  // never opened
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        Entry entry{static_cast<std::uint32_t>(folder.names.size()), static_cast<std::uint32_t>(name.size()), -1, {}};
        if (type == DT_DIR) {
          entry.child = add_folder(folder.rel, name);
        } else if (type == DT_REG && is_note_name(name)) {
          auto stamp = file_stamp_at(fd, d->d_name);
          if (!stamp) continue;
          entry.stamp = *stamp;
        } else {
          continue;  // neither a folder nor a regular file
        }
        folder.names.append(name);
        folder.names.push_back('\0');
        folder.entries.push_back(entry);
      }
    }
  }

  std::int32_t add_folder(const std::string& parent, std::string_view name) {
    std::string rel = parent;
    if (!rel.empty()) rel += '/';
    rel += name;
    std::int32_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<std::int32_t>(folders_.size());
      folders_.emplace_back().rel = std::move(rel);
      queue_.push_back(static_cast<std::uint32_t>(index));
    }
    ready_.notify_one();
    return index;
  }

  const int root_fd_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Folder> folders_;
  std::vector<std::uint32_t> queue_;
  int busy_ = 0;
};

// A changed file read outside the lock, waiting to be written.
struct ReadFile {
  const Candidate* candidate = nullptr;
  std::string text;
  std::string hash;
  FileStamp stamp;
};

}  // namespace

std::optional<std::string> read_note_text(const std::string& path) {
  const platform::Fd fd = platform::open_path(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  const std::size_t hint = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto out = platform::read_to_end(fd.get(), hint);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return std::move(*out);
}

std::optional<ReadNote> read_changed_note(const std::string& path, const FileStamp& walk_stamp) {
  auto text = read_note_text(path);
  if (!text) return std::nullopt;
  FileStamp stamp = walk_stamp;
  if (auto now = file_stamp(path.c_str())) {
    if (*now != walk_stamp) {
      text = read_note_text(path);
      if (!text) return std::nullopt;
      stamp = *now;
      if (auto again = file_stamp(path.c_str())) stamp = *again;
    }
  }
  return ReadNote{std::move(*text), stamp};
}

namespace {

std::string db_text(const std::exception& e) { return e.what(); }

std::shared_ptr<spdlog::logger> scan_log() { return log::get("quillora_lib::index::library_scan"); }

class Scan {
 public:
  Scan(const std::string& root_text, const db::SharedConnection& writer, std::string_view job_id,
       const std::atomic<bool>& cancel, const ProgressSink& sink)
      : root_text_(root_text), root_(root_text), root_key_(index_root_key(root_text)),
        writer_(writer), job_id_(job_id), cancel_(cancel), sink_(sink) {}

  ScanOutcome run() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) throw Error(std::string(kRootMissing));
    {
      // The stored fingerprints are read while the folders are walked.
      std::exception_ptr load_failure;
      std::jthread loader([&] {
        try {
          load_fingerprints();
        } catch (...) {
          load_failure = std::current_exception();
        }
      });
      const bool walked = discover();
      loader.join();
      if (!walked) return {0, 0, true};
      if (load_failure) std::rethrow_exception(load_failure);
    }
    plan();
    if (auto first = first_index_of_library()) {
      indexed_ = first->indexed;
      if (first->cancelled) return {indexed_, total(), true};
    } else {
      // Unmapped while it writes: the batches and the prune after them touch
      // most pages of a growing file, and every mapped page touched would stay
      // in the process's memory.
      std::optional<db::UnmappedWriter> unmapped;
      if (!todo_.empty()) unmapped.emplace(writer_);
      if (!index_files()) return {indexed_, total(), true};
    }
    const auto walked = walked_rel_paths();
    prune_fingerprints(walked);
    prune_notes(walked);
    return {indexed_, total(), false};
  }

 private:
  std::uint32_t total() const { return static_cast<std::uint32_t>(todo_.size()); }
  std::uint32_t discovered() const { return static_cast<std::uint32_t>(candidates_.size()); }

  void send(std::string_view phase, std::uint32_t total, std::uint32_t processed,
            std::uint32_t indexed, std::optional<std::string> message = std::nullopt) {
    if (!sink_) return;
    sink_(IndexProgress{job_id_, root_text_, std::string(phase), discovered(), total, processed,
                        indexed, std::move(message)});
  }

  // The walk's candidates, their texts in text_. Nothing is read from the
  // database and nothing is written.
  bool discover() {
    if (component_rejected(text::lossy_utf8(root_.native()), WalkFilter::trash_and_assets)) return !cancel_.load();
    const platform::Fd root_fd = platform::open_folder(root_);  // a linked root is followed
    if (!root_fd) return !cancel_.load();
    DiscoveryWalk walk(root_fd.get(), cancel_);
    const bool finished = walk.run();
    if (!finished) return false;
    std::string root_prefix = path_text::path_to_text(root_);
    if (root_prefix.empty() || root_prefix.back() != '/') root_prefix += '/';
    std::string rel_text;
    walk.each_note([&](std::string_view rel_native, const FileStamp& stamp) {
      const bool valid = text::is_valid_utf8(rel_native);
      if (!valid) rel_text = text::lossy_utf8(rel_native);
      const std::string_view rel = valid ? rel_native : std::string_view(rel_text);
      char* at = text_.allocate(root_prefix.size() + rel.size());
      std::copy(rel.begin(), rel.end(), std::copy(root_prefix.begin(), root_prefix.end(), at));
      const std::string_view path_text(at, root_prefix.size() + rel.size());
      std::string_view rel_path = path_text.substr(root_prefix.size());
      if (rel_path.find('\\') != std::string_view::npos) {
        char* copy = text_.allocate(rel_path.size());
        std::replace_copy(rel_path.begin(), rel_path.end(), copy, '\\', '/');
        rel_path = std::string_view(copy, rel_path.size());
      }
      candidates_.push_back({path_text, rel_path, stamp});
      if (candidates_.size() % kDiscoveryCadence == 0) send(kPhaseDiscovering, 0, 0, 0);
    });
    return true;
  }

  // The stored fingerprint of a rel path (exact bytes), or null.
  const Fingerprint* stored(std::string_view rel_path) const {
    auto it = std::lower_bound(stored_.begin(), stored_.end(), rel_path,
                               [](const Stored& s, std::string_view key) { return s.rel_path < key; });
    return it != stored_.end() && it->rel_path == rel_path ? &it->print : nullptr;
  }

  void load_fingerprints() {
    std::lock_guard lock(writer_->mutex);
    try {
      auto stmt = writer_->connection->prepare_cached(
          "SELECT rel_path, file_size, modified_ns, index_version "
          "FROM note_index_state NOT INDEXED WHERE root_path = ?1 AND typeof(content_hash) = 'text'");  // one scan beats a lookup per row
      stmt->bind(1, root_key_);
      while (stmt->executeStep()) {
        auto& s = *stmt;
        if (s.getColumn(0).getType() != SQLITE_TEXT || s.getColumn(1).getType() != SQLITE_INTEGER ||
            s.getColumn(2).getType() != SQLITE_INTEGER || s.getColumn(3).getType() != SQLITE_INTEGER)
          continue;
        const auto& rel = s.getColumn(0);
        const std::string_view key =
            stored_text_.add({static_cast<const char*>(rel.getBlob()), static_cast<std::size_t>(rel.getBytes())});
        stored_.push_back({key, {s.getColumn(1).getInt64(), s.getColumn(2).getInt64(), s.getColumn(3).getInt64()}});
      }
      std::sort(stored_.begin(), stored_.end(), [](const Stored& a, const Stored& b) { return a.rel_path < b.rel_path; });
    } catch (const std::exception& e) {
      throw Error(db_text(e));
    }
  }

  void plan() {
    for (const auto& c : candidates_) {
      const Fingerprint* print = stored(c.rel_path);
      if (!print || print->size != c.stamp.size || print->modified_ns != c.stamp.modified_ns ||
          print->version != kScanIndexVersion)
        todo_.push_back(&c);
    }
    if (todo_.empty())
      send(kPhaseCompleted, 0, 0, 0, std::string(kUpToDateMessage));
    else
      send(kPhaseIndexing, total(), 0, 0);
  }

  // A library without any fingerprint in a database without notes takes the
  // first index's path; nullopt when that path does not apply.
  std::optional<FirstIndexOutcome> first_index_of_library() {
    if (todo_.empty() || !stored_.empty()) return std::nullopt;
    fs::path db_file;
    {
      std::lock_guard lock(writer_->mutex);
      db_file = database_file(*writer_->connection);
    }
    if (db_file.empty()) return std::nullopt;
    // Without fingerprints every candidate is to do, in walk order.
    return first_index(db_file, root_key_, candidates_, cancel_, [&](std::uint32_t processed, std::uint32_t indexed) {
      send(kPhaseIndexing, total(), processed, indexed);
    });
  }

  // Reads one changed file as the walk saw it; nullopt when unreadable.
  std::optional<ReadFile> read_changed(const Candidate& c) {
    auto note = read_changed_note(std::string(c.path_text), c.stamp);
    if (!note) return std::nullopt;
    ReadFile f{&c, std::move(note->text), {}, note->stamp};
    f.hash = hash::sha256_hex(f.text);
    return f;
  }

  // The content hash of a stored fingerprint (read only for changed files);
  // empty when it is missing or not text.
  std::string stored_hash(db::Connection& conn, std::string_view rel_path) {
    auto stmt = conn.prepare_cached("SELECT content_hash FROM note_index_state WHERE root_path = ?1 AND rel_path = ?2");
    stmt->bind(1, root_key_);
    stmt->bind(2, std::string(rel_path));
    std::string hash;
    if (stmt->executeStep() && stmt->getColumn(0).getType() == SQLITE_TEXT) hash = stmt->getColumn(0).getString();
    stmt->reset();
    return hash;
  }

  // Thrown by a write without its own savepoint when the file's row could
  // not be written: the batch is then written again file by file.
  struct NeedsIsolation {};

  // Writes one read file under the held writer lock. Isolated, the file has
  // its own savepoint and a failed row undoes only that file; otherwise a
  // failed row throws NeedsIsolation. (A savepoint makes the full-text
  // tables flush their pending terms, so one per file would write a new
  // index segment for every note.)
  // A written note whose links wait for the rest of its batch.
  struct Linked {
    std::string id;
    const ReadFile* file;
  };

  void write_one(db::Connection& conn, const ReadFile& f, bool isolated, std::vector<Linked>& linked) {
    const Candidate& c = *f.candidate;
    // A fingerprint of older rules leaves the row to be written again: the
    // same text may give other links under the current ones.
    const Fingerprint* print = stored(c.rel_path);
    const bool same_text =
        print && print->version == kScanIndexVersion && stored_hash(conn, c.rel_path) == f.hash;
    if (isolated) conn.execute_batch("SAVEPOINT scan_file");
    bool ok = true;
    std::optional<Linked> written;
    try {
      if (!same_text) {
        const std::string path_text(c.path_text);
        const std::string title = note_repository::note_title_from_path(path_text);
        const std::string new_id = uuid::new_v4();
        written = Linked{note_index::write_note_row(conn, {path_text, title, f.text, new_id}), &f};
      }
      record_fingerprint(conn, c.rel_path, f);
    } catch (const std::exception& e) {
      if (!isolated) throw NeedsIsolation{};
      scan_log()->warn("Indexing {} failed: {}", c.path_text, e.what());
      ok = false;
    }
    if (ok) {
      if (isolated) conn.execute_batch("RELEASE scan_file");
      if (written) {
        linked.push_back(std::move(*written));
        ++indexed_;
      }
    } else {
      conn.execute_batch("ROLLBACK TO scan_file; RELEASE scan_file");
    }
  }

  void record_fingerprint(db::Connection& conn, std::string_view rel_path, const ReadFile& f) {
    auto stmt = conn.prepare_cached(
        "INSERT INTO note_index_state (root_path, rel_path, file_size, modified_ns, "
        "content_hash, index_version, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "datetime('now')) ON CONFLICT(root_path, rel_path) DO UPDATE SET "
        "file_size = excluded.file_size, modified_ns = excluded.modified_ns, "
        "content_hash = excluded.content_hash, index_version = excluded.index_version, "
        "indexed_at = datetime('now')");
    stmt->bind(1, root_key_);
    stmt->bind(2, std::string(rel_path));
    stmt->bind(3, static_cast<std::int64_t>(f.stamp.size));
    stmt->bind(4, static_cast<std::int64_t>(f.stamp.modified_ns));
    stmt->bind(5, f.hash);
    stmt->bind(6, static_cast<std::int64_t>(kScanIndexVersion));
    db::translate_errors([&] { stmt->exec(); });
  }

  void forget_fingerprint(db::Connection& conn, std::string_view rel_path) {
    auto stmt = conn.prepare_cached("DELETE FROM note_index_state WHERE root_path = ?1 AND rel_path = ?2");
    stmt->bind(1, root_key_);
    stmt->bind(2, std::string(rel_path));
    db::translate_errors([&] { stmt->exec(); });
  }

  // One transaction over the batch; false when a file's row failed and the
  // transaction was rolled back for an isolated rerun.
  bool try_batch(db::Connection& conn, const std::vector<ReadFile>& batch, bool isolated,
                 std::vector<std::uint32_t>& indexed_after) {
    db::Transaction tx(conn);
    std::vector<Linked> linked;
    try {
      for (const auto& f : batch) {
        write_one(conn, f, isolated, linked);
        indexed_after.push_back(indexed_);
      }
    } catch (const NeedsIsolation&) {
      return false;
    }
    // Links after the batch's rows: a link to a note later in the batch
    // resolves. A note whose links fail loses its fingerprint, so the next
    // scan indexes it again (a failure to drop it fails the batch).
    for (const auto& l : linked) {
      try {
        note_index::write_note_links(conn, l.id, l.file->text);
      } catch (const note_index::IndexError& e) {
        scan_log()->warn("Indexing the links of {} failed: {}", l.file->candidate->path_text, e.what());
        forget_fingerprint(conn, l.file->candidate->rel_path);
      }
    }
    tx.commit();
    return true;
  }

  // Writes a batch under one lock and one transaction; false when the
  // transaction could not be committed (nothing of the batch counts then).
  void write_batch(std::vector<ReadFile>& batch, std::uint32_t& processed) {
    if (batch.empty()) return;
    std::vector<std::uint32_t> indexed_after;
    indexed_after.reserve(batch.size());
    {
      std::lock_guard lock(writer_->mutex);
      auto& conn = *writer_->connection;
      const std::uint32_t indexed_before = indexed_;
      try {
        if (!try_batch(conn, batch, false, indexed_after)) {
          indexed_ = indexed_before;
          indexed_after.clear();
          try_batch(conn, batch, true, indexed_after);
        }
      } catch (const std::exception& e) {
        scan_log()->warn("Index batch failed: {}", e.what());
        indexed_ = indexed_before;
        indexed_after.assign(batch.size(), indexed_before);
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ++processed;
      send(kPhaseIndexing, total(), processed, indexed_after[i]);
    }
    batch.clear();
  }

  bool index_files() {
    std::uint32_t processed = 0;
    std::vector<ReadFile> batch;
    std::size_t batch_bytes = 0;
    for (const Candidate* c : todo_) {
      if (cancel_.load()) {
        write_batch(batch, processed);
        return false;
      }
      auto f = read_changed(*c);
      if (!f) {
        // Unreadable: counted, no record, no fingerprint.
        write_batch(batch, processed);
        ++processed;
        continue;
      }
      batch_bytes += f->text.size();
      batch.push_back(std::move(*f));
      if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) {
        write_batch(batch, processed);
        batch_bytes = 0;
      }
    }
    write_batch(batch, processed);
    return true;
  }

  // The candidates' rel paths in byte order, for the prune passes.
  std::vector<std::string_view> walked_rel_paths() const {
    std::vector<std::string_view> rels;
    rels.reserve(candidates_.size());
    for (const auto& c : candidates_) rels.push_back(c.rel_path);
    std::sort(rels.begin(), rels.end());
    return rels;
  }

  void prune_fingerprints(const std::vector<std::string_view>& walked) {
    // Both lists are sorted: one pass finds the stored keys no candidate has.
    std::vector<std::string_view> stale;
    auto w = walked.begin();
    for (const Stored& s : stored_) {
      while (w != walked.end() && *w < s.rel_path) ++w;
      if (w == walked.end() || *w != s.rel_path) stale.push_back(s.rel_path);
    }
    if (stale.empty()) return;
    std::lock_guard lock(writer_->mutex);
    auto& conn = *writer_->connection;
    for (const auto& rel : stale) {
      const fs::path joined = root_ / fs::path(rel);
      struct stat st {};
      if (::stat(joined.c_str(), &st) == 0) continue;
      // The row and the fingerprint go together: a fingerprint left alone
      // would keep a file that comes back with the same stamps unindexed.
      try {
        db::Transaction tx(conn);
        db::translate_errors([&] {
          db::queries::remove_note_record(conn, path_text::path_to_text(joined));
          auto stmt = conn.prepare_cached(
              "DELETE FROM note_index_state WHERE root_path = ?1 AND lower(rel_path) = lower(?2)");
          stmt->bind(1, root_key_);
          stmt->bind(2, std::string(rel));
          stmt->exec();
        });
        tx.commit();
      } catch (const std::exception& e) {
        scan_log()->warn("Dropping the rows of {} failed; the next scan tries again: {}", path_text::path_to_text(joined),
                         e.what());
      }
    }
  }

  // The active notes, read row by row from the active-path index, whose
  // path, "\\" read as "/", starts with the root key and "/". Only the
  // paths of notes the walk did not find are kept.
  void prune_notes(const std::vector<std::string_view>& walked) {
    std::vector<std::string> missing;
    {
      std::lock_guard lock(writer_->mutex);
      const std::string prefix = root_key_ + "/";
      std::string rest;
      try {
        SQLite::Statement stmt(writer_->connection->sqlite(),
                               "SELECT file_path FROM notes INDEXED BY idx_notes_active_file_path "
                               "WHERE is_trashed = FALSE");
        while (stmt.executeStep()) {
          const auto& column = stmt.getColumn(0);
          const std::string_view path(static_cast<const char*>(column.getBlob()),
                                      static_cast<std::size_t>(column.getBytes()));
          if (path.size() < prefix.size()) continue;
          bool under = true;
          for (std::size_t i = 0; under && i < prefix.size(); ++i) under = (path[i] == '\\' ? '/' : path[i]) == prefix[i];
          if (!under) continue;
          // A note whose file the walk just found is not looked at again.
          std::string_view rel = path.substr(prefix.size());
          if (rel.find('\\') != std::string_view::npos) {
            rest.assign(rel);
            std::replace(rest.begin(), rest.end(), '\\', '/');
            rel = rest;
          }
          if (std::binary_search(walked.begin(), walked.end(), rel)) continue;
          std::string text(path);
          struct stat st {};
          if (::stat(text.c_str(), &st) != 0) missing.push_back(std::move(text));
        }
      } catch (const std::exception& e) {
        throw Error(db_text(e));
      }
    }
    if (missing.empty()) return;
    std::lock_guard lock(writer_->mutex);
    for (const auto& path : missing) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) continue;
      try {
        note_repository::remove_stale_index(*writer_->connection, path, root_);
      } catch (const std::exception& e) {
        scan_log()->warn("Dropping the rows of {} failed; the next scan tries again: {}", path, e.what());
      }
    }
  }

  const std::string& root_text_;
  const fs::path root_;
  const std::string root_key_;
  const db::SharedConnection& writer_;
  const std::string job_id_;
  const std::atomic<bool>& cancel_;
  const ProgressSink& sink_;

  StableText text_;         // every candidate's path texts
  StableText stored_text_;  // every stored rel path
  std::vector<Candidate> candidates_;
  std::vector<Stored> stored_;  // sorted by rel path
  std::vector<const Candidate*> todo_;
  std::uint32_t indexed_ = 0;
};

}  // namespace

void to_json(OrderedJson& j, const IndexProgress& p) {
  j = OrderedJson{{"jobId", p.jobId},
                  {"root", p.root},
                  {"phase", p.phase},
                  {"discoveredFiles", p.discoveredFiles},
                  {"totalFiles", p.totalFiles},
                  {"processedFiles", p.processedFiles},
                  {"indexedFiles", p.indexedFiles},
                  {"message", p.message ? OrderedJson(*p.message) : OrderedJson(nullptr)}};
}

Json progress_json(const IndexProgress& p) {
  OrderedJson j;
  to_json(j, p);
  return Json(j);
}

bool is_running_phase(std::string_view phase) {
  return phase == kPhaseDiscovering || phase == kPhaseIndexing || phase == kPhaseCancelling;
}

std::string index_root_key(std::string_view root_text) {
  std::string key = db::normalize_note_path(root_text);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

ScanOutcome scan_library_index(const std::string& root_text, const db::SharedConnection& writer,
                               std::string_view job_id, const std::atomic<bool>& cancel,
                               const ProgressSink& sink) {
  return Scan(root_text, writer, job_id, cancel, sink).run();
}

}  // namespace quillora::index
