#include "index/library_first_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "db/queries.h"
#include "db/transaction.h"
#include "library/knowledge_metadata.h"
#include "index/library_scan.h"
#include "library/portable_names.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

// The schema objects that are out of the way while the rows go in: the
// full-text triggers of inserts and updates (an update's trigger would delete
// text the table never took in), each table filled by its 'rebuild' instead,
// and the CJK rows' note index (built again by one sort).
struct TableTriggers {
  std::string_view table;
  std::array<std::string_view, 2> triggers;
};
constexpr std::array<TableTriggers, 2> kFullTextTriggers{{
    {"notes_fts", {"notes_ai", "notes_au"}},
    {"notes_trigram", {"notes_trigram_ai", "notes_trigram_au"}},
}};
constexpr std::string_view kCjkNoteIndex = "idx_note_cjk_chars_note";
// CJK rows per INSERT statement.
constexpr std::size_t kCjkRowsPerStatement = 128;
// Bytes of file text held ahead of the writer (a larger file is still taken alone).
constexpr std::int64_t kWindowBytes = 32 << 20;

// One file as the workers leave it for the writer.
struct Prepared {
  bool readable = false;
  std::string id, title, content, canonical, metadata, hash;
  std::int64_t words = 0;
  FileStamp stamp;
  std::vector<char32_t> cjk;  // distinct, ascending
  std::vector<std::string> links;
};

Prepared prepare(const FirstIndexFile& f) {
  Prepared p;
  auto note = read_changed_note(f.path_text, f.stamp);
  if (!note) return p;
  p.readable = true;
  p.stamp = note->stamp;
  p.hash = hash::sha256_hex(note->text);
  p.title = note_repository::note_title_from_path(f.path_text);
  p.canonical = note_repository::normalize_note_path(f.path_text);
  p.id = uuid::new_v4();
  p.words = static_cast<std::int64_t>(db::word_count(note->text));
  for (const std::string_view part : {std::string_view(p.title), std::string_view(note->text)})
    for (char32_t c : text::to_u32(part))
      if (db::queries::is_cjk_ideograph(c)) p.cjk.push_back(c);
  std::sort(p.cjk.begin(), p.cjk.end());
  p.cjk.erase(std::unique(p.cjk.begin(), p.cjk.end()), p.cjk.end());
  p.links = db::extract_wiki_links(note->text);
  p.metadata = knowledge_metadata_text("{}", knowledge_facts(p.title, f.path_text, note->text));
  p.content = std::move(note->text);
  return p;
}

// Workers prepare files ahead of the writer, in a window of files and bytes;
// the writer takes them in order.
class Readers {
 public:
  explicit Readers(const std::vector<FirstIndexFile>& files)
      : files_(files), slots_(kFirstIndexWindow) {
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

  // File i, once prepared; files are taken in order.
  Prepared take(std::size_t i) {
    std::unique_lock lock(mutex_);
    auto& slot = slots_[i % slots_.size()];
    ready_.wait(lock, [&] { return slot.has_value(); });
    Prepared p = std::move(*slot);
    slot.reset();
    taken_ = i + 1;
    held_bytes_ -= files_[i].stamp.size;
    lock.unlock();
    space_.notify_all();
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
        p = prepare(files_[i]);
      } catch (const std::exception&) {
        p = Prepared{};  // counted as unreadable
      }
      lock.lock();
      slots_[i % slots_.size()] = std::move(p);
      ready_.notify_all();
    }
  }

  const std::vector<FirstIndexFile>& files_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::vector<std::optional<Prepared>> slots_;
  std::size_t next_ = 0, taken_ = 0;
  std::int64_t held_bytes_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// A failure that ended the transaction: the whole first index is undone.
struct TransactionLost {};

// The stored text of a schema object, or nullopt when it does not exist.
std::optional<std::string> schema_sql(db::Connection& conn, std::string_view type, std::string_view name) {
  SQLite::Statement q(conn.sqlite(), "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2");
  q.bind(1, std::string(type));
  q.bind(2, std::string(name));
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

std::string sql_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A written note row and what is written for it after all rows are in.
struct Row {
  std::string id;
  std::vector<char32_t> cjk;
  std::vector<std::string> links;
};

class FirstIndex {
 public:
  FirstIndex(db::Connection& conn, std::string_view root_key, const std::vector<FirstIndexFile>& files,
             const std::atomic<bool>& cancel, const FirstIndexProgress& progress)
      : conn_(conn), root_key_(root_key), files_(files), cancel_(cancel), progress_(progress) {}

  bool library_is_empty() {
    SQLite::Statement q(conn_.sqlite(),
                        "SELECT EXISTS(SELECT 1 FROM notes) "
                        "OR EXISTS(SELECT 1 FROM note_index_state WHERE root_path = ?1)");
    q.bind(1, root_key_);
    q.executeStep();
    return q.getColumn(0).getInt() == 0;
  }

  FirstIndexOutcome run() {
    set_aside_schema();
    bool cancelled = false;
    {
      Readers readers(files_);
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (cancel_.load()) {
          cancelled = true;
          break;
        }
        Prepared p = readers.take(i);
        ++processed_;
        if (!p.readable) continue;
        write_row(files_[i], p);
        check_transaction();
        if (progress_) progress_(processed_, static_cast<std::uint32_t>(rows_.size()) + updated_);
      }
    }
    write_links();
    write_cjk_rows();
    restore_schema();
    return {static_cast<std::uint32_t>(rows_.size()) + updated_, cancelled};
  }

 private:
  void check_transaction() {
    if (!conn_.in_transaction()) throw TransactionLost{};
  }

  void set_aside_schema() {
    for (const auto& [table, triggers] : kFullTextTriggers) {
      Dropped d{std::string(table), {}};
      for (const auto trigger : triggers) {
        if (auto sql = schema_sql(conn_, "trigger", trigger)) {
          d.trigger_sql.push_back(std::move(*sql));
          conn_.execute_batch("DROP TRIGGER " + sql_name(trigger));
        }
      }
      if (!d.trigger_sql.empty()) dropped_.push_back(std::move(d));
    }
    cjk_index_sql_ = schema_sql(conn_, "index", kCjkNoteIndex);
    if (cjk_index_sql_) conn_.execute_batch("DROP INDEX " + sql_name(kCjkNoteIndex));
  }

  void restore_schema() {
    if (cjk_index_sql_) conn_.execute_batch(*cjk_index_sql_);
    for (const auto& d : dropped_) {
      conn_.execute_batch("INSERT INTO " + sql_name(d.table) + "(" + sql_name(d.table) + ") VALUES ('rebuild')");
      for (const auto& sql : d.trigger_sql) conn_.execute_batch(sql);
    }
  }

  // The incremental scan's upsert and fingerprint for one file. A refused
  // row leaves the file without a row and a fingerprint.
  void write_row(const FirstIndexFile& f, Prepared& p) {
    std::string id;
    try {
      auto stmt = conn_.prepare_cached(
          "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order, metadata) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), "
          "COALESCE((SELECT MAX(note_order) + 1 FROM notes), 1), ?6) "
          "ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
          "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now'), "
          "metadata=excluded.metadata RETURNING id");
      stmt->bind(1, p.id);
      stmt->bind(2, p.title);
      stmt->bind(3, p.content);
      stmt->bind(4, p.canonical);
      stmt->bind(5, p.words);
      stmt->bind(6, p.metadata);
      if (!stmt->executeStep()) return;
      id = stmt->getColumn(0).getString();
      while (stmt->executeStep()) {
      }
    } catch (const SQLite::Exception&) {
      check_transaction();
      return;
    }
    // Two files of one canonical path share a row: the later one's facts replace the earlier's.
    if (auto seen = row_of_path_.find(p.canonical); seen != row_of_path_.end()) {
      Row& row = rows_[seen->second];
      row.cjk = std::move(p.cjk);
      row.links = std::move(p.links);
      ++updated_;
    } else {
      row_of_path_.emplace(p.canonical, rows_.size());
      rows_.push_back({std::move(id), std::move(p.cjk), std::move(p.links)});
    }
    try {
      auto stmt = conn_.prepare_cached(
          "INSERT INTO note_index_state (root_path, rel_path, file_size, modified_ns, "
          "content_hash, index_version, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "datetime('now')) ON CONFLICT(root_path, rel_path) DO UPDATE SET "
          "file_size = excluded.file_size, modified_ns = excluded.modified_ns, "
          "content_hash = excluded.content_hash, index_version = excluded.index_version, "
          "indexed_at = datetime('now')");
      stmt->bind(1, root_key_);
      stmt->bind(2, f.rel_path);
      stmt->bind(3, p.stamp.size);
      stmt->bind(4, p.stamp.modified_ns);
      stmt->bind(5, p.hash);
      stmt->bind(6, kScanIndexVersion);
      stmt->exec();
    } catch (const SQLite::Exception&) {
    }
  }

  void write_links() {
    for (const Row& row : rows_) {
      if (row.links.empty()) continue;
      try {
        db::queries::update_backlinks(conn_, row.id, row.links);
      } catch (const std::exception&) {
      }
      check_transaction();
    }
  }

  // Every (character, note id) pair once, in the key order of note_cjk_chars
  // (UTF-8 bytes order as code points do; ids compared as bytes).
  void write_cjk_rows() {
    std::vector<std::uint32_t> by_id(rows_.size());
    for (std::uint32_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
    std::sort(by_id.begin(), by_id.end(), [&](auto a, auto b) { return rows_[a].id < rows_[b].id; });
    std::vector<std::uint64_t> pairs;
    std::size_t count = 0;
    for (const Row& row : rows_) count += row.cjk.size();
    pairs.reserve(count);
    for (std::uint32_t rank = 0; rank < by_id.size(); ++rank) {
      Row& row = rows_[by_id[rank]];
      for (char32_t c : row.cjk) pairs.push_back((static_cast<std::uint64_t>(c) << 32) | rank);
      row.cjk = {};
    }
    std::sort(pairs.begin(), pairs.end());

    std::string sql = "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?, ?)";
    for (std::size_t i = 1; i < kCjkRowsPerStatement; ++i) sql += ", (?, ?)";
    auto many = conn_.prepare_cached(sql);
    auto one = conn_.prepare_cached("INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?1, ?2)");
    std::size_t at = 0;
    auto bind_pair = [&](SQLite::Statement& stmt, int index, std::uint64_t pair) {
      stmt.bind(index, text::to_utf8(static_cast<char32_t>(pair >> 32)));
      stmt.bind(index + 1, rows_[by_id[pair & 0xffffffffU]].id);
    };
    for (; at + kCjkRowsPerStatement <= pairs.size(); at += kCjkRowsPerStatement) {
      for (std::size_t k = 0; k < kCjkRowsPerStatement; ++k)
        bind_pair(*many, static_cast<int>(2 * k + 1), pairs[at + k]);
      many->exec();
      many->reset();
    }
    for (; at < pairs.size(); ++at) {
      bind_pair(*one, 1, pairs[at]);
      one->exec();
      one->reset();
    }
  }

  struct Dropped {
    std::string table;
    std::vector<std::string> trigger_sql;
  };

  db::Connection& conn_;
  const std::string root_key_;
  const std::vector<FirstIndexFile>& files_;
  const std::atomic<bool>& cancel_;
  const FirstIndexProgress& progress_;

  std::vector<Dropped> dropped_;
  std::optional<std::string> cjk_index_sql_;
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> row_of_path_;
  std::uint32_t processed_ = 0;
  std::uint32_t updated_ = 0;  // rows written again for a second file of their path
};

std::unique_ptr<db::Connection> open_own_connection(const fs::path& db_file) {
  auto database = std::make_unique<SQLite::Database>(db_file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_extended_result_codes(database->getHandle(), 1);
  database->setBusyTimeout(static_cast<int>(db::kWriterBusyTimeout.count()));
  database->exec("PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-" +
                 std::to_string(kFirstIndexCacheKib) + ";");
  return std::make_unique<db::Connection>(std::move(database));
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
  std::optional<db::Transaction> tx;
  try {
    conn = open_own_connection(db_file);
    tx.emplace(*conn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    FirstIndex job(*conn, root_key, files, cancel, progress);
    if (!job.library_is_empty()) return std::nullopt;
    const FirstIndexOutcome outcome = job.run();
    tx->commit();
    return outcome;
  } catch (...) {
    log::get("quillora_lib::index::library_first_index")->warn("First index rolled back");
    return std::nullopt;
  }
}

}  // namespace quillora::index
