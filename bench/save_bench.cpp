// Saving a note in a large library against the bare durable write.
//
// Copies a corpus notes folder into a temporary folder, indexes it with the
// library scan, then times:
//   BM_SaveNote        note_repository::save_note: atomic write (temp file,
//                      fsync, backup, rename, folder fsync), upsert with CJK
//                      index, backlinks and full-text triggers, one transaction
//   BM_BareDurableWrite the same bytes written to a temp file, fsync, rename
//                      onto the note and fsync of the folder
//
//   BM_SaveRowsOnly    the database part of a save alone (one transaction of
//                      upsert and backlinks), to show where the time goes
//   BM_BareUpdate      the floor of the rows: one UPDATE of the note's content
//                      through the full-text triggers in its own transaction
//   BM_SaveFloor       the floor of a save: the bare durable write and then the
//                      bare update of the same bytes
//
// Target: BM_SaveNote within 1.3 times BM_SaveFloor.
//
//   QUILLORA_BENCH_CORPUS=/tmp/corpus20k build/release/bench/save_bench
//
// QUILLORA_BENCH_DIR names a folder to keep the copied and indexed library
// in; a folder that already holds one is reused as it is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/note_text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "index/library_scan.h"
#include "library/note_repository.h"
#include "db/note_links.h"
#include "db/note_rows.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr const char* kDefaultCorpus = "/tmp/corpus20k";
constexpr std::size_t kSampleNotes = 200;

struct Library {
  fs::path dir;
  fs::path root;
  std::unique_ptr<db::Connection> conn;
  std::vector<std::pair<fs::path, std::string>> sample;
  std::size_t notes = 0;
  ~Library() {
    conn.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Library& library() {
  static Library l;
  static const bool ready = [] {
    const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
    const fs::path corpus = env ? env : kDefaultCorpus;
    const char* keep = std::getenv("QUILLORA_BENCH_DIR");
    fs::path dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("quillora-save-bench-" + uuid::new_v4());
    if (!keep) l.dir = dir;  // removed at exit
    l.root = dir / "notes";
    const bool reuse = fs::exists(dir / "quillora.db");
    fs::create_directories(dir);
    if (!reuse) fs::copy(corpus, l.root, fs::copy_options::recursive);
    l.root = fs::canonical(l.root);
    auto cell = std::make_shared<db::ConnectionCell>(db::open(dir / "quillora.db"));
    const std::atomic<bool> never{false};
    if (!reuse) index::scan_library_index(l.root.string(), cell, "", never, {});
    l.conn = std::move(cell->connection);
    for (auto& e : fs::recursive_directory_iterator(l.root)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      if (l.sample.size() < kSampleNotes) l.sample.emplace_back(e.path(), bench::read_text(e.path()));
      ++l.notes;
    }
    std::cerr << "library of " << l.notes << " notes in " << l.root << "\n";
    return true;
  }();
  (void)ready;
  return l;
}

void sync_dir(const fs::path& d) {
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(fd);
  ::close(fd);
}

void bare_durable_write(const fs::path& target, const std::string& bytes) {
  const fs::path temp = target.parent_path() / ("." + target.filename().native() + ".bench-tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  sync_dir(target.parent_path());
}

void BM_SaveNote(benchmark::State& state) {
  Library& l = library();
  std::size_t i = 0, n = 0;
  for (auto _ : state) {
    auto& [path, content] = l.sample[i++ % l.sample.size()];
    auto saved = note_repository::save_note(*l.conn, path, content + "\n\nedit " + std::to_string(n++) + " [[诗]]");
    benchmark::DoNotOptimize(saved);
  }
  state.counters["notes"] = static_cast<double>(l.notes);
}

void BM_BareDurableWrite(benchmark::State& state) {
  Library& l = library();
  std::size_t i = 0, n = 0;
  for (auto _ : state) {
    auto& [path, content] = l.sample[i++ % l.sample.size()];
    bare_durable_write(path, content + "\n\nedit " + std::to_string(n++) + " [[诗]]");
  }
}

void BM_SaveRowsOnly(benchmark::State& state) {
  Library& l = library();
  std::size_t i = 0, n = 0;
  for (auto _ : state) {
    auto& [path, content] = l.sample[i++ % l.sample.size()];
    const std::string body = content + "\n\nedit " + std::to_string(n++) + " [[诗]]";
    l.conn->sqlite().exec("BEGIN DEFERRED");
    db::queries::upsert_note(*l.conn, uuid::new_v4(), "t", body, path.native());
    auto id = db::queries::note_id_by_path(*l.conn, path.native());
    db::queries::update_backlinks(*l.conn, *id, note_text::extract_wiki_links(body));
    l.conn->sqlite().exec("COMMIT");
  }
}

void bare_update(db::Connection& conn, const fs::path& path, const std::string& body) {
  auto& sql = conn.sqlite();
  sql.exec("BEGIN IMMEDIATE");
  SQLite::Statement update(sql, "UPDATE notes SET content = ?1 WHERE file_path = ?2");
  update.bind(1, body);
  update.bind(2, path.native());
  update.exec();
  sql.exec("COMMIT");
}

void BM_BareUpdate(benchmark::State& state) {
  Library& l = library();
  std::size_t i = 0, n = 0;
  for (auto _ : state) {
    auto& [path, content] = l.sample[i++ % l.sample.size()];
    bare_update(*l.conn, path, content + "\n\nedit " + std::to_string(n++) + " [[诗]]");
  }
}

void BM_SaveFloor(benchmark::State& state) {
  Library& l = library();
  std::size_t i = 0, n = 0;
  for (auto _ : state) {
    auto& [path, content] = l.sample[i++ % l.sample.size()];
    const std::string body = content + "\n\nedit " + std::to_string(n++) + " [[诗]]";
    bare_durable_write(path, body);
    bare_update(*l.conn, path, body);
  }
}

BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareDurableWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveNote)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveRowsOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
