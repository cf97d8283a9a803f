#include "index/library_first_index.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/stable_text.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "core/note_text.h"
#include "db/transaction.h"
#include "library/knowledge_metadata.h"
#include "library/note_index.h"
#include "index/library_scan.h"
#include "library/portable_names.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

// CJK rows per INSERT statement.
constexpr std::size_t kCjkRowsPerStatement = 128;
// Note rows per INSERT statement, and their text at most. Every statement
// that writes a note opens a statement savepoint, and the full-text tables
// write out their pending terms at each one: one statement per note would
// leave a segment per note and per table.
constexpr std::size_t kNotesPerStatement = 64;
constexpr std::size_t kNoteBytesPerStatement = 4 << 20;
// Bytes of file text held ahead of the writer (a larger file is still taken alone).
constexpr std::int64_t kWindowBytes = 16 << 20;


// One file as the workers leave it for the writer.
struct Prepared {
  bool readable = false;
  std::string id, title, content, canonical, metadata, hash;
  std::int64_t words = 0;
  FileStamp stamp;
  std::vector<char32_t> cjk;  // distinct, ascending
  std::vector<std::string> links;
};

Prepared prepare(const FirstIndexFile& f, std::string_view id) {
  Prepared p;
  auto note = read_changed_note(std::string(f.path_text), f.stamp);
  if (!note) return p;
  p.readable = true;
  p.stamp = note->stamp;
  p.hash = hash::sha256_hex(note->text);
  p.title = note_repository::note_title_from_path(f.path_text);
  p.canonical = db::normalize_note_path(f.path_text);
  p.id = id;
  p.words = static_cast<std::int64_t>(note_text::word_count(note->text));
  for (const std::string_view part : {std::string_view(p.title), std::string_view(note->text)})
    for (char32_t c : text::to_u32(part))
      if (note_text::is_cjk_ideograph(c)) p.cjk.push_back(c);
  std::sort(p.cjk.begin(), p.cjk.end());
  p.cjk.erase(std::unique(p.cjk.begin(), p.cjk.end()), p.cjk.end());
  p.links = note_text::extract_wiki_links(note->text);
  p.metadata = library::knowledge_metadata_text("{}", library::knowledge_facts(p.title, f.path_text, note->text));
  p.content = std::move(note->text);
  return p;
}

// Random ids for `count` files, in ascending order: file i gets the i-th, so
// rows go into every index keyed by note id at its end.
class AscendingIds {
 public:
  explicit AscendingIds(std::size_t count) {
    std::vector<std::string> ids(count);
    for (auto& id : ids) id = uuid::new_v4();
    std::sort(ids.begin(), ids.end());
    text_.reserve(count * kLength);
    for (const auto& id : ids) text_ += id;
  }
  std::string_view operator[](std::size_t i) const { return std::string_view(text_).substr(i * kLength, kLength); }

 private:
  static constexpr std::size_t kLength = 36;
  std::string text_;
};

// Workers prepare files ahead of the writer, in a window of files and bytes;
// the writer takes them in order.
class Readers {
 public:
  Readers(const std::vector<FirstIndexFile>& files, const AscendingIds& ids)
      : files_(files), ids_(ids), slots_(kFirstIndexWindow) {
    const unsigned hw = std::max(2U, std::thread::hardware_concurrency());
    const unsigned count = std::min(kFirstIndexMaxReaders, hw - 1);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Readers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    threads_.clear();  // joins
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // File i, once prepared; files are taken in order. Readers that found the
  // window full are woken once the files or the bytes held ahead are down to
  // half of it, not at every take: each wake-up of sleeping readers costs the
  // writer a system call and their round of context switches.
  Prepared take(std::size_t i) {
    std::unique_lock lock(mutex_);
    auto& slot = slots_[i % slots_.size()];
    if (!slot.has_value()) {
      space_.notify_all();  // file i may not be claimed yet
      ready_.wait(lock, [&] { return slot.has_value(); });
    }
    Prepared p = std::move(*slot);
    slot.reset();
    taken_ = i + 1;
    held_bytes_ -= files_[i].stamp.size;
    const bool refill = next_ - taken_ <= slots_.size() / 2 || held_bytes_ <= kWindowBytes / 2;
    lock.unlock();
    if (refill) space_.notify_all();
    return p;
  }

 private:
  bool may_claim() const {
    if (next_ >= files_.size() || next_ >= taken_ + slots_.size()) return false;
    return next_ == taken_ || held_bytes_ + files_[next_].stamp.size <= kWindowBytes;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      space_.wait(lock, [&] { return stop_ || next_ >= files_.size() || may_claim(); });
      if (stop_ || next_ >= files_.size()) return;
      const std::size_t i = next_++;
      held_bytes_ += files_[i].stamp.size;
      lock.unlock();
      Prepared p;
      try {
        p = prepare(files_[i], ids_[i]);
      } catch (const std::exception&) {
        p = Prepared{};  // counted as unreadable
      }
      lock.lock();
      slots_[i % slots_.size()] = std::move(p);
      ready_.notify_all();
    }
  }

  const std::vector<FirstIndexFile>& files_;
  const AscendingIds& ids_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::vector<std::optional<Prepared>> slots_;
  std::size_t next_ = 0, taken_ = 0;
  std::int64_t held_bytes_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// A failure that ended the open transaction: the pass stops there.
struct TransactionLost {};

// The incremental scan's upsert for `rows` notes; note_order is given, since
// a multi-row statement evaluates a subquery of its own table once.
std::string upsert_notes_sql(std::size_t rows) {
  std::string sql = "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order, metadata) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const auto at = [&](int k) { return "?" + std::to_string(7 * i + k); };
    if (i > 0) sql += ", ";
    sql += "(" + at(1) + ", " + at(2) + ", " + at(3) + ", " + at(4) + ", " + at(5) + ", datetime('now'), " + at(6) +
           ", " + at(7) + ")";
  }
  sql += " ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
         "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now'), "
         "metadata=excluded.metadata RETURNING id, file_path";
  return sql;
}

const std::string kUpsertFingerprint =
    "INSERT INTO note_index_state (root_path, rel_path, file_size, modified_ns, "
    "content_hash, index_version, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "datetime('now')) ON CONFLICT(root_path, rel_path) DO UPDATE SET "
    "file_size = excluded.file_size, modified_ns = excluded.modified_ns, "
    "content_hash = excluded.content_hash, index_version = excluded.index_version, "
    "indexed_at = datetime('now')";

// What is written for a note after every row is in: its CJK rows, its links
// and the fingerprint of its file. The fingerprint comes last, so a pass
// stopped before it leaves the file without one, and the next scan writes
// the note again with its CJK rows and links. The CJK rows of all notes go
// in together in key order: written with each batch's notes, every commit
// would rewrite pages all over the table.
//
// Until then these facts wait in unnamed temporary files, read back in the
// order they were written; memory keeps only each note's id.
class Spill {
 public:
  Spill() : file_(std::tmpfile()) {
    if (!file_) fail();
  }
  ~Spill() { std::fclose(file_); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  void put(const void* bytes, std::size_t size) {
    if (size != 0 && std::fwrite(bytes, 1, size, file_) != size) fail();
  }
  void put_u32(std::uint32_t v) { put(&v, sizeof v); }
  void put_text(std::string_view text) {
    put_u32(static_cast<std::uint32_t>(text.size()));
    put(text.data(), text.size());
  }

  // Reading from the start, in the order written.
  void rewind() {
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) fail();
    written_ = false;
  }
  bool at_end() {
    const int c = std::getc(file_);
    if (c == EOF) return true;
    std::ungetc(c, file_);
    return false;
  }
  void get(void* bytes, std::size_t size) {
    if (size != 0 && std::fread(bytes, 1, size, file_) != size) fail();
  }
  std::uint32_t get_u32() {
    std::uint32_t v = 0;
    get(&v, sizeof v);
    return v;
  }
  void get_text(std::string& out) {
    out.resize(get_u32());
    get(out.data(), out.size());
  }
  // Writing again after the last read.
  void append() {
    if (written_) return;
    if (std::fseek(file_, 0, SEEK_END) != 0) fail();
    written_ = true;
  }

 private:
  [[noreturn]] static void fail() { throw Error(error_text::io(std::error_code(errno ? errno : EIO, std::generic_category()))); }
  std::FILE* file_;
  bool written_ = true;
};

// A transaction of the pass: begun on demand, committed once it is old enough
// or holds enough files, and then a pause, so that a writer waiting on the
// busy handler takes the lock between two of them.
class Batches {
 public:
  explicit Batches(db::Connection& conn) : conn_(conn) {
    // The log's length after each commit. This connection copies the log
    // into the database file only as checkpoint() decides (the hook takes
    // the place of SQLite's automatic checkpoint).
    sqlite3_wal_hook(conn_.handle(), &Batches::committed, this);
  }
  ~Batches() {
    if (tx_) tx_->rollback();
    sqlite3_wal_hook(conn_.handle(), nullptr, nullptr);
  }
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  void open() {
    if (tx_) return;
    tx_.emplace(conn_);
    began_ = std::chrono::steady_clock::now();
    files_ = 0;
  }
  // Counts one file; true when the batch is due to commit.
  // `ahead` is work the batch still has to do before its commit.
  bool counted(std::chrono::steady_clock::duration ahead = {}) {
    ++files_;
    return files_ >= kFirstIndexBatchFiles || std::chrono::steady_clock::now() - began_ + ahead >= kFirstIndexBatchTime;
  }
  bool is_open() const { return tx_.has_value(); }
  void commit() {
    if (!tx_) return;
    tx_->commit();
    tx_.reset();
    checkpoint();
    std::this_thread::sleep_for(kFirstIndexBatchGap);
  }
  // Commits from here on wait for the disk.
  void durable() { conn_.execute_batch("PRAGMA synchronous=FULL"); }
  void truncate_wal() { sqlite3_wal_checkpoint_v2(conn_.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

 private:
  static int committed(void* self, sqlite3*, const char*, int frames) {
    static_cast<Batches*>(self)->log_frames_ = frames;
    return SQLITE_OK;
  }

  // Copies the batches in the log into the database file once the log has
  // reached its bound: a page that several batches in a row write (the tail
  // of a CJK character's run, an index on note titles) is copied, and
  // synced, once for all of them. The log is taken up again from its start
  // only by a writer that begins once it is copied, so with other writers
  // in the gaps it may keep growing; past twice its bound it is truncated,
  // which waits for readers (and keeps writers out) as the busy handler
  // allows.
  void checkpoint() {
    if (static_cast<std::int64_t>(log_frames_) * page_size() < kFirstIndexWalBytes) return;
    int frames = 0;
    if (sqlite3_wal_checkpoint_v2(conn_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) != SQLITE_OK)
      return;
    if (static_cast<std::int64_t>(frames) * page_size() >= 2 * kFirstIndexWalBytes) truncate_wal();
  }
  std::int64_t page_size() {
    if (page_size_ == 0) page_size_ = conn_.sqlite().execAndGet("PRAGMA page_size").getInt64();
    return page_size_;
  }

  db::Connection& conn_;
  std::optional<db::Transaction> tx_;
  std::chrono::steady_clock::time_point began_;
  std::size_t files_ = 0;
  std::int64_t page_size_ = 0;
  int log_frames_ = 0;  // after this connection's last commit
};

class FirstIndex {
 public:
  FirstIndex(db::Connection& conn, std::string_view root_key, const std::vector<FirstIndexFile>& files,
             const std::atomic<bool>& cancel, const FirstIndexProgress& progress)
      : conn_(conn), root_key_(root_key), files_(files), cancel_(cancel), progress_(progress),
        batches_(conn), new_ids_(files.size()) {}

  // Opens the first batch when the library is empty; checked under the write
  // lock, and the batch's rows make it non-empty for any other pass.
  bool claim() {
    batches_.open();
    return library_is_empty();
  }

  bool library_is_empty() {
    SQLite::Statement q(conn_.sqlite(),
                        "SELECT EXISTS(SELECT 1 FROM notes) "
                        "OR EXISTS(SELECT 1 FROM note_index_state WHERE root_path = ?1)");
    q.bind(1, root_key_);
    q.executeStep();
    return q.getColumn(0).getInt() == 0;
  }

  FirstIndexOutcome run() {
    ids_.reserve(files_.size());
    bool cancelled = false;
    {
      Readers readers(files_, new_ids_);
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (cancel_.load()) {
          cancelled = true;
          break;
        }
        Prepared p = readers.take(i);
        ++processed_;
        if (!p.readable) continue;  // no record of its own
        batches_.open();
        defer_full_text();
        add_row(files_[i], std::move(p));
        if (batches_.counted(full_text_ahead())) end_batch();
        // Rows held for the next statement count as written; one it refuses
        // leaves the count of the outcome.
        if (progress_) progress_(processed_, indexed_ + static_cast<std::uint32_t>(rows_.size()));
      }
    }
    end_batch();
    write_pending();
    return {indexed_, cancelled};
  }

 private:
  void check_transaction() {
    if (!conn_.in_transaction()) throw TransactionLost{};
  }

  void end_batch() {
    write_rows();
    catch_up_full_text();
    batches_.commit();
  }

  // The full-text tables' insert triggers, dropped inside a batch of note
  // rows and created again from their stored text before it commits: rows
  // written through them make each statement write out the tables' pending
  // terms (a statement savepoint), so one segment per statement and table.
  // The batch's new rows (rowids past the last one before it) go into both
  // tables at its end instead, as the triggers would write them. No other
  // connection ever sees the triggers missing.
  void defer_full_text() {
    if (deferred_) return;
    if (insert_triggers_.empty()) {
      SQLite::Statement q(conn_.sqlite(), "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND "
                                          "tbl_name = 'notes' AND name IN ('notes_ai', 'notes_trigram_ai')");
      while (q.executeStep()) insert_triggers_.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
      if (insert_triggers_.size() != 2) {
        insert_triggers_.clear();
        return;
      }
    }
    last_rowid_ = conn_.sqlite().execAndGet("SELECT COALESCE(MAX(rowid), 0) FROM notes").getInt64();
    for (const auto& [name, sql] : insert_triggers_) conn_.execute_batch("DROP TRIGGER " + name);
    deferred_ = true;
  }

  // The time the batch's deferred full-text rows will take, at the cost per
  // byte of text of the catch-ups before.
  std::chrono::steady_clock::duration full_text_ahead() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(static_cast<double>(deferred_bytes_) *
                                                                         full_text_per_byte_);
  }

  // A failure here ends the pass and the open batch is rolled back: one
  // table caught up without the other, or the triggers not back, must
  // never be committed nor tried again.
  void catch_up_full_text() {
    if (!deferred_) return;
    const auto began = std::chrono::steady_clock::now();
    try {
      for (const char* table : {"notes_fts", "notes_trigram"}) {
        SQLite::Statement copy(conn_.sqlite(), std::string("INSERT INTO ") + table +
                                                   " (rowid, title, content) SELECT rowid, title, content FROM notes "
                                                   "WHERE rowid > ?1 ORDER BY rowid");
        copy.bind(1, last_rowid_);
        copy.exec();
      }
      for (const auto& [name, sql] : insert_triggers_) conn_.execute_batch(sql);
    } catch (const SQLite::Exception&) {
      throw TransactionLost{};
    }
    deferred_ = false;
    if (deferred_bytes_ > 0) {
      const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - began;
      full_text_per_byte_ = (full_text_per_byte_ + took / static_cast<double>(deferred_bytes_)) / 2.0;
    }
    deferred_bytes_ = 0;
  }

  struct Row {
    const FirstIndexFile* file;
    Prepared prepared;
  };

  // Holds the file's row for the next statement; two files of one canonical
  // path never share one, so each returned row names its file.
  void add_row(const FirstIndexFile& f, Prepared p) {
    for (const Row& row : rows_)
      if (row.prepared.canonical == p.canonical) {
        write_rows();
        break;
      }
    row_bytes_ += p.content.size();
    if (deferred_) deferred_bytes_ += p.title.size() + p.content.size();
    rows_.push_back({&f, std::move(p)});
    if (rows_.size() >= kNotesPerStatement || row_bytes_ >= kNoteBytesPerStatement) write_rows();
  }

  // The held rows in one statement, or one statement each when it is
  // refused, so that a refused row leaves only its own file without a row
  // and a fingerprint.
  void write_rows() {
    if (rows_.empty()) return;
    std::vector<std::string> ids;
    if (!upsert(rows_, ids)) {
      ids.assign(rows_.size(), {});
      for (std::size_t i = 0; i < rows_.size(); ++i) {
        std::vector<std::string> one;
        if (upsert(std::span(rows_).subspan(i, 1), one)) ids[i] = std::move(one.front());
      }
    }
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (!ids[i].empty()) note_written(*rows_[i].file, rows_[i].prepared, std::move(ids[i]));
    rows_.clear();
    row_bytes_ = 0;
  }

  // The upsert of `rows`, new rows numbered after the last note_order as the
  // incremental scan numbers them; `ids` gets each row's stored id, in
  // order. False when the statement was refused.
  bool upsert(std::span<Row> rows, std::vector<std::string>& ids) {
    try {
      auto last = conn_.prepare_cached("SELECT COALESCE(MAX(note_order), 0) FROM notes");
      last->executeStep();
      std::int64_t order = last->getColumn(0).getInt64();
      last->reset();
      auto exists = conn_.prepare_cached("SELECT EXISTS(SELECT 1 FROM notes WHERE file_path = ?1)");
      std::vector<bool> stored(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        exists->bind(1, rows[i].prepared.canonical);
        exists->executeStep();
        stored[i] = exists->getColumn(0).getInt() != 0;
        exists->reset();
      }
      // An update goes through the full-text triggers, which need the old
      // row's terms in place.
      if (std::find(stored.begin(), stored.end(), true) != stored.end()) catch_up_full_text();
      auto stmt = conn_.prepare_cached(upsert_notes_sql(rows.size()));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Prepared& p = rows[i].prepared;
        const int at = static_cast<int>(7 * i);
        stmt->bind(at + 1, p.id);
        stmt->bind(at + 2, p.title);
        stmt->bind(at + 3, p.content);
        stmt->bind(at + 4, p.canonical);
        stmt->bind(at + 5, p.words);
        stmt->bind(at + 6, stored[i] ? std::int64_t{0} : ++order);
        stmt->bind(at + 7, p.metadata);
      }
      std::vector<std::pair<std::string, std::string>> returned;  // file_path, id
      while (stmt->executeStep()) returned.emplace_back(stmt->getColumn(1).getString(), stmt->getColumn(0).getString());
      ids.clear();
      for (const Row& row : rows) {
        auto it = std::find_if(returned.begin(), returned.end(),
                               [&](const auto& r) { return r.first == row.prepared.canonical; });
        ids.push_back(it == returned.end() ? std::string() : std::move(it->second));
      }
      return true;
    } catch (const SQLite::Exception&) {
      check_transaction();
      return false;
    }
  }

  // The facts the pass writes after the rows: links and fingerprint in one
  // file, CJK characters in another, each note under its index in ids_.
  void note_written(const FirstIndexFile& f, Prepared& p, std::string id) {
    ++indexed_;
    if (id != p.id) {
      // A second file of one canonical path: its facts replace the earlier file's.
      for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) cjk_dropped_[i] = true;
    }
    const auto index = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(id_text_.add(id));
    cjk_dropped_.push_back(false);
    facts_.append();
    facts_.put_u32(static_cast<std::uint32_t>(&f - files_.data()));
    facts_.put(&p.stamp, sizeof p.stamp);
    facts_.put_text(p.hash);
    facts_.put_u32(static_cast<std::uint32_t>(p.links.size()));
    for (const auto& link : p.links) facts_.put_text(link);
    if (!p.cjk.empty()) {
      cjk_.put_u32(index);
      cjk_.put_u32(static_cast<std::uint32_t>(p.cjk.size()));
      cjk_.put(p.cjk.data(), p.cjk.size() * sizeof(char32_t));
    }
  }

  // Every (character, note id) pair once, note by note in the order written,
  // each note's characters ascending. Notes were written in id order (see
  // AscendingIds), so the note-id index takes every row at its end and the
  // primary key (character, note id) at the end of each character's run:
  // a batch dirties about one page per character, not pages all over one
  // b-tree or the other. A second file of one canonical path leaves its
  // earlier file's characters out.
  void write_cjk_rows() {
    std::string sql = "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?, ?)";
    for (std::size_t i = 1; i < kCjkRowsPerStatement; ++i) sql += ", (?, ?)";
    auto many = conn_.prepare_cached(sql);
    auto one = conn_.prepare_cached("INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?1, ?2)");
    std::vector<std::pair<char32_t, std::uint32_t>> held;  // (character, note) for the next statement
    held.reserve(kCjkRowsPerStatement);
    std::vector<char32_t> chars;
    auto bind = [&](SQLite::Statement& stmt, int at, const std::pair<char32_t, std::uint32_t>& pair) {
      stmt.bind(at, text::to_utf8(pair.first));
      stmt.bind(at + 1, std::string(ids_[pair.second]));
    };
    cjk_.rewind();
    while (!cjk_.at_end()) {
      const std::uint32_t index = cjk_.get_u32();
      chars.resize(cjk_.get_u32());
      cjk_.get(chars.data(), chars.size() * sizeof(char32_t));
      if (cjk_dropped_[index]) continue;
      for (char32_t c : chars) {
        held.emplace_back(c, index);
        if (held.size() < kCjkRowsPerStatement) continue;
        batches_.open();
        for (std::size_t k = 0; k < held.size(); ++k) bind(*many, static_cast<int>(2 * k + 1), held[k]);
        many->exec();
        many->reset();
        held.clear();
        if (batches_.counted()) batches_.commit();
      }
    }
    for (const auto& pair : held) {
      batches_.open();
      bind(*one, 1, pair);
      one->exec();
      one->reset();
    }
    batches_.commit();
  }

  // CJK rows, then links and fingerprints, in batches of their own. The
  // batches commit without waiting for the disk; the last one, with the
  // last fingerprint, commits durably, and that makes every batch before it
  // durable (a kill loses nothing the system has written, and a crash before
  // the end leaves files without fingerprints, which the next scan writes).
  void write_pending() {
    write_cjk_rows();
    facts_.rewind();
    std::string hash, link;
    std::vector<std::string> links;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const FirstIndexFile& file = files_[facts_.get_u32()];
      FileStamp stamp;
      facts_.get(&stamp, sizeof stamp);
      facts_.get_text(hash);
      links.resize(facts_.get_u32());
      for (auto& l : links) facts_.get_text(l);
      if (i + 1 == ids_.size()) {
        batches_.commit();
        batches_.durable();
      }
      batches_.open();
      write_links_and_fingerprint(std::string(ids_[i]), file, stamp, hash, links);
      if (batches_.counted()) batches_.commit();
    }
    batches_.commit();
    batches_.truncate_wal();
  }

  void write_links_and_fingerprint(const std::string& id, const FirstIndexFile& file, const FileStamp& stamp,
                                   const std::string& hash, const std::vector<std::string>& links) {
    if (!links.empty()) {
      try {
        note_index::write_note_links(conn_, id, links);
      } catch (const note_index::IndexError& e) {
        // Without its fingerprint the file is indexed again by the next scan.
        log::get("quillora_lib::index::library_first_index")
            ->warn("Indexing the links of {} failed: {}", file.path_text, e.what());
        check_transaction();
        return;
      }
      check_transaction();
    }
    try {
      auto stmt = conn_.prepare_cached(kUpsertFingerprint);
      stmt->bind(1, root_key_);
      stmt->bind(2, std::string(file.rel_path));
      stmt->bind(3, stamp.size);
      stmt->bind(4, stamp.modified_ns);
      stmt->bind(5, hash);
      stmt->bind(6, kScanIndexVersion);
      stmt->exec();
    } catch (const SQLite::Exception& e) {
      // A file without its fingerprint is indexed again by the next scan.
      log::get("quillora_lib::index::library_first_index")
          ->warn("Recording the fingerprint of {} failed: {}", file.path_text, e.what());
      check_transaction();
    }
  }

  db::Connection& conn_;
  const std::string root_key_;
  const std::vector<FirstIndexFile>& files_;
  const std::atomic<bool>& cancel_;
  const FirstIndexProgress& progress_;
  Batches batches_;
  const AscendingIds new_ids_;
  std::vector<std::pair<std::string, std::string>> insert_triggers_;  // name, stored text
  bool deferred_ = false;
  std::int64_t last_rowid_ = 0;
  std::size_t deferred_bytes_ = 0;
  std::chrono::duration<double, std::nano> full_text_per_byte_{100.0};

  std::vector<Row> rows_;  // for the next statement
  std::size_t row_bytes_ = 0;
  // Every written note's id in the order written, and the facts that wait.
  StableText id_text_;
  std::vector<std::string_view> ids_;
  std::vector<bool> cjk_dropped_;
  Spill facts_, cjk_;
  std::uint32_t processed_ = 0;
  std::uint32_t indexed_ = 0;
};

std::unique_ptr<db::Connection> open_own_connection(const fs::path& db_file) {
  auto database = std::make_unique<SQLite::Database>(db_file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_extended_result_codes(database->getHandle(), 1);
  auto conn = std::make_unique<db::Connection>(std::move(database));
  db::set_busy_wait(*conn, db::kWriterBusyTimeout);
  conn->execute_batch("PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
                      "PRAGMA journal_size_limit=33554432; PRAGMA cache_size=-" +
                      std::to_string(kFirstIndexCacheKib) + ";");
  return conn;
}

}  // namespace

fs::path database_file(db::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name ? fs::path(name) : fs::path();
}

std::optional<FirstIndexOutcome> first_index(const fs::path& db_file, std::string_view root_key,
                                             const std::vector<FirstIndexFile>& files,
                                             const std::atomic<bool>& cancel,
                                             const FirstIndexProgress& progress) {
  if (db_file.empty() || files.empty()) return std::nullopt;
  std::unique_ptr<db::Connection> conn;
  try {
    conn = open_own_connection(db_file);
    FirstIndex job(*conn, root_key, files, cancel, progress);
    if (!job.claim()) return std::nullopt;
    return job.run();
  } catch (...) {
    log::get("quillora_lib::index::library_first_index")->warn("First index stopped; the batches written stay");
    return std::nullopt;
  }
}

}  // namespace quillora::index
