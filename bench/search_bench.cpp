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
#include "db/note_rows.h"
#include "db/search.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// Used only when a database has to be built and QUILLORA_BENCH_CORPUS is unset. The folder must
// exist then, because recursive_directory_iterator throws on a missing one.
constexpr const char* kDefaultCorpus = "/tmp/quillora-corpus-20k";

struct Library {
  // Set only for a temporary database. main deletes this folder when it is non-empty, so it must
  // stay empty for a database kept through QUILLORA_BENCH_DB.
  fs::path dir;
  std::unique_ptr<db::Connection> conn;
  std::size_t notes = 0;
};

// The function-local static is built on the first call and shared by every benchmark after it. The
// benchmarks call this before their timing loop, so opening or indexing never counts as search
// time.
Library& library() {
  static Library lib = [] {
    const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
    fs::path corpus = env ? env : kDefaultCorpus;
    Library l;
    fs::path db_path;
    if (const char* keep = std::getenv("QUILLORA_BENCH_DB")) {
      db_path = keep;
      // An existing file is taken as it is: the corpus is not read, so QUILLORA_BENCH_CORPUS has
      // no effect here and the note count comes from the table.
      if (fs::exists(db_path)) {
        l.conn = db::open(db_path);
        l.notes = static_cast<std::size_t>(l.conn->sqlite().execAndGet("SELECT COUNT(*) FROM notes").getInt64());
        return l;
      }
    } else {
      // The random UUID gives each run its own folder, so runs at the same time do not share a
      // database.
      l.dir = fs::temp_directory_path() / ("quillora-bench-" + uuid::new_v4());
      fs::create_directories(l.dir);
      db_path = l.dir / "quillora.db";
    }
    l.conn = db::open(db_path);
    auto started = std::chrono::steady_clock::now();
    // Without an open transaction SQLite would commit statement by statement, which is far slower
    // over a large corpus.
    l.conn->execute_batch("BEGIN DEFERRED");
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
      // The comparison is case-sensitive: "a.md" is indexed, "a.MD" is not.
      if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
      std::string content = bench::read_text(entry.path());
      std::string path = entry.path().string();
      db::queries::upsert_note(*l.conn, uuid::new_v4(), entry.path().stem().string(), content, path);
      ++l.notes;
    }
    l.conn->execute_batch("COMMIT");
    // Lets SQLite refresh its planner statistics, where it finds that useful, before the first
    // search is timed. It runs before the clock is read below, so the printed seconds cover
    // reading, inserting, commit and this step.
    l.conn->execute_batch("PRAGMA optimize");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "indexed " << l.notes << " notes from " << corpus << " in " << seconds << " s\n";
    return l;
  }();
  return lib;
}

// Times one fixed query. The hit count of the last iteration is reported beside the time, so a
// change in speed can be told from a change in what was found.
void search(benchmark::State& state, const char* query) {
  auto& lib = library();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto result = db::queries::search_notes(*lib.conn, query);
    hits = result.size();
    // Keeps the compiler from dropping a result that is otherwise used only for its size.
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["notes"] = static_cast<double>(lib.notes);
}

// Words of the corpus's mails, `bytes` long: a pasted page of text.
std::string pasted_text(std::size_t bytes) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "money", "market", "report", "with",
                                 "server", "mortgage", "of", "and", "meeting", "please", "reply"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    // Steps through the 15 words in a fixed, scattered order, so each run builds the same text: i
    // = 0, 1, 2, 3 give indexes 0, 7, 14 and 22 % 15 = 7, or "the with reply with".
    out += kWords[(i * 7 + i / 3) % std::size(kWords)];
    out += ' ';
  }
  // The loop stops at or past the size, so this trims to exactly `bytes` and may cut the last
  // word. For 8 bytes, "the with " has 9 and becomes "the with".
  out.resize(bytes);
  return out;
}

// Like search, but a query that throws does not end the run: hits stays 0, the message becomes the
// row's label, and the time shown is that of the refusal.
void search_text(benchmark::State& state, const std::string& query) {
  auto& lib = library();
  std::size_t hits = 0;
  std::string failure;
  for (auto _ : state) {
    try {
      hits = db::queries::search_notes(*lib.conn, query).size();
    } catch (const std::exception& e) {
      failure = e.what();  // a query refused as too long
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["query_bytes"] = static_cast<double>(query.size());
  if (!failure.empty()) state.SetLabel(failure);
}

// `bytes` of the longest note's text from its middle, cut at spaces: a
// passage pasted from a note, found in it.
std::string passage_of_longest_note(std::size_t bytes) {
  auto& lib = library();
  // SQLite's length() counts characters of text, while the offsets below count bytes. The query
  // runs before search_text starts its loop, so it is not timed.
  std::string content =
      lib.conn->sqlite().execAndGet("SELECT content FROM notes ORDER BY length(content) DESC LIMIT 1").getString();
  std::size_t from = content.find(' ', content.size() / 2);
  if (from == std::string::npos) from = 0;
  std::string out = content.substr(from + 1, bytes);
  // Drops the last, possibly cut word. With 4 bytes from "aa bb cc dd ee", the space at 8 is found
  // from the middle, "dd e" is taken and "dd" returned. A piece without a space is returned whole,
  // since rfind then gives npos.
  return out.substr(0, out.rfind(' '));
}

void BM_SearchWord(benchmark::State& state) { search(state, "money"); }
// Common words, which a long note holds thousands of times.
void BM_SearchThe(benchmark::State& state) { search(state, "the"); }
void BM_SearchTheQuick(benchmark::State& state) { search(state, "the quick"); }
void BM_SearchFourWords(benchmark::State& state) { search(state, "the quick brown fox"); }
void BM_SearchTenWords(benchmark::State& state) {
  search(state, "the quick brown fox jumps over the lazy dog again");
}
// Pasted text: range(0) bytes of words, or one token of that many bytes.
void BM_SearchPasted(benchmark::State& state) { search_text(state, pasted_text(static_cast<std::size_t>(state.range(0)))); }
void BM_SearchPassage(benchmark::State& state) {
  search_text(state, passage_of_longest_note(static_cast<std::size_t>(state.range(0))));
}
// No space breaks the run of letters, so the length of a single word grows here, not the number of
// words as in BM_SearchPasted.
void BM_SearchOneToken(benchmark::State& state) {
  search_text(state, std::string(static_cast<std::size_t>(state.range(0)), 'q'));
}
void BM_SearchWordRare(benchmark::State& state) { search(state, "mortgage"); }
void BM_SearchCjkTwo(benchmark::State& state) { search(state, "明月"); }
void BM_SearchCjkOne(benchmark::State& state) { search(state, "山"); }
void BM_SearchCjkPhrase(benchmark::State& state) { search(state, "明月光"); }
// Two frequent characters that stand together in few notes.
void BM_SearchCjkRarePair(benchmark::State& state) { search(state, "月光"); }
void BM_SearchCjkRarerPair(benchmark::State& state) { search(state, "不山"); }

}  // namespace

// Nine repetitions are reduced to their aggregates, such as mean, median and deviation; the
// library picks the iterations in each.
BENCHMARK(BM_SearchWord)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchWordRare)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkTwo)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkOne)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkPhrase)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkRarePair)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCjkRarerPair)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchThe)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTheQuick)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchFourWords)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTenWords)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
// Sizes double from 256 to 4096 bytes, five rows in all. The fixed three iterations bound the
// running time even where a long query is slow.
BENCHMARK(BM_SearchPasted)->Unit(benchmark::kMillisecond)->RangeMultiplier(2)->Range(1 << 8, 1 << 12)->Iterations(3);
BENCHMARK(BM_SearchPassage)->Unit(benchmark::kMillisecond)->RangeMultiplier(2)->Range(1 << 6, 1 << 12)->Iterations(3);
BENCHMARK(BM_SearchOneToken)->Unit(benchmark::kMillisecond)->RangeMultiplier(2)->Range(1 << 8, 1 << 12)->Iterations(3);

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv. Whatever is left is reported as unknown and
  // ends the run before any indexing.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!library().dir.empty()) {
    // The connection must close before its folder is removed, since SQLite still has the files
    // open. The error code keeps a failed removal from throwing.
    library().conn.reset();
    fs::remove_all(library().dir, ec);
  }
  return 0;
}
