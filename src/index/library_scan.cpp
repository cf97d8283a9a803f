#include "index/library_scan.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "db/queries.h"
#include "db/transaction.h"
#include "index/library_first_index.h"
#include "index/library_walk.h"
#include "library/knowledge_metadata.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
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

// A changed file read outside the lock, waiting to be written.
struct ReadFile {
  const Candidate* candidate = nullptr;
  std::string text;
  std::string hash;
  FileStamp stamp;
};

}  // namespace

std::optional<std::string> read_note_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const std::size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto out = platform::read_to_end(fd, hint);
  ::close(fd);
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

class Scan {
 public:
  Scan(const std::string& root_text, const db::SharedConnection& writer, std::string_view job_id,
       const std::atomic<bool>& cancel, const ProgressSink& sink)
      : root_text_(root_text), root_(root_text), root_key_(index_root_key(root_text)),
        writer_(writer), job_id_(job_id), cancel_(cancel), sink_(sink) {}

  ScanOutcome run() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) throw Error(std::string(kRootMissing));
    if (!discover()) return {0, 0, true};
    load_fingerprints();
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
    prune_fingerprints();
    prune_notes();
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

  bool discover() {
    const std::size_t root_len = root_.native().size();
    const bool root_slash = !root_.native().empty() && root_.native().back() == '/';
    std::vector<std::string> natives;  // beside candidates_, for the stamps
    LibraryWalk walk(root_, WalkFilter::trash_and_assets, kUnlimitedWalkDepth);
    while (auto item = walk.next()) {
      if (cancel_.load()) return false;
      auto* entry = std::get_if<WalkEntry>(&*item);
      if (!entry || entry->depth == 0 || entry->is_dir || entry->is_link) continue;
      const std::string& native = entry->path.native();
      const auto slash = native.find_last_of('/');
      const std::string_view name = std::string_view(native).substr(slash + 1);
      const auto dot = name.find_last_of('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
      if (native.size() <= root_len || native.compare(0, root_len, root_.native()) != 0) continue;
      std::string path_text = path_text::path_to_text(entry->path);
      if (in_trash(path_text)) continue;
      std::string rel = text::lossy_utf8(std::string_view(native).substr(root_len + (root_slash ? 0 : 1)));
      for (auto& c : rel)
        if (c == '\\') c = '/';
      candidates_.push_back({std::move(path_text), std::move(rel), {}});
      natives.push_back(native);
      if (candidates_.size() % kDiscoveryCadence == 0) send(kPhaseDiscovering, 0, 0, 0);
    }
    stamp_candidates(natives);
    return true;
  }

  // Any component ".trash", with "\\" read as "/".
  static bool in_trash(std::string_view path_text) {
    for (std::size_t at = path_text.find(".trash"); at != std::string_view::npos; at = path_text.find(".trash", at + 1)) {
      const std::size_t end = at + 6;
      if (at > 0 && (path_text[at - 1] == '/' || path_text[at - 1] == '\\') && end < path_text.size() &&
          (path_text[end] == '/' || path_text[end] == '\\'))
        return true;
    }
    return false;
  }

  // The stamp of every candidate, read by a few threads at once (nearly all
  // of it is the kernel's path lookups); a candidate whose file cannot be
  // read is dropped.
  void stamp_candidates(const std::vector<std::string>& natives) {
    const std::size_t count = candidates_.size();
    std::vector<char> ok(count, 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      constexpr std::size_t kRun = 256;
      for (std::size_t first = next.fetch_add(kRun); first < count; first = next.fetch_add(kRun))
        for (std::size_t i = first; i < std::min(count, first + kRun); ++i)
          if (auto stamp = file_stamp(natives[i].c_str())) {
            candidates_[i].stamp = *stamp;
            ok[i] = 1;
          }
    };
    {
      const unsigned threads = count < 2048 ? 1U : std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (ok[i]) {
        if (kept != i) candidates_[kept] = std::move(candidates_[i]);
        ++kept;
      }
    candidates_.resize(kept);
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
        stored_.emplace(s.getColumn(0).getString(),
                        Fingerprint{s.getColumn(1).getInt64(), s.getColumn(2).getInt64(), s.getColumn(3).getInt64()});
      }
    } catch (const std::exception& e) {
      throw Error(db_text(e));
    }
  }

  void plan() {
    for (const auto& c : candidates_) {
      auto it = stored_.find(c.rel_path);
      if (it == stored_.end() || it->second.size != c.stamp.size ||
          it->second.modified_ns != c.stamp.modified_ns || it->second.version != kScanIndexVersion)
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
    auto note = read_changed_note(c.path_text, c.stamp);
    if (!note) return std::nullopt;
    ReadFile f{&c, std::move(note->text), {}, note->stamp};
    f.hash = hash::sha256_hex(f.text);
    return f;
  }

  // The content hash of a stored fingerprint (read only for changed files);
  // empty when it is missing or not text.
  std::string stored_hash(db::Connection& conn, const std::string& rel_path) {
    auto stmt = conn.prepare_cached("SELECT content_hash FROM note_index_state WHERE root_path = ?1 AND rel_path = ?2");
    stmt->bind(1, root_key_);
    stmt->bind(2, rel_path);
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
    const bool same_text = stored_.contains(c.rel_path) && stored_hash(conn, c.rel_path) == f.hash;
    if (isolated) conn.execute_batch("SAVEPOINT scan_file");
    bool ok = true;
    if (!same_text) {
      const std::string title = note_repository::note_title_from_path(c.path_text);
      const std::string new_id = uuid::new_v4();
      try {
        db::queries::upsert_note(conn, new_id, title, f.text, c.path_text);
      } catch (const std::exception& e) {
        if (!isolated) throw NeedsIsolation{};
        ok = false;
      }
      if (ok) {
        std::string id = new_id;
        try {
          if (auto found = db::queries::note_id_by_path(conn, c.path_text)) id = *found;
        } catch (const std::exception&) {
        }
        try {
          (void)update_knowledge_metadata(conn, id, title, c.path_text, f.text);
        } catch (const std::exception&) {
        }
        linked.push_back({std::move(id), &f});
        ++indexed_;
      }
    }
    if (ok) {
      try {
        auto stmt = conn.prepare_cached(
            "INSERT INTO note_index_state (root_path, rel_path, file_size, modified_ns, "
            "content_hash, index_version, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "datetime('now')) ON CONFLICT(root_path, rel_path) DO UPDATE SET "
            "file_size = excluded.file_size, modified_ns = excluded.modified_ns, "
            "content_hash = excluded.content_hash, index_version = excluded.index_version, "
            "indexed_at = datetime('now')");
        stmt->bind(1, root_key_);
        stmt->bind(2, c.rel_path);
        stmt->bind(3, static_cast<std::int64_t>(f.stamp.size));
        stmt->bind(4, static_cast<std::int64_t>(f.stamp.modified_ns));
        stmt->bind(5, f.hash);
        stmt->bind(6, static_cast<std::int64_t>(kScanIndexVersion));
        stmt->exec();
      } catch (const std::exception&) {
      }
      if (isolated) conn.execute_batch("RELEASE scan_file");
    } else {
      conn.execute_batch("ROLLBACK TO scan_file; RELEASE scan_file");
    }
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
    // Links after the batch's rows: a link to a note later in the batch resolves.
    for (const auto& l : linked) {
      try {
        db::queries::update_backlinks(conn, l.id, db::extract_wiki_links(l.file->text));
      } catch (const std::exception&) {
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
        log::get("quillora_lib::index::library_scan")->warn("Index batch failed: {}", e.what());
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

  void prune_fingerprints() {
    std::unordered_set<std::string_view> found;
    found.reserve(candidates_.size());
    for (const auto& c : candidates_) found.insert(c.rel_path);
    std::vector<std::string> stale;
    for (const auto& [rel, fp] : stored_)
      if (!found.contains(rel)) stale.push_back(rel);
    if (stale.empty()) return;
    std::lock_guard lock(writer_->mutex);
    auto& conn = *writer_->connection;
    for (const auto& rel : stale) {
      const fs::path joined = root_ / rel;
      struct stat st {};
      if (::stat(joined.c_str(), &st) == 0) continue;
      try {
        db::queries::remove_note_record(conn, path_text::path_to_text(joined));
      } catch (const std::exception&) {
      }
      try {
        auto stmt = conn.prepare_cached(
            "DELETE FROM note_index_state WHERE root_path = ?1 AND lower(rel_path) = lower(?2)");
        stmt->bind(1, root_key_);
        stmt->bind(2, rel);
        stmt->exec();
      } catch (const std::exception&) {
      }
    }
  }

  void prune_notes() {
    std::vector<std::string> missing;
    {
      std::lock_guard lock(writer_->mutex);
      std::vector<std::string> paths;
      try {
        paths = db::queries::note_paths_in_folder(*writer_->connection, root_key_);
      } catch (const std::exception& e) {
        throw Error(db_text(e));
      }
      // A note whose file the walk just found is not looked at again.
      std::unordered_set<std::string_view> walked;
      walked.reserve(candidates_.size());
      for (const auto& c : candidates_) walked.insert(c.path_text);
      for (auto& path : paths) {
        if (walked.contains(path)) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) missing.push_back(std::move(path));
      }
    }
    if (missing.empty()) return;
    std::lock_guard lock(writer_->mutex);
    for (const auto& path : missing) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) continue;
      try {
        note_repository::remove_stale_index(*writer_->connection, path, root_);
      } catch (const std::exception&) {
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

  std::vector<Candidate> candidates_;
  std::unordered_map<std::string, Fingerprint> stored_;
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
  std::string key = note_repository::normalize_note_path(root_text);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

ScanOutcome scan_library_index(const std::string& root_text, const db::SharedConnection& writer,
                               std::string_view job_id, const std::atomic<bool>& cancel,
                               const ProgressSink& sink) {
  return Scan(root_text, writer, job_id, cancel, sink).run();
}

}  // namespace quillora::index
