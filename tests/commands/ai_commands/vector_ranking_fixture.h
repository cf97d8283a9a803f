// A small embedding index whose hybrid-search rankings are pinned: notes of
// shared words in a folder, one row per chunk with a vector made from the
// chunk's hash (16 floats, some of another length, one all zeros), and a few
// queries. ranking_text writes the path, score bits and reason of every hit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/knowledge/embedding_chunks.h"
#include "ai/knowledge/vector_search.h"
#include "core/hash.h"
#include "db/database.h"

namespace quillora::ai::knowledge::vector_ranking {

inline std::vector<float> vector_of(std::string_view text, std::size_t dim) {
  const auto digest = hash::sha256_raw(text);
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(digest[i % digest.size()]) / 127.5f - 0.7f;
  return v;
}

// Writes the notes under dir and their rows into the database at db_path.
inline void write_fixture(const std::filesystem::path& dir, db::Connection& conn) {
  static const char* words[] = {"明月", "春风", "山水", "river", "stone", "orbit", "知识", "会议", "alpha", "beta"};
  std::uint32_t seed = 11;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  std::filesystem::create_directories(dir / "sub");
  conn.execute_batch("BEGIN");
  for (int i = 0; i < 40; ++i) {
    std::string text;
    const std::size_t count = 4 + next() % (i % 7 == 0 ? 500 : 60);
    for (std::size_t k = 0; k < count; ++k) text += std::string(words[next() % 10]) + " ";
    const std::string rel = (i % 3 == 0 ? "sub/" : "") + std::string("n") + std::to_string(i) + ".md";
    std::ofstream(dir / rel) << text;
    const auto chunks = chunk_text(text, kChunkSize, kChunkOverlap);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::vector<float> v = vector_of(chunks[c], i == 5 ? 12 : 16);
      if (i == 9) v.assign(16, 0.0f);
      const std::string blob = embedding_to_blob(v);
      SQLite::Statement ins(conn.sqlite(),
                            "INSERT INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions) "
                            "VALUES (?1, ?2, 'h', ?3, ?4)");
      ins.bind(1, rel);
      ins.bind(2, static_cast<std::int64_t>(c));
      ins.bind(3, blob.data(), static_cast<int>(blob.size()));
      ins.bind(4, static_cast<std::int64_t>(v.size()));
      ins.exec();
    }
  }
  conn.execute_batch("COMMIT");
}

inline std::string ranking_text(db::ConnectionCell& writer, const std::filesystem::path& dir) {
  std::string out;
  char buffer[64];
  const struct {
    const char* query;
    const char* vector_text;
    const char* scope;
  } queries[] = {{"明月", "q1", nullptr}, {"river stone", "q2", nullptr}, {"会议", "q3", "sub"}, {"无关", "q4", nullptr}};
  for (const auto& q : queries) {
    VectorSearchInput in;
    in.dir = dir;
    in.dir_text = dir.string();
    in.query = q.query;
    if (q.scope) in.scope = std::string(q.scope);
    in.note_file = [&](const std::string& rel) -> std::optional<std::filesystem::path> { return dir / rel; };
    out += std::string(q.query) + ":\n";
    for (const auto& s : vector_search(writer, in, vector_of(q.vector_text, 16))) {
      std::snprintf(buffer, sizeof buffer, "%.17g", s.score);
      out += "  " + s.file_path.substr(s.file_path.rfind("n")) + " " + buffer + " " + s.quality + " " +
             s.match_reason + "\n";
    }
  }
  return out;
}

}  // namespace quillora::ai::knowledge::vector_ranking
