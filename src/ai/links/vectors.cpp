#include "ai/links/vectors.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <unordered_map>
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

void read_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                       const std::function<bool(std::string_view hash)>& wanted,
                       const std::function<void(std::string_view hash, std::vector<float>&& vector)>& visit) {
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("SELECT content_hash,vector FROM ai_link_vectors WHERE root=?1 AND profile=?2");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, std::string(profile));
    while (stmt->executeStep()) {
      const std::string hash = db::column_text(*stmt, 0);
      const auto& column = stmt->getColumn(1);
      if (!column.isText()) throw db::DbError("Invalid column type at index 1", 0, db::DbErrorKind::conversion);
      if (!wanted(hash)) continue;
      const std::string_view text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
      auto vector = parse_vector_text(text);
      if (!vector || !is_valid_vector(*vector)) continue;
      visit(hash, std::move(*vector));
    }
  });
}

VectorMap load_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile) {
  VectorMap map;
  read_link_vectors(
      conn, root, profile, [](std::string_view) { return true; },
      [&](std::string_view hash, std::vector<float>&& v) { map.insert_or_assign(std::string(hash), std::move(v)); });
  return map;
}

void load_chunk_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                        StepCorpus& corpus) {
  std::unordered_map<std::string_view, std::ptrdiff_t> slot;
  for (const auto& c : corpus.chunks) slot.emplace(c.hash, -1);
  read_link_vectors(
      conn, root, profile, [&](std::string_view hash) { return slot.contains(hash); },
      [&](std::string_view hash, std::vector<float>&& v) {
        auto& at = slot.find(hash)->second;  // a later row replaces an earlier one
        if (at >= 0 && corpus.vectors[static_cast<std::size_t>(at)].size == v.size()) {
          std::copy(v.begin(), v.end(), corpus.vector_values.begin() +
                                            static_cast<std::ptrdiff_t>(corpus.vectors[static_cast<std::size_t>(at)].begin));
          return;
        }
        at = static_cast<std::ptrdiff_t>(corpus.vectors.size());
        corpus.vectors.push_back({corpus.vector_values.size(), v.size()});
        corpus.vector_values.insert(corpus.vector_values.end(), v.begin(), v.end());
      });
  for (auto& c : corpus.chunks) c.vector = slot.find(c.hash)->second;
}

std::size_t count_without_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                                  std::unordered_set<std::string> hashes) {
  read_link_vectors(
      conn, root, profile, [&](std::string_view hash) { return hashes.contains(std::string(hash)); },
      [&](std::string_view hash, std::vector<float>&&) { hashes.erase(std::string(hash)); });
  return hashes.size();
}

std::vector<NoteChunk> embed_batch(const StepCorpus& corpus) {
  std::vector<NoteChunk> batch;
  std::unordered_set<std::string_view> taken;
  for (std::size_t i = 0; i < corpus.chunks.size(); ++i) {
    const auto& c = corpus.chunks[i];
    if (c.vector >= 0 || !taken.insert(c.hash).second) continue;
    batch.push_back({std::string(c.text), c.hash, {}});
    if (batch.size() == kEmbedBatch) break;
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
