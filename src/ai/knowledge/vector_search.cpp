#include "ai/knowledge/vector_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <future>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "core/error.h"
#include "core/text.h"

namespace quillora::ai::knowledge {

std::optional<float> cosine(const float* q, const float* v, std::size_t n) {
  float dot = 0, qq = 0, vv = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += q[i] * v[i];
    qq += q[i] * q[i];
    vv += v[i] * v[i];
  }
  const float p = std::sqrt(qq) * std::sqrt(vv);
  if (p < 1e-9f) return std::nullopt;
  return dot / p;
}

namespace {

// Rows are compared eight at a time, one row per lane, each lane summing in
// index order as the one-row loop does: the same single-precision results.
constexpr std::size_t kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

struct ChunkHit {
  std::uint32_t path = 0;  // into ScanHits::paths
  std::int64_t chunk_index = 0;
  float similarity = 0;
};

struct ScanHits {
  std::vector<std::string> paths;
  std::vector<ChunkHit> hits;
};

// The rows of note_embeddings in [first, last) of rowid whose vector has the
// query's length and a similarity above the threshold, in row order.
ScanHits scan_range(db::Connection& c, const std::vector<float>& query, std::int64_t first, std::int64_t last) {
  ScanHits out;
  const std::size_t n = query.size();
  float qq = 0;
  for (std::size_t i = 0; i < n; ++i) qq += query[i] * query[i];
  const float q_norm = std::sqrt(qq);
  // A block of up to eight rows, value i of lane r at [i * kLanes + r].
  std::vector<Lanes> block(n);
  std::vector<float> decoded;
  std::uint32_t lane_path[kLanes];
  std::int64_t lane_chunk[kLanes];
  std::size_t lanes = 0;
  std::unordered_map<std::string, std::uint32_t> path_ids;
  std::string_view last_path;
  std::uint32_t last_id = 0;

  const auto flush = [&] {
    Lanes dot = {}, vv = {};
    for (std::size_t i = 0; i < n; ++i) {
      const Lanes v = block[i];
      dot += query[i] * v;
      vv += v * v;
    }
    for (std::size_t r = 0; r < lanes; ++r) {
      const float p = q_norm * std::sqrt(vv[r]);
      if (p < 1e-9f) continue;
      const float s = dot[r] / p;
      if (!(s > kSimilarityThreshold)) continue;
      out.hits.push_back({lane_path[r], lane_chunk[r], s});
    }
    lanes = 0;
  };

  auto stmt = c.prepare_cached(
      "SELECT rel_path, chunk_index, embedding FROM note_embeddings WHERE rowid >= ?1 AND rowid < ?2");
  stmt->bind(1, first);
  stmt->bind(2, last);
  while (stmt->executeStep()) {
    const auto path = stmt->getColumn(0);
    const auto index = stmt->getColumn(1);
    const auto blob = stmt->getColumn(2);
    if (!path.isText() || !index.isInteger() || !(blob.isBlob() || blob.isText())) continue;
    const std::size_t bytes = static_cast<std::size_t>(blob.getBytes());
    if (bytes / 4 != n) continue;
    const auto* raw = static_cast<const char*>(blob.getBlob());
    if constexpr (std::endian::native != std::endian::little) {
      decode_embedding(raw, bytes, decoded);
      raw = reinterpret_cast<const char*>(decoded.data());
    }
    for (std::size_t i = 0; i < n; ++i) std::memcpy(reinterpret_cast<float*>(&block[i]) + lanes, raw + 4 * i, 4);
    // Rows of one note come one after another: the path is kept once.
    const std::string_view text(path.getText(), static_cast<std::size_t>(path.getBytes()));
    if (out.paths.empty() || text != last_path) {
      const auto [it, fresh] = path_ids.try_emplace(std::string(text), static_cast<std::uint32_t>(out.paths.size()));
      if (fresh) out.paths.push_back(it->first);
      last_id = it->second;
      last_path = it->first;
    }
    lane_path[lanes] = last_id;
    lane_chunk[lanes] = index.getInt64();
    if (++lanes == kLanes) flush();
  }
  if (lanes) flush();  // lanes past the last row are left out
  return out;
}

// Below this many rows one connection reads them all.
constexpr std::int64_t kRowsPerRun = 4096;
constexpr unsigned kMaxRuns = 4;
// The page cache of each extra reader: every vector page is read once.
constexpr const char* kRunReaderPragmas = "PRAGMA cache_size=-1024;";

// The database file of the connection; empty for an in-memory or temporary one.
std::string database_file_of(db::Connection& c) {
  const char* name = sqlite3_db_filename(c.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

// The scan in up to `runs` runs of rowid, the first on `c`, each other on a
// read-only connection of its own and a thread, the results joined in row
// order: the same hits and paths as one pass. Reading the rows is nearly all
// of the scan, and SQLite steps one statement on one core.
ScanHits scan_hits(db::Connection& c, const std::vector<float>& query, unsigned runs) {
  std::int64_t low = 0, high = -1;
  {
    auto bounds = c.prepare_cached("SELECT min(rowid), max(rowid) FROM note_embeddings");
    if (bounds->executeStep() && !bounds->getColumn(0).isNull()) {
      low = bounds->getColumn(0).getInt64();
      high = bounds->getColumn(1).getInt64();
    }
  }
  if (high < low) return {};
  const std::int64_t span = high - low + 1;
  if (runs == 0) {
    runs = static_cast<unsigned>(std::clamp<std::int64_t>(span / kRowsPerRun, 1, kMaxRuns));
    runs = std::min(runs, std::max(1u, std::thread::hardware_concurrency()));
  }
  const std::string file = database_file_of(c);
  if (runs <= 1 || file.empty()) return scan_range(c, query, low, high + 1);

  std::vector<std::int64_t> edges(runs + 1);
  for (unsigned i = 0; i <= runs; ++i) edges[i] = low + span * i / runs;
  edges[runs] = high + 1;
  std::vector<ScanHits> found(runs);
  std::vector<std::exception_ptr> failed(runs);
  {
    std::vector<std::jthread> readers;
    for (unsigned i = 1; i < runs; ++i) {
      readers.emplace_back([&, i] {
        try {
          auto reader = db::open_reader(file);
          db::set_file_mapping(*reader, false);
          reader->execute_batch(kRunReaderPragmas);
          found[i] = scan_range(*reader, query, edges[i], edges[i + 1]);
        } catch (...) {
          failed[i] = std::current_exception();
        }
      });
    }
    try {
      found[0] = scan_range(c, query, edges[0], edges[1]);
    } catch (...) {
      failed[0] = std::current_exception();
    }
  }
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);

  // A note whose rows straddle two runs keeps the id its first row gave it.
  ScanHits out = std::move(found[0]);
  std::unordered_map<std::string, std::uint32_t> path_ids;
  for (std::uint32_t i = 0; i < out.paths.size(); ++i) path_ids.emplace(out.paths[i], i);
  for (unsigned run = 1; run < runs; ++run) {
    ScanHits& more = found[run];
    std::vector<std::uint32_t> ids(more.paths.size());
    for (std::size_t i = 0; i < more.paths.size(); ++i) {
      const auto [it, fresh] = path_ids.try_emplace(more.paths[i], static_cast<std::uint32_t>(out.paths.size()));
      if (fresh) out.paths.push_back(std::move(more.paths[i]));
      ids[i] = it->second;
    }
    for (ChunkHit h : more.hits) {
      h.path = ids[h.path];
      out.hits.push_back(h);
    }
  }
  return out;
}

}  // namespace

std::vector<VectorHit> scan_similar_chunks(db::Connection& c, const std::vector<float>& query, unsigned runs) {
  const ScanHits scanned = scan_hits(c, query, runs);
  std::vector<VectorHit> hits;
  hits.reserve(scanned.hits.size());
  for (const auto& h : scanned.hits) hits.push_back({scanned.paths[h.path], h.chunk_index, h.similarity});
  return hits;
}

std::string similarity_reason(float similarity) {
  const float pct = similarity * 100.0f;
  return "向量相似度 " + std::to_string(static_cast<long long>(std::nearbyint(pct))) + "%";
}

namespace {

std::string vector_title(const std::string& rel_path) {
  const auto slash = rel_path.rfind('/');
  std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
  while (name.size() >= 3 && name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

}  // namespace

std::vector<KnowledgeSource> vector_search(db::ConnectionCell& writer, const VectorSearchInput& in,
                                           const std::vector<float>& query_vector) {
  // The keyword walk needs neither the lock nor the scan: it runs beside it.
  auto keyword_search = std::async(std::launch::async, [&] { return search_knowledge(in.dir, in.query, kSearchHits, in.scope); });
  ScanHits scanned;
  {
    std::lock_guard lock(writer.mutex);
    // Every vector row is read once: through the page cache, not a mapping
    // that would keep each page it touched (the vectors are 1.2 GiB at 88k
    // notes). The mapping is a matter of memory only, so a failure to change
    // it is ignored.
    auto map = [&](bool mapped) {
      try {
        db::set_file_mapping(*writer.connection, mapped);
      } catch (const std::exception&) {
      }
    };
    map(false);
    try {
      scanned = scan_hits(*writer.connection, query_vector, 0);
    } catch (const std::exception& e) {
      map(true);
      throw Error(e.what());
    }
    map(true);
  }
  std::vector<KnowledgeSource> keyword = keyword_search.get();
  const auto& vhits = scanned.hits;
  std::vector<KnowledgeSource> records;
  if (vhits.empty()) {
    records = std::move(keyword);
  } else {
    // Each note's best chunk: its highest similarity, the first hit in row
    // order to reach it. Sorted by falling similarity (equal ones in row
    // order), the hits give each note first at its best chunk: the notes in
    // that order are the notes ordered by their best chunk, so only the
    // notes are ordered, and only as far as the answer reaches.
    constexpr std::uint32_t kNoHit = UINT32_MAX;
    struct Best {
      float similarity = 0;
      std::uint32_t hit = kNoHit;
    };
    std::vector<Best> best(scanned.paths.size());
    float top = vhits.front().similarity;
    for (std::uint32_t i = 0; i < vhits.size(); ++i) {
      const ChunkHit& h = vhits[i];
      Best& b = best[h.path];
      if (b.hit == kNoHit || h.similarity > b.similarity) b = {h.similarity, i};
      top = std::max(top, h.similarity);
    }
    const float vmax = std::max(top, 0.01f);
    const auto vector_part = [&](float similarity) {
      return static_cast<double>(similarity) / static_cast<double>(vmax) * 100.0 * 0.6;
    };
    const double kmax = keyword.empty() ? 1.0 : std::max(keyword.front().score, 0.01);
    std::vector<std::string> keys;
    for (const auto& k : keyword) keys.push_back(path_below(k.file_path, in.dir_text));
    // The keyword notes' scores; a note found by both adds its vector part.
    std::unordered_map<std::string_view, double> table;
    for (const auto& key : keys) table.try_emplace(key, 0.0);
    std::vector<std::uint32_t> vector_only;
    for (std::uint32_t p = 0; p < best.size(); ++p) {
      if (best[p].hit == kNoHit) continue;
      const auto found = table.find(scanned.paths[p]);
      if (found == table.end())
        vector_only.push_back(p);
      else
        found->second = vector_part(best[p].similarity);
    }
    for (std::size_t i = 0; i < keyword.size(); ++i) table[keys[i]] += keyword[i].score / kmax * 100.0 * 0.4;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
      keyword[i].score = table[keys[i]];
      records.push_back(std::move(keyword[i]));
    }
    // Vector-only notes are taken best first and the final sort is stable,
    // so past the first kSearchResults of them in scope none can be returned.
    const auto comes_later = [&](std::uint32_t a, std::uint32_t b) {
      const Best &x = best[a], &y = best[b];
      return x.similarity < y.similarity || (x.similarity == y.similarity && x.hit > y.hit);
    };
    std::make_heap(vector_only.begin(), vector_only.end(), comes_later);
    std::size_t taken = 0;
    for (auto end = vector_only.end(); taken < kSearchResults && end != vector_only.begin(); --end) {
      std::pop_heap(vector_only.begin(), end, comes_later);
      const std::uint32_t p = *(end - 1);
      const std::string& rel_path = scanned.paths[p];
      if (!in_scope(rel_path, in.scope)) continue;
      ++taken;
      KnowledgeSource s;
      s.title = vector_title(rel_path);
      s.file_path = rel_path;
      if (in.note_file) {
        if (auto file = in.note_file(rel_path)) s.snippet = text::first_chars(read_note_text(*file), 200);
      }
      s.matched_terms = {in.query};
      s.score = vector_part(best[p].similarity);
      s.quality = "vector";
      s.match_reason = similarity_reason(best[p].similarity);
      records.push_back(std::move(s));
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  }
  std::erase_if(records, [&](const KnowledgeSource& s) { return !in_scope(s.file_path, in.scope); });
  if (records.size() > kSearchResults) records.resize(kSearchResults);
  return records;
}

}  // namespace quillora::ai::knowledge
