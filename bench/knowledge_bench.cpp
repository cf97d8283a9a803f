// knowledge_bench: the knowledge base over a real notes folder.
//
//   knowledge_bench [CORPUS] [QUERY] [--no-reports]
//
// Times ai_knowledge_search's operation warm (second run) beside
// `rg -j1 -i -F -c` with every term of the same query over the same folder,
// each local report, and two embedding builds of the folder into a fresh
// database (the first with 1,536-float vectors from an in-process embedder,
// the second with nothing changed) beside `sha256sum` over the same files,
// with the writer mutex's longest hold, and the hybrid search over the first
// build's index (the whole command, its chunk scan and its keyword part,
// median of 5). Peak RSS is reported after each step.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ai/knowledge/embedding_index.h"
#include "ai/knowledge/graph_insights.h"
#include "ai/knowledge/graph_report.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/knowledge_health.h"
#include "ai/knowledge/knowledge_search.h"
#include "ai/knowledge/memory_profile.h"
#include "ai/knowledge/organize_suggestions.h"
#include "ai/knowledge/query_terms.h"
#include "ai/knowledge/topic_map.h"
#include "ai/knowledge/vector_search.h"
#include "bench_support.h"
#include "db/database.h"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai::knowledge;

namespace {

using bench::peak_mib;
using bench::quoted;
using bench::seconds;

// Each measured line after this reports its own peak, not the reports'.
void fresh_peak() {
  malloc_trim(0);
  bench::reset_peak();
}

double median_of(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds(f));
  return bench::median(times);
}

void report(const char* name, double s) { std::printf("%-34s %8.3f s   peak %7.1f MiB\n", name, s, peak_mib()); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = argc > 1 ? argv[1] : "/tmp/quillora-corpus-20k";
  const std::string query = argc > 2 ? argv[2] : "明月 春风";
  std::printf("corpus %s, query \"%s\"\n", corpus.c_str(), query.c_str());

  std::size_t hits = 0;
  seconds([&] { hits = knowledge_search(corpus, query, std::nullopt).size(); });  // cold
  report("ai_knowledge_search (warm)", seconds([&] { hits = knowledge_search(corpus, query, std::nullopt).size(); }));
  std::string rg = "rg -j1 -i -F -c";
  for (const auto& t : extract_terms(query)) rg += " -e " + quoted(t);
  rg += " " + quoted(corpus.string()) + " > /dev/null";
  report("rg -j1 -i -F -c (all terms)", seconds([&] { (void)std::system(rg.c_str()); }));
  std::printf("  hits %zu\n", hits);

  // --no-reports: the search, the builds and the hybrid search only.
  const bool reports = !(argc > 3 && std::string_view(argv[3]) == "--no-reports");
  if (reports) {
  report("ai_topic_map", seconds([&] { (void)topic_map(corpus, corpus.string(), query); }));
  report("ai_graph_insights", seconds([&] { (void)graph_insights(corpus, corpus.string()); }));
  report("ai_graph_ai_report", seconds([&] { (void)graph_report(load_knowledge_corpus(corpus)); }));
  report("ai_knowledge_health", seconds([&] { (void)knowledge_health(load_knowledge_corpus(corpus)); }));
  report("ai_organize_suggestions", seconds([&] { (void)organize_suggestions(load_knowledge_corpus(corpus)); }));
  report("ai_memory_profile", seconds([&] { (void)memory_profile(load_knowledge_corpus(corpus), std::time(nullptr)); }));
  }

  const fs::path db_path = fs::temp_directory_path() / ("knowledge_bench_" + std::to_string(::getpid()) + ".db");
  {
    auto writer = std::make_shared<db::ConnectionCell>(db::open(db_path));
    std::size_t vector_bytes = 0;
    auto embed = [&](const std::vector<std::string>& texts) {
      std::vector<std::vector<float>> out;
      for (const auto& t : texts) {
        std::vector<float> v(1536);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((t.size() * 31 + i * 7) % 97) / 97.0f;
        vector_bytes += v.size() * 4;
        out.push_back(std::move(v));
      }
      return out;
    };
    EmbeddingBuildSummary first;
    fresh_peak();
    report("embedding build (full, 1536 floats)", seconds([&] { first = build_embedding_index(*writer, corpus, embed); }));
    std::printf("  %zu rows, vectors %.1f MiB\n", first.embedded, static_cast<double>(vector_bytes) / 1048576.0);

    // The hybrid search over that index: the whole command, its chunk scan
    // and its keyword part, median of 5 each.
    {
      const std::vector<float> qv = embed({query}).front();
      VectorSearchInput in;
      in.dir = corpus;
      in.dir_text = corpus.string();
      in.query = query;
      in.note_file = [&](const std::string& rel) -> std::optional<fs::path> { return corpus / rel; };
      std::size_t results = 0, chunk_hits = 0;
      fresh_peak();
      const double whole = median_of(5, [&] { results = vector_search(*writer, in, qv).size(); });
      const double whole_peak = peak_mib();  // the command's own, before the parts run alone
      const double scan = median_of(5, [&] {
        std::lock_guard lock(writer->mutex);
        chunk_hits = scan_similar_chunks(*writer->connection, qv).size();
      });
      // The scan as the command runs it, through the page cache, not the mapping.
      const double unmapped = median_of(5, [&] {
        std::lock_guard lock(writer->mutex);
        db::set_file_mapping(*writer->connection, false);
        chunk_hits = scan_similar_chunks(*writer->connection, qv).size();
        db::set_file_mapping(*writer->connection, true);
      });
      const double keyword = median_of(5, [&] { (void)search_knowledge(corpus, query, kSearchHits); });
      std::printf("%-34s %8.3f s   peak %7.1f MiB (with the parts alone %.1f MiB)\n", "ai_vector_search (median of 5)",
                  whole, whole_peak, peak_mib());
      std::printf("  chunk scan %.3f s mapped, %.3f s unmapped (%zu chunks above 0.3), keyword part %.3f s, %zu results\n",
                  scan, unmapped, chunk_hits, keyword, results);
    }

    // The longest hold of the writer mutex during the second build.
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread probe([&] {
      while (!done) {
        const auto start = std::chrono::steady_clock::now();
        { std::lock_guard lock(writer->mutex); }
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    fresh_peak();
    report("embedding build (nothing changed)", seconds([&] { (void)build_embedding_index(*writer, corpus, embed); }));
    done = true;
    probe.join();
    std::printf("  longest wait for the writer mutex %.3f s\n", longest);
    const std::string sha = "find " + quoted(corpus.string()) + " -type f -iname '*.md' -print0 | xargs -0 sha256sum > /dev/null";
    report("sha256sum over the same files", seconds([&] { (void)std::system(sha.c_str()); }));
  }
  fs::remove(db_path);
  fs::remove(db_path.string() + "-wal");
  fs::remove(db_path.string() + "-shm");
  return 0;
}
