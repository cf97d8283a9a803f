#include "ai/links/vectors.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::commands::ai_commands::links {

bool is_valid_vector(const std::vector<float>& v) {
  if (v.empty()) return false;
  double sum = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  return sum != 0;
}

std::string vector_text(const std::vector<float>& v) {
  std::string out = "[";
  char buffer[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v[i]);
    out.append(buffer, r.ptr);
  }
  out += ']';
  return out;
}

std::optional<std::vector<float>> parse_vector_text(std::string_view s) {
  std::vector<float> out;
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  skip_ws();
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  skip_ws();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_ws();
      // JSON numbers only: an optional minus, no plus, no leading dot.
      if (i >= s.size() || !(s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) return std::nullopt;
      float value = 0;
      const auto r = std::from_chars(s.data() + i, s.data() + s.size(), value);
      if (r.ec != std::errc()) return std::nullopt;
      out.push_back(value);
      i = static_cast<std::size_t>(r.ptr - s.data());
      skip_ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_ws();
  if (i != s.size()) return std::nullopt;
  return out;
}

VectorMap load_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile) {
  VectorMap map;
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("SELECT content_hash,vector FROM ai_link_vectors WHERE root=?1 AND profile=?2");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, std::string(profile));
    while (stmt->executeStep()) {
      std::string hash = db::column_text(*stmt, 0);
      const auto& column = stmt->getColumn(1);
      if (!column.isText()) throw db::DbError("Invalid column type at index 1", 0, db::DbErrorKind::conversion);
      const std::string_view text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
      auto vector = parse_vector_text(text);
      if (!vector || !is_valid_vector(*vector)) continue;
      map.insert_or_assign(std::move(hash), std::move(*vector));
    }
  });
  return map;
}

std::vector<NoteChunk> embed_batch(const ChunkLists& chunks, const VectorMap& vectors) {
  std::vector<NoteChunk> batch;
  std::unordered_set<std::string> taken;
  for (const auto& list : chunks)
    for (const auto& c : list) {
      if (vectors.contains(c.hash) || taken.contains(c.hash)) continue;
      taken.insert(c.hash);
      batch.push_back(c);
      if (batch.size() == kEmbedBatch) return batch;
    }
  return batch;
}

std::optional<std::string> check_embeddings(std::size_t inputs, const std::vector<std::vector<float>>& vectors) {
  if (vectors.size() != inputs || vectors.empty()) return std::string(kBadVectors);
  const std::size_t dim = vectors.front().size();
  for (const auto& v : vectors)
    if (v.size() != dim || !is_valid_vector(v)) return std::string(kBadVectors);
  return std::nullopt;
}

void store_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                        const std::vector<NoteChunk>& batch, const std::vector<std::vector<float>>& vectors) {
  const std::string key = path_text::path_to_text(root);
  db::translate_errors([&] {
    for (std::size_t i = 0; i < batch.size() && i < vectors.size(); ++i) {
      auto stmt = conn.prepare_cached(
          "INSERT OR REPLACE INTO ai_link_vectors(root,profile,content_hash,chunk_index,vector) "
          "VALUES(?1,?2,?3,0,?4)");
      stmt->bind(1, key);
      stmt->bind(2, std::string(profile));
      stmt->bind(3, batch[i].hash);
      stmt->bind(4, vector_text(vectors[i]));
      stmt->exec();
    }
  });
}

}  // namespace quillora::commands::ai_commands::links
