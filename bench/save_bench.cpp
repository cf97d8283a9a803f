// Saving a note in a large library against the bare durable write.
//
// Copies a corpus notes folder into a temporary folder, indexes every note in
// one transaction, then times:
//   BM_SaveNote        note_repository::save_note: atomic write (temp file,
//                      fsync, backup, rename, folder fsync), upsert with CJK
//                      index, backlinks and full-text triggers, one transaction
//   BM_BareDurableWrite the same bytes written to a temp file, fsync, rename
//                      onto the note and fsync of the folder
//
//   QUILLORA_BENCH_CORPUS=/tmp/corpus20k build/release/bench/save_bench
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

#include "core/uuid.h"
#include "db/database.h"
#include "db/queries.h"
#include "library/note_repository.h"
#include "library/portable_names.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr const char* kDefaultCorpus = "/tmp/corpus20k";
constexpr std::size_t kSampleNotes = 200;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    l.dir = fs::temp_directory_path() / ("quillora-save-bench-" + uuid::new_v4());
    l.root = l.dir / "notes";
    fs::create_directories(l.dir);
    fs::copy(corpus, l.root, fs::copy_options::recursive);
    l.conn = db::open(l.dir / "quillora.db");
    l.conn->sqlite().exec("BEGIN");
    for (auto& e : fs::recursive_directory_iterator(l.root)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      std::string content = slurp(e.path());
      db::queries::upsert_note(*l.conn, uuid::new_v4(), note_repository::note_title_from_path(e.path()), content,
                               e.path().native());
      if (l.sample.size() < kSampleNotes) l.sample.emplace_back(e.path(), content);
      ++l.notes;
    }
    l.conn->sqlite().exec("COMMIT");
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

BENCHMARK(BM_BareDurableWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveNote)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
