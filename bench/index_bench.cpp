// Library index benchmark: cold full index of a notes folder into an empty
// database beside its floors, a second scan with nothing changed, and the
// watcher's delay from one changed note to "quillora-library-changed".
//
//   index_bench NOTES_DIR DB_FILE [--fill-variants]
//   index_bench NOTES_DIR DB_FILE --scans N
//
// The second form keeps DB_FILE: when it does not exist the library is
// indexed into it first (cold time and peak resident set printed, no other
// writer), then N scans with nothing changed are timed one after another,
// each beside the two `find` walks of the folder, then the watcher N times.
//
// During the cold index a second connection appends a row every 20 ms (as a
// chat import or the command line would), and the longest wait of its
// BEGIN IMMEDIATE is printed, and the longest append from BEGIN to the end
// of its COMMIT (with any checkpoint its commit runs); the WAL file's size
// is sampled every 20 ms.
// After it, what each table and index takes (dbstat) and the free pages.
//
// The first floor, the bare fill: the same titles and texts into two plain
// FTS5 tables (word and trigram tokenizers) in one transaction, in a
// database of their own with the writer's pragmas.
//
// The second floor, the bulk fill:
// the rows the cold index wrote, copied into tables of prepared
// rows in a database of their own, go into a new empty database in one
// transaction with the full-text triggers out of the way: the note rows by
// one INSERT ... SELECT, both full-text tables by their 'rebuild', then the
// CJK rows by one INSERT ... SELECT in key order. --fill-variants times the
// floor again under other page cache sizes and FTS5 merge settings.
//
// The third floor, the bulk fill with the indexes after: the same, with the
// indexes of notes and note_cjk_chars that the schema names (not the
// primary keys and UNIQUE columns) dropped first and created again from
// their stored text once the rows are in, each by one sort.
//
// DB_FILE must not exist (it is created, then removed). Prints one line per
// figure in seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "db/transaction.h"
#include "index/index_watcher.h"
#include "index/library_first_index.h"
#include "index/library_scan.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace quillora;
using Clock = std::chrono::steady_clock;
extern char** environ;

// Peak resident set of the process so far, in MiB.
static double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

namespace {

void remove_database(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
}

// Tables of the rows the cold index wrote, in a database of their own.
void prepare_rows(const fs::path& indexed, const fs::path& prepared) {
  remove_database(prepared);
  SQLite::Database db(prepared.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Statement attach(db, "ATTACH ?1 AS src");
  attach.bind(1, indexed.string());
  attach.exec();
  db.exec("CREATE TABLE note_rows AS SELECT id, title, content, file_path, word_count, note_order, "
          "metadata FROM src.notes ORDER BY rowid;"
          "CREATE TABLE cjk_rows AS SELECT character, note_id FROM src.note_cjk_chars;");
}

struct FillSettings {
  const char* name;
  int cache_kib;      // the connection's page cache
  int automerge;      // -1: the default
  int crisismerge;    // -1: the default
  bool indexes_after = false;  // the schema's own indexes of notes and note_cjk_chars made once the rows are in
};

// One bulk fill of an empty database of the full schema from the prepared rows.
double bulk_fill(const fs::path& prepared, const fs::path& target, const FillSettings& settings) {
  remove_database(target);
  auto conn = db::open(target);
  auto& sql = conn->sqlite();
  sql.exec("PRAGMA cache_size=-" + std::to_string(settings.cache_kib));
  db::set_file_mapping(*conn, false);
  {
    SQLite::Statement attach(sql, "ATTACH ?1 AS prep");
    attach.bind(1, prepared.string());
    attach.exec();
  }
  std::vector<std::string> triggers;
  {
    SQLite::Statement q(sql, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name IN "
                             "('notes_ai', 'notes_au', 'notes_trigram_ai', 'notes_trigram_au')");
    while (q.executeStep()) triggers.push_back(q.getColumn(1).getString());
  }
  std::vector<std::string> indexes;
  if (settings.indexes_after) {
    SQLite::Statement q(sql, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
                             "tbl_name IN ('notes', 'note_cjk_chars')");
    while (q.executeStep()) indexes.push_back(q.getColumn(0).getString());
  }
  const auto t = Clock::now();
  sql.exec("BEGIN IMMEDIATE");
  if (settings.indexes_after) {
    std::vector<std::string> names;
    {
      SQLite::Statement q(sql, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
                               "tbl_name IN ('notes', 'note_cjk_chars')");
      while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    }
    for (const auto& name : names) sql.exec("DROP INDEX " + name);
  }
  sql.exec("DROP TRIGGER notes_ai; DROP TRIGGER notes_au; DROP TRIGGER notes_trigram_ai; DROP TRIGGER notes_trigram_au");
  for (const char* table : {"notes_fts", "notes_trigram"}) {
    const std::string t = table;
    if (settings.automerge >= 0)
      sql.exec("INSERT INTO " + t + "(" + t + ", rank) VALUES ('automerge', " + std::to_string(settings.automerge) + ")");
    if (settings.crisismerge >= 0)
      sql.exec("INSERT INTO " + t + "(" + t + ", rank) VALUES ('crisismerge', " + std::to_string(settings.crisismerge) + ")");
  }
  sql.exec("INSERT INTO notes (id, title, content, file_path, word_count, note_order, metadata, updated_at) "
           "SELECT id, title, content, file_path, word_count, note_order, metadata, datetime('now') FROM prep.note_rows");
  sql.exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
  sql.exec("INSERT INTO notes_trigram(notes_trigram) VALUES ('rebuild')");
  sql.exec("INSERT INTO note_cjk_chars (character, note_id) SELECT character, note_id FROM prep.cjk_rows ORDER BY 1, 2");
  for (const auto& index : indexes) sql.exec(index);
  for (const auto& trigger : triggers) sql.exec(trigger);
  sql.exec("DELETE FROM notes_fts_config WHERE k IN ('automerge', 'crisismerge');"
           "DELETE FROM notes_trigram_config WHERE k IN ('automerge', 'crisismerge')");
  sql.exec("COMMIT");
  const double seconds = seconds_since(t);
  conn.reset();
  remove_database(target);
  return seconds;
}

// The bare fill: both FTS5 tables of the same texts, one transaction.
double bare_fill(const fs::path& prepared, const fs::path& target) {
  remove_database(target);
  SQLite::Database sql(target.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  sql.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
           std::to_string(index::kFirstIndexCacheKib) +
           "; CREATE VIRTUAL TABLE words USING fts5(title, content);"
           "CREATE VIRTUAL TABLE grams USING fts5(title, content, tokenize='trigram');");
  {
    SQLite::Statement attach(sql, "ATTACH ?1 AS prep");
    attach.bind(1, prepared.string());
    attach.exec();
  }
  const auto t = Clock::now();
  sql.exec("BEGIN IMMEDIATE");
  SQLite::Statement rows(sql, "SELECT title, content FROM prep.note_rows");
  SQLite::Statement words(sql, "INSERT INTO words (title, content) VALUES (?1, ?2)");
  SQLite::Statement grams(sql, "INSERT INTO grams (title, content) VALUES (?1, ?2)");
  while (rows.executeStep()) {
    for (SQLite::Statement* insert : {&words, &grams}) {
      insert->bind(1, rows.getColumn(0).getText());
      insert->bind(2, rows.getColumn(1).getText());
      insert->exec();
      insert->reset();
    }
  }
  sql.exec("COMMIT");
  const double seconds = seconds_since(t);
  remove_database(target);
  return seconds;
}

// What each table and index of the database takes, largest first, and the
// free pages.
void print_space(const fs::path& file) {
  SQLite::Database sql(file.string(), SQLite::OPEN_READONLY);
  const long long page = sql.execAndGet("PRAGMA page_size").getInt64();
  const long long pages = sql.execAndGet("PRAGMA page_count").getInt64();
  const long long free_pages = sql.execAndGet("PRAGMA freelist_count").getInt64();
  std::printf("db_size_mib %.1f (page size %lld, %lld free pages)\n", pages * page / 1048576.0, page, free_pages);
  SQLite::Statement q(sql, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC");
  while (q.executeStep()) {
    const double mib = q.getColumn(1).getInt64() / 1048576.0;
    if (mib >= 0.05) std::printf("db_space %-40s %8.1f MiB\n", q.getColumn(0).getText(), mib);
  }
}

// Samples the WAL's size while the cold index runs, and appends a row from
// a connection of its own every 20 ms, timing each BEGIN IMMEDIATE and each
// whole append.
class Bystander {
 public:
  explicit Bystander(const fs::path& db_file)
      : wal_(db_file.string() + "-wal"), conn_(db::open(db_file)), thread_([this] { work(); }) {}
  ~Bystander() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest_wait_s = 0, longest_append_s = 0;
  long appends = 0, failures = 0;
  std::uintmax_t wal_peak = 0;

 private:
  void work() {
    while (!done_) {
      std::error_code ec;
      const auto wal = fs::file_size(wal_, ec);
      if (!ec) wal_peak = std::max(wal_peak, wal);
      const auto t = Clock::now();
      try {
        db::Transaction tx(*conn_);
        longest_wait_s = std::max(longest_wait_s, seconds_since(t));
        conn_->execute_batch("INSERT INTO tags (name) VALUES ('bench " + std::to_string(appends) + "')");
        tx.commit();
        longest_append_s = std::max(longest_append_s, seconds_since(t));
        ++appends;
      } catch (const std::exception&) {
        ++failures;
        longest_wait_s = std::max(longest_wait_s, seconds_since(t));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    conn_->execute_batch("DELETE FROM tags WHERE name LIKE 'bench %'");
  }
  fs::path wal_;
  std::unique_ptr<db::Connection> conn_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Wall time of a command run with its output to /dev/null, in seconds.
double run_seconds(const std::vector<std::string>& argv) { return bench::run_timed(argv).ms / 1000.0; }

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// From the append to one note to the watcher's event; a watcher is started
// for the root and stopped again. -1 when no event came within 10 s.
double watcher_delay(const fs::path& root, const std::shared_ptr<db::DbState>& state) {
  std::mutex mutex;
  std::condition_variable changed;
  bool fired = false;
  index::IndexWatcherState watchers;
  index::start_watching(watchers, root, state, [&](const std::vector<std::string>&) {
    std::lock_guard lock(mutex);
    fired = true;
    changed.notify_all();
  });
  // The first note the scan found.
  fs::path note;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".md") {
      note = e.path();
      break;
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t = Clock::now();
  std::ofstream(note, std::ios::app) << "\nbenchmark edit\n";
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired; });
  }
  const double delay = seconds_since(t);
  index::stop_index_watcher(watchers);
  return fired ? delay : -1;
}

// The second form: an optional cold index kept in db_path, then `scans`
// unchanged scans, each followed by the two walks of the same folder
// (`find -name '*.md'`, which reads the folders only, and `find -printf` of
// every note's size and time, which also stats each), then the watcher's
// delay `scans` times.
int scans_only(const fs::path& root, const fs::path& db_path, int scans) {
  const bool cold = !fs::exists(db_path);
  auto state = std::make_shared<db::DbState>(
      db::DbState{std::make_shared<db::ConnectionCell>(db::open(db_path)), nullptr});
  const std::atomic<bool> never{false};
  if (cold) {
    const auto t = Clock::now();
    const auto outcome = index::scan_library_index(root.string(), state->writer, "", never, {});
    std::printf("cold_index_s %.3f (indexed %u of %u)\n", seconds_since(t), outcome.indexed, outcome.total);
    std::printf("cold_index_peak_rss_mib %.1f\n", peak_rss_mib());
  }
  std::vector<double> times, names, stats;
  for (int i = 0; i < scans; ++i) {
    const auto t = Clock::now();
    const auto warm = index::scan_library_index(root.string(), state->writer, "", never, {});
    times.push_back(seconds_since(t));
    names.push_back(run_seconds({"find", root.string(), "-name", "*.md"}));
    stats.push_back(run_seconds({"find", root.string(), "-name", "*.md", "-printf", "%s %T@\n"}));
    std::printf("unchanged_scan_s %.3f (total %u); find -name %.3f s; find -printf %.3f s\n", times.back(), warm.total,
                names.back(), stats.back());
  }
  if (!times.empty()) {
    std::printf("unchanged_scan_median_s %.3f (min %.3f, %d runs); floors, medians: find -name %.3f s, "
                "find -printf %.3f s\n",
                median_of(times), *std::min_element(times.begin(), times.end()), scans, median_of(names),
                median_of(stats));
  }
  std::vector<double> delays;
  for (int i = 0; i < scans; ++i) {
    delays.push_back(watcher_delay(root, state));
    std::printf("watcher_event_s %.3f\n", delays.back());
  }
  if (!delays.empty()) std::printf("watcher_event_median_s %.3f (%d runs)\n", median_of(delays), scans);
  std::printf("peak_rss_mib %.1f\n", peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[3]) == "--scans") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return scans_only(fs::canonical(argv[1]), argv[2], std::atoi(argv[4]));
  }
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--fill-variants")) {
    std::fprintf(stderr, "usage: index_bench NOTES_DIR DB_FILE [--fill-variants]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = fs::canonical(argv[1]);
  const fs::path db_path = argv[2];
  if (fs::exists(db_path)) {
    std::fprintf(stderr, "database %s exists\n", db_path.c_str());
    return 2;
  }
  auto state = std::make_shared<db::DbState>(
      db::DbState{std::make_shared<db::ConnectionCell>(db::open(db_path)), nullptr});
  const std::atomic<bool> never{false};

  std::optional<Bystander> bystander;
  bystander.emplace(db_path);
  auto t = Clock::now();
  const auto cold = index::scan_library_index(root.string(), state->writer, "", never, {});
  const double cold_s = seconds_since(t);
  bystander->stop();
  std::printf("cold_index_s %.3f (indexed %u of %u)\n", cold_s, cold.indexed, cold.total);
  std::printf("cold_index_peak_rss_mib %.1f\n", peak_rss_mib());
  std::printf("cold_index_wal_peak_mib %.1f\n", bystander->wal_peak / 1048576.0);
  std::printf("other_writer_longest_wait_s %.3f (%ld appends, %ld failed)\n", bystander->longest_wait_s,
              bystander->appends, bystander->failures);
  std::printf("other_writer_longest_append_s %.3f\n", bystander->longest_append_s);
  bystander.reset();
  {
    std::lock_guard lock(state->writer->mutex);
    state->writer->connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  print_space(db_path);

  const fs::path prepared = db_path.string() + ".prepared";
  const fs::path filled = db_path.string() + ".floor";
  prepare_rows(db_path, prepared);
  const double bare_s = bare_fill(prepared, filled);
  std::printf("bare_fts5_fill_s %.3f (cold index %.2fx the bare fill)\n", bare_s, cold_s / bare_s);
  const double floor_s = bulk_fill(prepared, filled, {"floor", index::kFirstIndexCacheKib, -1, -1});
  std::printf("bulk_fill_floor_s %.3f (cold index %.2fx the bulk fill)\n", floor_s, cold_s / floor_s);
  const double schema_s = bulk_fill(prepared, filled, {"indexes_after", index::kFirstIndexCacheKib, -1, -1, true});
  std::printf("bulk_fill_indexes_after_s %.3f (cold index %.2fx, %.2fx the bare fill)\n", schema_s, cold_s / schema_s,
              schema_s / bare_s);
  if (argc == 4) {
    for (const FillSettings& v : {FillSettings{"cache_64mib", 65536, -1, -1}, FillSettings{"cache_128mib", 131072, -1, -1},
                                  FillSettings{"cache_8mib", 8192, -1, -1}, FillSettings{"automerge_0", 32768, 0, -1},
                                  FillSettings{"automerge_8", 32768, 8, -1}, FillSettings{"crisismerge_64", 32768, -1, 64}})
      std::printf("bulk_fill_%s_s %.3f\n", v.name, bulk_fill(prepared, filled, v));
  }
  remove_database(prepared);

  t = Clock::now();
  const auto warm = index::scan_library_index(root.string(), state->writer, "", never, {});
  std::printf("unchanged_scan_s %.3f (total %u)\n", seconds_since(t), warm.total);

  const double delay = watcher_delay(root, state);
  std::printf("watcher_event_s %.3f (%s)\n", delay, delay >= 0 ? "fired" : "no event");
  std::printf("peak_rss_mib %.1f\n", peak_rss_mib());
  state.reset();
  remove_database(db_path);
  return delay >= 0 ? 0 : 1;
}
