// vector_scan_bench: the similarity pass of the hybrid search.
//
//   vector_scan_bench [ROWS] [DIMS...]
//
// For each dimension (default 1024 and 1536): the pass over ROWS (default
// 20,000) decoded vectors on one core, then the command's chunk scan (read,
// decode, compare) over a real SQLite file of those rows beside stepping a
// bare "SELECT embedding FROM note_embeddings" over the same rows, same run;
// the scan also on one connection alone, and the bare SELECT in four runs of
// rows on four connections side by side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/vector_search.h"
#include "db/database.h"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai::knowledge;

namespace {

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::vector<std::size_t> dims;
  for (int i = 2; i < argc; ++i) dims.push_back(std::strtoul(argv[i], nullptr, 10));
  if (dims.empty()) dims = {1024, 1536};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (const std::size_t d : dims) {
    std::vector<float> query(d);
    for (auto& x : query) x = normal(rng);
    std::vector<std::vector<float>> vectors(rows, std::vector<float>(d));
    for (auto& v : vectors)
      for (auto& x : v) x = normal(rng);
    std::size_t above = 0;
    const double pass = best_ms(5, [&] {
      above = 0;
      for (const auto& v : vectors) {
        const auto s = cosine(query.data(), v.data(), d);
        above += s && *s > kSimilarityThreshold ? 1 : 0;
      }
    });

    const fs::path db_path = fs::temp_directory_path() / ("vector_scan_bench_" + std::to_string(::getpid()) + ".db");
    auto conn = db::open(db_path);
    conn->execute_batch("BEGIN");
    {
      SQLite::Statement ins(conn->sqlite(),
                            "INSERT INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions) "
                            "VALUES (?1, 0, 'h', ?2, ?3)");
      for (std::size_t i = 0; i < rows; ++i) {
        const std::string blob = embedding_to_blob(vectors[i]);
        ins.bind(1, "n" + std::to_string(i) + ".md");
        ins.bind(2, blob.data(), static_cast<int>(blob.size()));
        ins.bind(3, static_cast<std::int64_t>(d));
        ins.exec();
        ins.reset();
      }
    }
    conn->execute_batch("COMMIT");
    std::size_t hits = 0;
    const double scan = best_ms(5, [&] { hits = scan_similar_chunks(*conn, query).size(); });
    std::size_t bytes = 0;
    const double floor = best_ms(5, [&] {
      bytes = 0;
      SQLite::Statement q(conn->sqlite(), "SELECT embedding FROM note_embeddings");
      while (q.executeStep()) bytes += static_cast<std::size_t>(q.getColumn(0).getBytes());
    });
    // The same three columns as the scan, each read, the vector's bytes touched.
    const double floor3 = best_ms(5, [&] {
      bytes = 0;
      SQLite::Statement q(conn->sqlite(), "SELECT rel_path, chunk_index, embedding FROM note_embeddings");
      while (q.executeStep()) {
        bytes += static_cast<std::size_t>(q.getColumn(0).getBytes()) + static_cast<std::size_t>(q.getColumn(1).getInt64());
        const auto blob = q.getColumn(2);
        const auto* p = static_cast<const unsigned char*>(blob.getBlob());
        bytes += static_cast<std::size_t>(blob.getBytes()) + p[0];
      }
    });
    // The scan on one connection, and the bare SELECT in four runs of rowid
    // on four read-only connections side by side (the parallel scan's floor).
    const double scan1 = best_ms(5, [&] { hits = scan_similar_chunks(*conn, query, 1).size(); });
    const double floor4 = best_ms(5, [&] {
      std::vector<std::jthread> readers;
      for (std::size_t run = 0; run < 4; ++run) {
        readers.emplace_back([&, run] {
          SQLite::Database reader(db_path.string(), SQLite::OPEN_READONLY);
          reader.exec("PRAGMA cache_size=-1024");
          SQLite::Statement q(reader, "SELECT embedding FROM note_embeddings WHERE rowid > ?1 AND rowid <= ?2");
          q.bind(1, static_cast<std::int64_t>(rows * run / 4));
          q.bind(2, static_cast<std::int64_t>(rows * (run + 1) / 4));
          std::size_t got = 0;
          while (q.executeStep()) got += static_cast<std::size_t>(q.getColumn(0).getBytes());
          if (got == 0) std::abort();
        });
      }
    });
    std::printf("%zu rows x %zu floats: similarity pass %.2f ms (%zu above 0.3); chunk scan %.2f ms (%zu hits), "
                "bare SELECT %.2f ms (%.1f MiB), ratio %.2f; bare SELECT of the scan's three columns %.2f ms; "
                "chunk scan on one connection %.2f ms (ratio %.2f); bare SELECT in 4 runs side by side %.2f ms\n",
                rows, d, pass, above, scan, hits, floor, static_cast<double>(bytes) / 1048576.0, scan / floor, floor3,
                scan1, scan1 / floor, floor4);
    conn.reset();
    fs::remove(db_path);
    fs::remove(db_path.string() + "-wal");
    fs::remove(db_path.string() + "-shm");
  }
  return 0;
}
