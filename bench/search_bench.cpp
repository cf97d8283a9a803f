// Search over a large library: indexes every Markdown file of a notes folder
// into a fresh database (one transaction of upsert_note, which also fills the
// CJK character index), then times queries::search_notes for a word and a CJK query.
//
//   QUILLORA_BENCH_CORPUS=/tmp/corpus build/release/bench/search_bench
//
// QUILLORA_BENCH_DB names a database file to keep: it is built there when
// missing and reused as it is when present.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/queries.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr const char* kDefaultCorpus = "/tmp/quillora-corpus-20k";

struct Library {
  fs::path dir;
  std::unique_ptr<db::Connection> conn;
  std::size_t notes = 0;
};

Library& library() {
  static Library lib = [] {
    const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
    fs::path corpus = env ? env : kDefaultCorpus;
    Library l;
    fs::path db_path;
    if (const char* keep = std::getenv("QUILLORA_BENCH_DB")) {
      db_path = keep;
      if (fs::exists(db_path)) {
        l.conn = db::open(db_path);
        l.notes = static_cast<std::size_t>(l.conn->sqlite().execAndGet("SELECT COUNT(*) FROM notes").getInt64());
        return l;
      }
    } else {
      l.dir = fs::temp_directory_path() / ("quillora-bench-" + uuid::new_v4());
      fs::create_directories(l.dir);
      db_path = l.dir / "quillora.db";
    }
    l.conn = db::open(db_path);
    auto started = std::chrono::steady_clock::now();
    l.conn->execute_batch("BEGIN DEFERRED");
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
      std::string content = bench::read_text(entry.path());
      std::string path = entry.path().string();
      db::queries::upsert_note(*l.conn, uuid::new_v4(), entry.path().stem().string(), content, path);
      ++l.notes;
    }
    l.conn->execute_batch("COMMIT");
    l.conn->execute_batch("PRAGMA optimize");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "indexed " << l.notes << " notes from " << corpus << " in " << seconds << " s\n";
    return l;
  }();
  return lib;
}

void search(benchmark::State& state, const char* query) {
  auto& lib = library();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto result = db::queries::search_notes(*lib.conn, query);
    hits = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["notes"] = static_cast<double>(lib.notes);
}

void BM_SearchWord(benchmark::State& state) { search(state, "money"); }
void BM_SearchWordRare(benchmark::State& state) { search(state, "mortgage"); }
void BM_SearchCjkTwo(benchmark::State& state) { search(state, "明月"); }
void BM_SearchCjkOne(benchmark::State& state) { search(state, "山"); }
void BM_SearchCjkPhrase(benchmark::State& state) { search(state, "明月光"); }

}  // namespace

BENCHMARK(BM_SearchWord)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchWordRare)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkTwo)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkOne)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkPhrase)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!library().dir.empty()) {
    library().conn.reset();
    fs::remove_all(library().dir, ec);
  }
  return 0;
}
