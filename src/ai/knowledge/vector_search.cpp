#include "ai/knowledge/vector_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "core/error.h"
#include "core/text.h"

namespace quillora::commands::ai_commands {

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

std::vector<VectorHit> scan_similar_chunks(db::Connection& c, const std::vector<float>& query) {
  std::vector<VectorHit> hits;
  const std::size_t n = query.size();
  std::vector<float> v;
  auto stmt = c.prepare_cached("SELECT rel_path, chunk_index, embedding FROM note_embeddings");
  while (stmt->executeStep()) {
    const auto path = stmt->getColumn(0);
    const auto index = stmt->getColumn(1);
    const auto blob = stmt->getColumn(2);
    if (!path.isText() || !index.isInteger() || !(blob.isBlob() || blob.isText())) continue;
    const std::size_t bytes = static_cast<std::size_t>(blob.getBytes());
    if (bytes / 4 != n) continue;
    decode_embedding(blob.getBlob(), bytes, v);
    const auto s = cosine(query.data(), v.data(), n);
    if (!s || !(*s > kSimilarityThreshold)) continue;
    hits.push_back({path.getString(), index.getInt64(), *s});
  }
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
  std::vector<VectorHit> vhits;
  {
    std::lock_guard lock(writer.mutex);
    try {
      vhits = scan_similar_chunks(*writer.connection, query_vector);
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  }
  std::vector<KnowledgeSource> keyword = search_knowledge(in.dir, in.query, kSearchHits, in.scope);
  std::vector<KnowledgeSource> records;
  if (vhits.empty()) {
    records = std::move(keyword);
  } else {
    std::stable_sort(vhits.begin(), vhits.end(), [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
    const float vmax = std::max(vhits.front().similarity, 0.01f);
    std::unordered_map<std::string, double> table;
    for (const auto& h : vhits) {
      const double v = static_cast<double>(h.similarity) / static_cast<double>(vmax) * 100.0 * 0.6;
      auto [it, fresh] = table.try_emplace(h.rel_path, 0.0);
      it->second = std::max(it->second, v);
    }
    const double kmax = keyword.empty() ? 1.0 : std::max(keyword.front().score, 0.01);
    std::vector<std::string> keys;
    for (const auto& k : keyword) {
      keys.push_back(path_below(k.file_path, in.dir_text));
      table[keys.back()] += k.score / kmax * 100.0 * 0.4;
    }
    std::unordered_map<std::string, bool> seen;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
      keyword[i].score = table[keys[i]];
      seen[keys[i]] = true;
      records.push_back(std::move(keyword[i]));
    }
    for (const auto& h : vhits) {
      if (seen.contains(h.rel_path)) continue;
      seen[h.rel_path] = true;
      if (!in_scope(h.rel_path, in.scope)) continue;
      KnowledgeSource s;
      s.title = vector_title(h.rel_path);
      s.file_path = h.rel_path;
      if (in.note_file) {
        if (auto file = in.note_file(h.rel_path)) s.snippet = text::first_chars(read_note_text(*file), 200);
      }
      s.matched_terms = {in.query};
      s.score = table[h.rel_path];
      s.quality = "vector";
      s.match_reason = similarity_reason(h.similarity);
      records.push_back(std::move(s));
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  }
  std::erase_if(records, [&](const KnowledgeSource& s) { return !in_scope(s.file_path, in.scope); });
  if (records.size() > kSearchResults) records.resize(kSearchResults);
  return records;
}

}  // namespace quillora::commands::ai_commands
