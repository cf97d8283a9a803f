#include "handover/note_ops.h"

#include <dirent.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/durable_file.h"
#include "handover/app_data.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "db/queries.h"
#include "db/transaction.h"
#include "index/library_first_index.h"
#include "library/note_index.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "platform/dirs.h"

namespace quillora::handover {

namespace fs = std::filesystem;

namespace {

// One transaction: a single durable commit proves the database takes writes.
constexpr std::string_view kWriteProbe =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS cli_write_probe (id INTEGER PRIMARY KEY);"
    "INSERT INTO cli_write_probe DEFAULT VALUES;"
    "DELETE FROM cli_write_probe;"
    "COMMIT;";

constexpr std::string_view kWholeFileMapping = "PRAGMA mmap_size=68719476736;";

// A verb leaves a log of up to this many bytes behind at its close instead of
// copying it into the database: its commits are already durable in the log,
// and the next process reads a log this small back in well under a
// millisecond. A larger log is copied back and cut at the close.
constexpr std::uintmax_t kKeptLogBytes = std::uintmax_t{1} << 20;

// Closes a command-line connection: the log is checkpointed and truncated
// only once it has grown past kKeptLogBytes.
void close_cli_database(db::Connection* conn, const fs::path& db_path) {
  std::error_code ec;
  const std::uintmax_t log_bytes = fs::file_size(db_path.string() + "-wal", ec);
  if (!ec && log_bytes > kKeptLogBytes) {
    try {
      conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const std::exception& e) {
      // Another connection holds the log; its own close or a later verb copies it back.
      log::get("quillora_lib::handover::note_ops")->debug("The log was left for later: {}", e.what());
    }
  }
  delete conn;
}

// Changed files are indexed in transactions of this many files.
constexpr std::size_t kIndexBatch = 256;

std::string read_note_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw Error(error_text::io_errno(EIO));
  std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

void ensure_folder(const fs::path& folder) {
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) throw Error(error_text::io(ec));
}

// The note text of a file for note_index.
struct FileNote {
  explicit FileNote(const fs::path& path) : title(note_repository::note_title_from_path(path)), given(path_text(path)) {}
  note_index::NoteText of(const std::string& content) const { return {given, title, content}; }
  NoteRef ref(std::string id) const { return {std::move(id), title, given}; }
  std::string title;
  std::string given;
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Stored fingerprints of the current index version under one root, keyed by
// the relative path in ASCII lower case (the currency rule of the index), so
// one key may hold the rows of several files. The keys share a few chunks and
// an open-addressed table finds them: no allocation per row, and neither the
// rows nor the walked files need sorting.
class Fingerprints {
 public:
  // Address space for a large library's rows (see the walk's lists).
  Fingerprints() { entries_.reserve(std::size_t{1} << 17); }

  void add(std::string_view rel_path, std::int64_t size, std::int64_t modified_ns) {
    char* at = keys_.allocate(rel_path.size());
    std::copy(rel_path.begin(), rel_path.end(), at);
    entries_.push_back({std::string_view(at, rel_path.size()), size, modified_ns});
  }
  // Builds the table once every row is in.
  void seal() {
    std::size_t slots = 16;
    while (slots < 2 * entries_.size()) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, kEmpty);
    std::string lowered;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      lowered.assign(entries_[i].rel_path);
      for (char& c : lowered) c = lower_ascii(c);
      std::size_t at = hash(lowered) & mask_;
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = i;
    }
  }
  bool empty() const { return entries_.empty(); }
  // Whether a row under the key (already in ASCII lower case) has these
  // facts. Every row under the key counts as met by a walked file.
  bool current(std::string_view lowered, std::int64_t size, std::int64_t modified_ns) {
    if (entries_.empty()) return false;
    bool found = false;
    for (std::size_t at = hash(lowered) & mask_; slots_[at] != kEmpty; at = (at + 1) & mask_) {
      Entry& e = entries_[slots_[at]];
      if (!same_key(e.rel_path, lowered)) continue;
      e.met = true;
      found = found || (e.size == size && e.modified_ns == modified_ns);
    }
    return found;
  }
  std::size_t met_count() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.met; }));
  }
  // The stored relative paths no walked file met, as stored.
  std::vector<std::string_view> unmet() const {
    std::vector<std::string_view> paths;
    for (const Entry& e : entries_)
      if (!e.met) paths.push_back(e.rel_path);
    return paths;
  }

 private:
  struct Entry {
    std::string_view rel_path;  // as stored; keyed in ASCII lower case
    std::int64_t size, modified_ns;
    bool met = false;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static bool same_key(std::string_view stored, std::string_view lowered) {
    if (stored.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (lower_ascii(stored[i]) != lowered[i]) return false;
    return true;
  }

  StableText keys_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

Fingerprints stored_fingerprints(db::Connection& conn, const std::string& root_key) {
  Fingerprints prints;
  auto stmt = conn.prepare_cached(
      // Nearly every row belongs to the one library: a plain scan reads the
      // table once, where the root index would look up each row apart.
      "SELECT rel_path, file_size, modified_ns FROM note_index_state NOT INDEXED "
      "WHERE root_path = ?1 AND index_version = ?2");
  stmt->bind(1, root_key);
  stmt->bind(2, db::queries::kIndexVersion);
  while (stmt->executeStep()) {
    const auto& rel = stmt->getColumn(0);
    prints.add(std::string_view(static_cast<const char*>(rel.getBlob()), static_cast<std::size_t>(rel.getBytes())),
               stmt->getColumn(1).getInt64(), stmt->getColumn(2).getInt64());
  }
  prints.seal();
  return prints;
}

// While it lives, the connection reads the file through the page cache
// rather than its mapping; the mapping's size before comes back after.
class UnmappedReads {
 public:
  explicit UnmappedReads(db::Connection& conn) : conn_(conn) {
    before_ = conn_.sqlite().execAndGet("PRAGMA mmap_size").getInt64();
    if (before_ != 0) conn_.execute_batch("PRAGMA mmap_size=0;");
  }
  ~UnmappedReads() {
    if (before_ == 0) return;
    try {
      conn_.execute_batch("PRAGMA mmap_size=" + std::to_string(before_) + ";");
    } catch (const std::exception& e) {
      // The verb's reads go through the page cache: slower, never wrong.
      log::get("quillora_lib::handover::note_ops")->warn("Mapping the database again failed: {}", e.what());
    }
  }
  UnmappedReads(const UnmappedReads&) = delete;
  UnmappedReads& operator=(const UnmappedReads&) = delete;

 private:
  db::Connection& conn_;
  std::int64_t before_ = 0;
};

// The rows whose stored path starts with the root key and "/", by path
// relative to the root, from the path index alone: read while the folder is
// walked.
struct RowsUnderRoot {
  std::string prefix;
  StableText text;
  std::unordered_map<std::string_view, std::int64_t> rowid_of;
};

RowsUnderRoot rows_under_root(db::Connection& conn, const std::string& root_key) {
  RowsUnderRoot rows{root_key + "/", {}, {}};
  std::string past = rows.prefix;
  past.back() = '/' + 1;  // the first text after every path under the prefix
  // The index pages lie scattered through the file: read through a mapping,
  // each would bring the pages around it into the process as well.
  const UnmappedReads unmapped(conn);
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT rowid, file_path FROM notes INDEXED BY idx_notes_file_path WHERE file_path >= ?1 AND file_path < ?2");
    stmt->bind(1, rows.prefix);
    stmt->bind(2, past);
    while (stmt->executeStep()) {
      const auto& column = stmt->getColumn(1);
      const std::string_view path(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
      rows.rowid_of.emplace(rows.text.add(path.substr(rows.prefix.size())), stmt->getColumn(0).getInt64());
    }
  });
  return rows;
}

// Of those rows, the active notes whose file the walk did not meet and that
// is gone from the disk: (id, path relative to the root).
std::vector<std::pair<std::string, std::string>> gone_notes(db::Connection& conn, RowsUnderRoot& rows,
                                                            const WalkedFiles& walked) {
  for (const WalkedFile file : walked) {
    if (rows.rowid_of.empty()) break;
    if (text::is_valid_utf8(file.rel_path)) {
      rows.rowid_of.erase(file.rel_path);
    } else {
      rows.rowid_of.erase(text::lossy_utf8(file.rel_path));  // as its row holds it
    }
  }
  std::vector<std::pair<std::string, std::string>> gone;
  if (rows.rowid_of.empty()) return gone;
  db::translate_errors([&] {
    auto active = conn.prepare_cached("SELECT id FROM notes WHERE rowid = ?1 AND is_trashed = FALSE");
    for (const auto& [rel, rowid] : rows.rowid_of) {
      active->bind(1, rowid);
      const bool is_active = active->executeStep();
      std::string id = is_active ? active->getColumn(0).getString() : std::string();
      active->reset();
      const std::string path = rows.prefix + std::string(rel);
      struct stat st{};
      if (is_active && ::stat(path.c_str(), &st) != 0) gone.emplace_back(std::move(id), std::string(rel));
    }
  });
  return gone;
}

// Marks the fingerprints the walked files meet (each file's path as the
// fingerprints key it); gives the files none of them holds current.
std::vector<WalkedFile> meet_fingerprints(Fingerprints& prints, const WalkedFiles& files, bool stamps) {
  std::vector<WalkedFile> changed;
  std::string key;
  for (const WalkedFile file : files) {
    // normalize_note_path, then ASCII lower case, in one reused buffer.
    key.assign(file.rel_path);
    std::replace(key.begin(), key.end(), '\\', '/');
    if (key.starts_with("//?/")) key = note_repository::normalize_note_path(key);
    for (char& c : key) c = lower_ascii(c);
    if (!prints.current(key, stamps ? file.size : -1, stamps ? file.modified_ns : -1) && stamps) changed.push_back(file);
  }
  return changed;
}

struct GoneRows {
  std::vector<std::pair<std::string, std::string>> notes;  // (id, path relative to the root)
  std::vector<std::string_view> prints;                   // relative paths, as stored
  std::int64_t active = 0;                                 // active notes before the drop
};

// The rows of files that are gone from under the root, once the walked files
// have met the fingerprints. A fingerprint no file met names a gone file and
// its row. Rows without a fingerprint of their own are looked for only when
// the active notes outnumber the fingerprints met (then every row under the
// root is checked).
GoneRows find_gone_rows(db::Connection& conn, const fs::path& root, const std::string& root_key,
                        const Fingerprints& prints, const WalkedFiles& walked) {
  GoneRows gone;
  const std::string prefix = root_key + "/";
  db::translate_errors([&] {
    auto row_of = conn.prepare_cached("SELECT id FROM notes WHERE file_path = ?1 AND is_trashed = FALSE");
    for (std::string_view rel : prints.unmet()) {
      struct stat st{};
      if (::lstat((root / fs::path(rel)).c_str(), &st) == 0) continue;
      gone.prints.push_back(rel);
      row_of->bind(1, prefix + std::string(rel));
      if (row_of->executeStep()) gone.notes.emplace_back(row_of->getColumn(0).getString(), std::string(rel));
      row_of->reset();
    }
    const UnmappedReads unmapped(conn);  // the count's pages lie scattered through the file
    auto count = conn.prepare_cached("SELECT COUNT(*) FROM notes WHERE is_trashed = FALSE");
    count->executeStep();
    gone.active = count->getColumn(0).getInt64();
    count->reset();
  });
  if (gone.active - static_cast<std::int64_t>(gone.notes.size()) <= static_cast<std::int64_t>(prints.met_count()))
    return gone;
  RowsUnderRoot rows = rows_under_root(conn, root_key);
  std::unordered_set<std::string> known;
  for (const auto& note : gone.notes) known.insert(note.first);
  for (auto& note : gone_notes(conn, rows, walked))
    if (known.insert(note.first).second) gone.notes.push_back(std::move(note));
  return gone;
}

// Drops the rows of the gone notes and the fingerprints of files that are
// gone, in one transaction; false when there was nothing to drop.
bool drop_gone_rows(db::Connection& conn, const std::string& root_key,
                    const std::vector<std::pair<std::string, std::string>>& notes,
                    const std::vector<std::string_view>& prints) {
  if (notes.empty() && prints.empty()) return false;
  db::Transaction tx(conn);
  db::translate_errors([&] {
    // Exact: a file whose name differs only in case keeps its fingerprint.
    auto forget = conn.prepare_cached("DELETE FROM note_index_state WHERE root_path = ?1 AND rel_path = ?2");
    const auto forget_print = [&](std::string_view rel) {
      forget->bind(1, root_key);
      forget->bind(2, std::string(rel));
      forget->exec();
      forget->reset();
    };
    for (const auto& [id, rel] : notes) {
      db::queries::delete_note_rows(conn, id);
      forget_print(rel);
    }
    for (std::string_view rel : prints) forget_print(rel);
  });
  tx.commit();
  return true;
}

// Calls step(i) for every i below count, kIndexBatch of them to a transaction.
void in_batches(db::Connection& conn, std::size_t count, const std::function<void(std::size_t)>& step) {
  for (std::size_t start = 0; start < count; start += kIndexBatch) {
    db::Transaction tx(conn);
    db::translate_errors([&] {
      for (std::size_t i = start; i < std::min(count, start + kIndexBatch); ++i) step(i);
    });
    tx.commit();
  }
}

// A folder without fingerprints in a database without notes is indexed in
// one transaction; false when that path did not apply.
bool first_index_of_folder(db::Connection& conn, const fs::path& root, const std::string& root_key,
                           const WalkedFiles& walked) {
  StableText texts;  // what the files' views point into
  std::vector<index::FirstIndexFile> files;
  files.reserve(walked.size());
  for (const WalkedFile file : walked) {
    const fs::path path = file.path_in(root);
    auto key = db::queries::index_state_key(root, path);
    if (!key) continue;
    files.push_back({texts.add(path_text(path)), texts.add(key->second), {file.size, file.modified_ns}});
  }
  const std::atomic<bool> never{false};
  return index::first_index(index::database_file(conn), root_key, files, never, {}).has_value();
}

struct ScopedConnection {
  bool active = false;
  fs::path db_path;
  std::shared_ptr<db::Connection> conn;
};

thread_local ScopedConnection scoped;

std::int64_t modified_ns_of(const struct stat& st) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  if (sec > (kMax - nsec) / 1'000'000'000) return kMax;
  return sec * 1'000'000'000 + nsec;
}

// An open folder, closed when the last job over it is done.
struct OpenFolder {
  OpenFolder(int fd_, std::string rel_, int level_) : fd(fd_), rel(std::move(rel_)), level(level_) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { ::close(fd); }

  int fd;
  std::string rel;
  int level;  // depth of its entries below the walk's start, counted from 1
};

// The names a folder gave, in one buffer, with the type the folder gives for
// each: one allocation per folder, none per entry.
struct Names {
  struct Ref {
    std::uint32_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::string bytes;  // each name followed by a NUL
  std::vector<Ref> refs;
  const char* c_str(std::size_t i) const { return bytes.data() + refs[i].at; }
  std::string_view name(std::size_t i) const { return {bytes.data() + refs[i].at, refs[i].size}; }
};

// A job of the walk: read a folder's names (no entries yet), or look at a
// run of names already read.
struct WalkJob {
  std::shared_ptr<OpenFolder> folder;
  std::shared_ptr<const Names> names;
  std::size_t first = 0, last = 0;
};

void sort_by_path(std::vector<WalkedFile>& files) {
  std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.rel_path < b.rel_path; });
}

// Folders, and runs of entries of large folders, are handled by a few
// threads at once: nearly all of a walk is the kernel's path lookups of
// fstatat, which run side by side. Without stamps (a count, or names only),
// a file the folder types as regular is never looked at again.
enum class WalkFacts { count, names, stamps };

class FolderWalk {
 public:
  FolderWalk(std::shared_ptr<OpenFolder> start, WalkFacts facts, bool in_path_order = true)
      : facts_(facts), in_path_order_(in_path_order) {
    queue_.push_back(WalkJob{std::move(start), {}, 0, 0});
  }

  // The calling thread walks alone until the folder proves large; then the
  // other threads join in. A small library is walked sooner by one thread
  // than by several that must be started and scheduled.
  WalkedFiles run() {
    threads_ = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxWalkThreads);
    found_.reserve(threads_);  // never moves while the helpers fill their lists
    found_.emplace_back();
    work(found_[0], true);
    helpers_.clear();  // joins them
    WalkedFiles all;
    std::size_t count = 0;
    for (const Found& f : found_) count += f.files.size();
    all.files.reserve(count);
    for (Found& f : found_) {
      all.files.insert(all.files.end(), f.files.begin(), f.files.end());
      all.text.push_back(std::move(f.text));
      f.files = std::vector<WalkedFile>();
    }
    if (in_path_order_) sort_by_path(all.files);
    return all;
  }

  std::uint64_t count() {
    run();
    return counted_.load();
  }

 private:
  static constexpr unsigned kMaxWalkThreads = 8;
  static constexpr std::size_t kEntriesPerJob = 128;
  // Folders read plus entries looked at before a second thread starts (a
  // library of 1,000 notes in 450 folders is about 2,000 steps); each time
  // the count doubles, so does the number of threads.
  static constexpr std::size_t kAloneSteps = 512;

  // What one thread met. The room reserved up front is address space only:
  // pages nobody writes cost nothing, and the list never moves while it grows
  // to a large library's share.
  struct Found {
    Found() { files.reserve(kReservedFiles); }
    StableText text;
    std::vector<WalkedFile> files;
  };
  static constexpr std::size_t kReservedFiles = 1 << 16;

  void work(Found& out, bool lead = false) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) return;
      WalkJob job = std::move(queue_.back());
      queue_.pop_back();
      ++busy_;
      lock.unlock();
      std::size_t steps = 0;
      if (job.names) {
        visit_entries(*job.folder, *job.names, job.first, job.last, out);
        steps = job.last - job.first;
      } else {
        steps = 1 + read_names(std::move(job.folder), out);
      }
      job = {};
      steps = steps_.fetch_add(steps, std::memory_order_relaxed) + steps;
      if (lead && started_ < threads_ && steps >= next_start_) add_helpers();
      lock.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) ready_.notify_all();
    }
  }

  // On the lead thread, outside the lock: doubles the threads at work.
  void add_helpers() {
    helpers_.reserve(threads_ - 1);
    const unsigned until = std::min(threads_, 2 * started_);
    for (; started_ < until; ++started_) {
      Found& out = found_.emplace_back();
      helpers_.emplace_back([this, &out] { work(out); });
    }
    next_start_ *= 2;
  }

  void push(WalkJob job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  static bool is_markdown_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

  // Reads the names of a folder straight from the descriptor (the entries'
  // types spare a stat of every subfolder); runs of them beyond the first go
  // to other threads. Gives the number of entries it looked at itself
  // (those a count settles from their names included).
  std::size_t read_names(std::shared_ptr<OpenFolder> folder, Found& out) {
    auto names = std::make_shared<Names>();
    std::uint64_t regular = 0;
    alignas(8) std::array<char, 32768> buffer;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, folder->fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        // glibc's dirent64 has the layout of the records getdents64 writes.
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const unsigned char type = entry->d_type;
        if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) continue;
        if (type == DT_REG && !is_markdown_name(name)) continue;
        if (type == DT_DIR && is_internal_folder(name)) continue;
        if (type == DT_REG && facts_ == WalkFacts::count) {
          ++regular;
          continue;
        }
        names->refs.push_back({static_cast<std::uint32_t>(names->bytes.size()), static_cast<std::uint32_t>(name.size()), type});
        names->bytes.append(name);
        names->bytes.push_back('\0');
      }
    }
    if (regular != 0) counted_ += regular;
    const std::size_t total = names->refs.size();
    for (std::size_t first = kEntriesPerJob; first < total; first += kEntriesPerJob) {
      push(WalkJob{folder, names, first, std::min(total, first + kEntriesPerJob)});
    }
    visit_entries(*folder, *names, 0, std::min(total, kEntriesPerJob), out);
    return regular + std::min(total, kEntriesPerJob);
  }

  void visit_entries(const OpenFolder& folder, const Names& names, std::size_t first, std::size_t last,
                     Found& out) {
    for (std::size_t i = first; i < last; ++i) {
      const std::string_view name = names.name(i);
      struct stat st{};
      bool is_dir = names.refs[i].type == DT_DIR;
      if (names.refs[i].type == DT_REG && facts_ == WalkFacts::names) {
        st.st_mode = S_IFREG;  // named by its folder; no stamp wanted
      } else if (!is_dir) {
        if (::fstatat(folder.fd, names.c_str(i), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
        if (is_dir && is_internal_folder(name)) continue;
      }
      if (is_dir) {
        if (folder.level >= kMaxWalkDepth) continue;
        std::string rel = folder.rel;
        if (!rel.empty()) rel += '/';
        rel += name;
        // O_NOFOLLOW: a link that took the folder's place in between is not entered.
        const int child = ::openat(folder.fd, names.c_str(i), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        push(WalkJob{std::make_shared<OpenFolder>(child, std::move(rel), folder.level + 1), {}, 0, 0});
      } else if (S_ISREG(st.st_mode) && is_markdown_name(name)) {
        if (facts_ == WalkFacts::count) {
          ++counted_;
          continue;
        }
        const std::size_t length = folder.rel.size() + (folder.rel.empty() ? 0 : 1) + name.size();
        char* at = out.text.allocate(length);
        char* end = std::copy(folder.rel.begin(), folder.rel.end(), at);
        if (!folder.rel.empty()) *end++ = '/';
        std::copy(name.begin(), name.end(), end);
        out.files.push_back(
            {std::string_view(at, length), static_cast<std::int64_t>(st.st_size), modified_ns_of(st)});
      }
    }
  }

  const WalkFacts facts_;
  const bool in_path_order_;
  std::atomic<std::uint64_t> counted_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<WalkJob> queue_;
  int busy_ = 0;
  unsigned threads_ = 1;
  unsigned started_ = 1;            // threads at work, the lead's included
  std::size_t next_start_ = kAloneSteps;
  std::atomic<std::size_t> steps_{0};
  std::vector<Found> found_;        // the lead's list first
  std::vector<std::jthread> helpers_;
};

}  // namespace

CliDatabaseScope::CliDatabaseScope() { scoped = ScopedConnection{true, {}, nullptr}; }

CliDatabaseScope::~CliDatabaseScope() { scoped = ScopedConnection{}; }

std::shared_ptr<db::Connection> open_cli_database() {
  const fs::path data = app_data_dir();
  platform::dirs::ensure_private_dir(data);
  const fs::path db_path = data / kDatabaseFile;
  if (scoped.active && scoped.conn && scoped.db_path == db_path) return scoped.conn;
  std::shared_ptr<db::Connection> conn(db::open(db_path).release(),
                                       [db_path](db::Connection* c) { close_cli_database(c, db_path); });
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  try {
    // The probe's rows are gone once it commits: nothing of it needs to
    // reach the disk before the verb's own commits, which flush it too.
    db::UnflushedCommits unflushed(*conn);
    conn->execute_batch(std::string(kWriteProbe));
  } catch (const std::exception&) {
    conn.reset();
    throw Error(std::string(kNotWritable) + path_text(db_path));
  }
  // A verb's reads (the stored fingerprints above all, which lie past the
  // notes) go through the mapping, not a copy into an allocated page each:
  // the whole file is mapped, as far as the engine allows.
  conn->execute_batch(std::string(kWholeFileMapping));
  if (scoped.active) scoped = ScopedConnection{true, db_path, conn};
  return conn;
}

std::string sanitize_file_stem(std::string_view title) {
  std::string stem(title);
  for (char& c : stem) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return stem;
}

std::string new_note_text(std::string_view title, std::string_view content,
                          const std::vector<std::string>& tags) {
  std::string out = "# " + std::string(title) + "\n\n";
  if (!tags.empty()) {
    out += "tags: [";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += tags[i];
    }
    out += "]\n\n";
  }
  std::string body = text::trim_white_space(content);
  if (!body.empty()) out += body + "\n";
  return out;
}

std::string appended_text(std::string_view existing, std::string_view text) {
  std::string out(existing);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += text::trim_white_space(text);
  out += '\n';
  return out;
}

fs::path create_cli_note(const fs::path& notes_dir, std::string_view title, std::string_view content,
                         const std::vector<std::string>& tags) {
  std::string stem = text::trim_white_space(sanitize_file_stem(title));
  if (stem.empty()) {
    stem = portable_names::kUntitled;
  } else {
    stem = portable_names::portable_file_name(stem, "md");
    while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  }
  std::error_code ec;
  fs::path chosen = notes_dir / (stem + ".md");
  bool taken = fs::exists(fs::symlink_status(chosen, ec));
  for (unsigned n = 2; taken && n <= kMaxNameNumber; ++n) {
    chosen = notes_dir / portable_names::portable_file_name(stem, "md", n);
    taken = fs::exists(fs::symlink_status(chosen, ec));
  }
  if (taken) throw Error("no free file name for note: " + stem);

  ensure_folder(chosen.parent_path());
  const std::string note_text = new_note_text(title, content, tags);
  auto conn = open_cli_database();
  note_repository::save_note(*conn, chosen, note_text);
  return chosen;
}

namespace {

// The note's text with the appended lines; its folder is made.
std::string text_to_append(const fs::path& path, std::string_view text) {
  std::string existing;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      existing = read_note_text(path);
    } catch (const std::exception& e) {
      throw Error("cannot read " + path_text(path) + ": " + e.what());
    }
  }
  if (!path.has_parent_path()) throw Error("file path has no parent");
  ensure_folder(path.parent_path());
  return appended_text(existing, text);
}

}  // namespace

NoteRef append_and_index_note(const fs::path& path, std::string_view text, const fs::path& root) {
  const std::string content = text_to_append(path, text);
  auto conn = open_cli_database();

  // The file is written, flushed and renamed into place on a thread of its
  // own; `placed` is set once it is there (or the write has failed).
  std::mutex mutex;
  std::condition_variable changed;
  bool placed = false;
  std::exception_ptr write_failure;
  const auto mark_placed = [&] {
    {
      std::lock_guard lock(mutex);
      placed = true;
    }
    changed.notify_all();
  };
  std::jthread writer([&] {
    try {
      note_repository::write_file_committed(path, content, mark_placed);
    } catch (...) {
      write_failure = std::current_exception();
      mark_placed();
    }
  });
  const auto wait_placed = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return placed; });
  };

  // The row and its links need only the text. The fingerprint is read from
  // the file in place, and the commit follows it: a crash before the folder's
  // flush is done leaves a row the next folder pass finds stale. A failed
  // write indexes nothing; a failed index leaves the file written and no
  // fingerprint, so the next folder pass indexes it.
  const FileNote note(path);
  try {
    std::string id = note_index::index_note(*conn, note.of(content), note_index::IndexedFile{root, path}, [&] {
      wait_placed();
      if (write_failure) std::rethrow_exception(write_failure);
    });
    writer.join();
    return note.ref(std::move(id));
  } catch (...) {
    if (writer.joinable()) writer.join();
    if (write_failure) std::rethrow_exception(write_failure);
    throw;
  }
}

NoteRef index_cli_note(const fs::path& path, const std::optional<fs::path>& root) {
  const std::string content = read_note_text(path);
  auto conn = open_cli_database();
  // One commit for the row, its links and its fingerprint.
  const FileNote note(path);
  std::optional<note_index::IndexedFile> file;
  if (root) file = note_index::IndexedFile{*root, path};
  return note.ref(note_index::index_note(*conn, note.of(content), file));
}

bool is_internal_folder(std::string_view name) { return own_names::is(name, own_names::kInternalFolders); }

WalkedFiles list_markdown_files(const fs::path& folder, bool in_path_order) {
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return {};
  return FolderWalk(std::make_shared<OpenFolder>(top, "", 1), WalkFacts::stamps, in_path_order).run();
}

std::uint64_t count_markdown_files(const fs::path& folder) {
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  return FolderWalk(std::make_shared<OpenFolder>(top, "", 1), WalkFacts::count).count();
}

FolderCounts count_folder_notes(db::Connection& conn, const fs::path& folder) {
  const fs::path root = absolute_notes_dir(folder);
  // The folder's names are read while the fingerprints are.
  WalkedFiles names;
  std::exception_ptr walk_failure;
  std::jthread walker([&] {
    try {
      if (const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); top >= 0)
        names = FolderWalk(std::make_shared<OpenFolder>(top, "", 1), WalkFacts::names, false).run();
    } catch (...) {
      walk_failure = std::current_exception();
    }
  });
  const auto key = db::queries::index_state_key(root, root / "x.md");
  std::optional<Fingerprints> prints;
  if (key) {
    // Read once, page by page, and not kept in the process as mapped pages.
    const UnmappedReads unmapped(conn);
    prints.emplace(db::translate_errors([&] { return stored_fingerprints(conn, key->first); }));
  }
  walker.join();
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (!key) {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COUNT(*) FROM notes WHERE is_trashed = FALSE");
    const std::int64_t active = db::translate_errors([&] { stmt.executeStep(); return stmt.getColumn(0).getInt64(); });
    return FolderCounts{names.size(), active};
  }
  meet_fingerprints(*prints, names, false);
  const GoneRows gone = find_gone_rows(conn, root, key->first, *prints, names);
  return FolderCounts{names.size(), gone.active - static_cast<std::int64_t>(gone.notes.size())};
}

void walk_markdown_files(const fs::path& folder, const std::function<void(const MarkdownFile&)>& visit) {
  for (const WalkedFile file : list_markdown_files(folder)) {
    const fs::path path = file.path_in(folder);
    visit(MarkdownFile{path, file.rel_path, file.size, file.modified_ns});
  }
}

bool index_notes_folder(const fs::path& folder, const FolderPassRead& meanwhile) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path root = absolute_notes_dir(folder);
  // The folder is walked while the database opens and its stored fingerprints
  // are read. Only the files to index are put in path order.
  WalkedFiles files;
  std::exception_ptr walk_failure;
  std::jthread walker([&] {
    try {
      files = list_markdown_files(root, false);
    } catch (...) {
      walk_failure = std::current_exception();
    }
  });
  try {
    auto conn = open_cli_database();
    auto root_key = db::queries::index_state_key(root, root / "x.md");
    if (!root_key) return false;
    auto prints = db::translate_errors([&] { return stored_fingerprints(*conn, root_key->first); });
    // The verb's read runs on the database as the walk found it; any failure
    // of it is the verb's to meet when it reads again.
    bool read_done = false;
    if (meanwhile) {
      try {
        meanwhile(*conn);
        read_done = true;
      } catch (const std::exception& e) {
        log::get("quillora_lib::handover::note_ops")->debug("The read beside the walk failed; it runs again: {}", e.what());
      }
    }
    walker.join();
    if (walk_failure) std::rethrow_exception(walk_failure);

    if (prints.empty()) {
      sort_by_path(files.files);
      if (first_index_of_folder(*conn, root, root_key->first, files)) return false;
    }

    std::vector<WalkedFile> changed = meet_fingerprints(prints, files, true);
    // Rows of files deleted or moved outside the program go before the
    // changed files are indexed: no link resolves to them, no verb finds them.
    const bool dropped = db::translate_errors([&] {
      const GoneRows gone = find_gone_rows(*conn, root, root_key->first, prints, files);
      return drop_gone_rows(*conn, root_key->first, gone.notes, gone.prints);
    });
    if (dropped) read_done = false;
    if (changed.empty()) return read_done;
    // The pass touches pages all over the file; mapped, each would stay in
    // the process (1,000 notes at 88,000 took it past 400 MiB).
    db::set_file_mapping(*conn, false);
    sort_by_path(changed);
    std::vector<fs::path> stale;
    stale.reserve(changed.size());
    for (const WalkedFile file : changed) stale.push_back(file.path_in(root));

    // Rows first, links after: a link to a note met later in the same pass
    // resolves as well as one to a note indexed before. A file's fingerprint
    // is recorded with its links, and only when the file still has the
    // stamps the walk saw: a pass that stops before it, or a file changed
    // meanwhile, leaves the file to be indexed again.
    struct Linked {
      std::string id;
      std::vector<std::string> links;
      std::string hash;  // of the text read
      const fs::path* path;
      WalkedFile file;
    };
    std::vector<Linked> linked;
    in_batches(*conn, stale.size(), [&](std::size_t i) {
      try {
        const std::string content = read_note_text(stale[i]);
        std::string id = note_index::write_note_row(*conn, FileNote(stale[i]).of(content));
        linked.push_back({std::move(id), db::extract_wiki_links(content), hash::sha256_hex(content), &stale[i], changed[i]});
      } catch (const db::DbError& e) {
        if (db::is_busy(e)) throw;
        log::get("quillora_lib::handover::note_ops")->warn("Indexing {} failed: {}", path_text(stale[i]), e.what());
      } catch (const std::exception& e) {
        // A file that cannot be read is passed over, as a file not there.
        log::get("quillora_lib::handover::note_ops")->info("Reading {} failed: {}", path_text(stale[i]), e.what());
      }
    });
    in_batches(*conn, linked.size(), [&](std::size_t i) {
      const Linked& l = linked[i];
      note_index::write_note_links(*conn, l.id, l.links);
      struct stat st{};
      if (::lstat(l.path->c_str(), &st) == 0 && st.st_size == l.file.size && modified_ns_of(st) == l.file.modified_ns)
        note_index::record_note_fingerprint_hash(*conn, {root, *l.path}, l.hash);
    });
    return false;
  } catch (const db::DbError& e) {
    // A database held by another program past the busy time-out is reported:
    // the lookup after an unfinished pass would answer "not found".
    if (db::is_busy(e)) throw;
    log::get("quillora_lib::handover::note_ops")->warn("The notes folder pass stopped: {}", e.what());
  } catch (const std::exception& e) {
    // The pass reports nothing else; the verb that follows meets any lasting failure.
    log::get("quillora_lib::handover::note_ops")->warn("The notes folder pass stopped: {}", e.what());
  }
  return false;
}

fs::path absolute_notes_dir(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return fs::absolute(folder, ec).lexically_normal();
  return resolved;
}

bool is_inside_folder(const fs::path& folder, const fs::path& path) {
  const fs::path base = absolute_notes_dir(folder);
  const fs::path target = absolute_notes_dir(path);
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace quillora::handover
