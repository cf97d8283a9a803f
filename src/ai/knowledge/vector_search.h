// Hybrid search: cosine similarity of the query vector against every stored
// chunk of note_embeddings (one full scan under the writer mutex, in up to
// four runs of rows read side by side; single precision, strict threshold
// 0.3) mixed with the keyword hits, 60 for the best vector note and 40 for the
// best keyword note. The scan compares eight rows at a time, one per lane,
// each summed in index order; the keyword walk runs on its own thread beside
// it, without the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/knowledge/knowledge_search.h"
#include "db/connection.h"
#include "db/database.h"

namespace quillora::ai::knowledge {

inline constexpr float kSimilarityThreshold = 0.3f;

struct VectorHit {
  std::string rel_path;
  std::int64_t chunk_index = 0;
  float similarity = 0;
};

// Similarity of two vectors of one length, summed in index order; nullopt
// when the norm product is below 1e-9.
std::optional<float> cosine(const float* q, const float* v, std::size_t n);

// Every row whose vector has the query's length and a similarity above 0.3,
// in row order. The rows are read in `runs` runs side by side, each beyond
// the first on a read-only connection of its own (0: one run per 4,096 rows,
// at most 4; an in-memory database is read in one).
std::vector<VectorHit> scan_similar_chunks(db::Connection& c, const std::vector<float>& query, unsigned runs = 0);

// "向量相似度 85%".
std::string similarity_reason(float similarity);

struct VectorSearchInput {
  std::filesystem::path dir;  // the folder as the page passed it
  std::string dir_text;
  std::string query;  // trimmed
  std::optional<std::string> scope;
  // The file to read a vector-only snippet from, nullopt outside the root.
  std::function<std::optional<std::filesystem::path>(const std::string& rel_path)> note_file;
};

std::vector<KnowledgeSource> vector_search(db::ConnectionCell& writer, const VectorSearchInput& in,
                                           const std::vector<float>& query_vector);

}  // namespace quillora::ai::knowledge
