/*
 * Keeps embedding vectors in the database as text, keyed by content hash, and compares them with
 * source vectors. New vectors go from embed_batch, which picks the chunks, through
 * check_embeddings to store_link_vectors; the request itself is made by the caller. Reads of many
 * rows share read_link_vectors, which calls wanted and then visit for the same row, and several
 * callers pass state from one to the other on that guarantee. Chunks with the same hash share a
 * vector, so lookups work on hashes rather than chunk numbers.
 */
#include "ai/links/vectors.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::ai::links {

// An all-zero vector has no direction, so cosine similarity is undefined for it. The sum is a
// double because a float square can overflow or vanish: 1e30 squared does not fit a float.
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
    // to_chars ignores the locale and writes the shortest text that reads back as the same float,
    // so {1, 0.5} becomes [1,0.5]. It adds no terminator, hence the append up to r.ptr.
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
  // An empty array parses to an empty vector; is_valid_vector is what rejects it later.
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_ws();
      // JSON numbers only: an optional minus, no plus, no leading dot.
      if (i >= s.size() || !(s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) return std::nullopt;
      float value = 0;
      const auto r = std::from_chars(s.data() + i, s.data() + s.size(), value);
      // A number outside the float range ends here as an error, not as infinity.
      if (r.ec != std::errc()) return std::nullopt;
      out.push_back(value);
      i = static_cast<std::size_t>(r.ptr - s.data());
      skip_ws();
      // After a comma the loop demands another number, so "[1,]" is refused.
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
  // Anything but white space after the closing bracket makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  return out;
}

void read_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                       const std::function<bool(std::string_view hash)>& wanted,
                       const std::function<void(std::string_view hash, std::vector<float>&& vector)>& visit) {
  db::translate_errors([&] {
    // The rows are read once per pass: through a page cache of 1 MiB, not the
    // connection's (16–32 MiB), which would fill with pages of vector text.
    const db::ScopedCacheSize small(conn, 1024);
    auto stmt = conn.prepare_cached("SELECT content_hash,vector FROM ai_link_vectors WHERE root=?1 AND profile=?2");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, std::string(profile));
    while (stmt->executeStep()) {
      const std::string hash = db::column_text(*stmt, 0);
      const auto& column = stmt->getColumn(1);
      // Checked before wanted(), so a vector column that is not text stops the pass even on a row
      // nobody asked for.
      if (!column.isText()) throw db::DbError("Invalid column type at index 1", 0, db::DbErrorKind::conversion);
      // Asking first spares the parsing of rows that are not needed.
      if (!wanted(hash)) continue;
      // The view points into the statement's own memory and is good only until the next step, so
      // it is parsed at once.
      const std::string_view text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
      auto vector = parse_vector_text(text);
      if (!vector || !is_valid_vector(*vector)) continue;
      visit(hash, std::move(*vector));
    }
  });
}

VectorMap load_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile) {
  VectorMap map;
  // A later row with the same hash replaces the earlier one, the same rule as in StoredVectors.
  read_link_vectors(
      conn, root, profile, [](std::string_view) { return true; },
      [&](std::string_view hash, std::vector<float>&& v) { map.insert_or_assign(std::string(hash), std::move(v)); });
  return map;
}

namespace {

// The 32 bytes of a lower-case hex SHA-256, as the rows store them.
std::optional<std::array<unsigned char, 32>> digest_of(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    // Upper-case digits are refused, as is any other character.
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    // The first digit of a pair ends up in the high half: for "a3" the byte is 10 after the first
    // step, then 10 * 16 + 3 = 163.
    out[i / 2] = static_cast<unsigned char>(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace

// Only a reference to the corpus is kept, so the corpus must outlive this object, and its chunks
// must not change or the sorted index goes stale.
StoredVectors::StoredVectors(const StepCorpus& corpus, const std::filesystem::path& root, std::string profile)
    : corpus_(corpus), root_(root), profile_(std::move(profile)), by_hash_(corpus.chunks.size()) {
  for (std::size_t c = 0; c < by_hash_.size(); ++c) by_hash_[c] = static_cast<std::uint32_t>(c);
  // Sorting by hash puts chunks with the same text side by side, so one binary search finds them
  // all. For chunks 0, 1, 2 with hashes B, A, B the index is 1, 0, 2; the chunk number breaks
  // ties.
  std::sort(by_hash_.begin(), by_hash_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(corpus_.chunks[a].hash, a) < std::pair(corpus_.chunks[b].hash, b);
  });
}

std::vector<float> StoredVectors::of(db::Connection& conn, std::size_t chunk) const {
  std::vector<float> found;
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT vector FROM ai_link_vectors WHERE root=?1 AND profile=?2 AND content_hash=?3");
    stmt->bind(1, path_text::path_to_text(root_));
    stmt->bind(2, profile_);
    stmt->bind(3, corpus_.hash_hex(chunk));
    while (stmt->executeStep()) {
      const auto& column = stmt->getColumn(0);
      if (!column.isText()) throw db::DbError("Invalid column type at index 1", 0, db::DbErrorKind::conversion);
      auto v = parse_vector_text(
          std::string_view(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes())));
      if (v && is_valid_vector(*v)) found = std::move(*v);  // a later row replaces an earlier one
    }
  });
  return found;
}

void StoredVectors::compare(db::Connection& conn, const std::vector<std::vector<float>>& sources,
                            std::vector<double>& out, std::vector<bool>* present) const {
  const std::size_t width = sources.size();
  // NaN stands for "no similarity" until a valid row fills the cell. With three sources, chunk 2
  // against source 1 is at 2 * 3 + 1 = 7. With no sources the table is empty, but present is still
  // filled.
  out.assign(corpus_.chunks.size() * width, std::numeric_limits<double>::quiet_NaN());
  if (present) present->assign(corpus_.chunks.size(), false);
  // The chunks of the row's hash, found by wanted() for visit().
  std::pair<const std::uint32_t*, const std::uint32_t*> range;
  // Holds one row's similarities, computed once and then copied to all chunks that share the hash.
  std::vector<std::optional<double>> sims(width);
  read_link_vectors(
      conn, root_, profile_,
      [&](std::string_view hash) {
        const auto digest = digest_of(hash);
        if (!digest) return false;
        const auto* first = by_hash_.data();
        const auto* last = first + by_hash_.size();
        // The two searches bound the run of equal hashes in by_hash_. An empty run means that no
        // chunk has this text, and the row is skipped unparsed.
        const auto lo = std::lower_bound(first, last, *digest,
                                         [&](std::uint32_t c, const auto& d) { return corpus_.chunks[c].hash < d; });
        const auto hi = std::upper_bound(lo, last, *digest,
                                         [&](const auto& d, std::uint32_t c) { return d < corpus_.chunks[c].hash; });
        range = {lo, hi};
        return lo != hi;
      },
      [&](std::string_view, std::vector<float>&& v) {
        // An empty source vector or a comparison without a result leaves no value, which is
        // written as NaN below.
        for (std::size_t k = 0; k < width; ++k)
          sims[k] = sources[k].empty() ? std::nullopt : cosine_similarity(sources[k], v);
        for (const auto* c = range.first; c != range.second; ++c) {
          if (present) (*present)[*c] = true;
          // A later row replaces an earlier one.
          for (std::size_t k = 0; k < width; ++k)
            out[*c * width + k] = sims[k] ? *sims[k] : std::numeric_limits<double>::quiet_NaN();
        }
      });
}

std::size_t count_without_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                                  std::vector<std::array<unsigned char, 32>> hashes) {
  std::sort(hashes.begin(), hashes.end());
  // unique() only removes neighbours, so the sort must come first; the binary search below needs
  // it too.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::vector<bool> found(hashes.size());
  std::size_t at = 0;  // the row's hash, found by wanted() for visit()
  read_link_vectors(
      conn, root, profile,
      [&](std::string_view hash) {
        const auto digest = digest_of(hash);
        if (!digest) return false;
        // lower_bound gives the first hash not less than the digest, which may be another hash or
        // the end, so both are tested before the row counts as wanted.
        const auto it = std::lower_bound(hashes.begin(), hashes.end(), *digest);
        at = static_cast<std::size_t>(it - hashes.begin());
        return it != hashes.end() && *it == *digest;
      },
      [&](std::string_view, std::vector<float>&&) { found[at] = true; });
  // Flags are counted rather than rows, so several rows for one hash still count once.
  return static_cast<std::size_t>(std::count(found.begin(), found.end(), false));
}

// present needs one entry per chunk, as compare() fills it. Skipped chunks do not use up the batch
// limit.
std::vector<NoteChunk> embed_batch(const StepCorpus& corpus, const std::vector<bool>& present, ChunkTexts& texts) {
  std::vector<NoteChunk> batch;
  std::set<std::array<unsigned char, 32>> taken;
  for (std::size_t i = 0; i < corpus.chunks.size() && batch.size() < kEmbedBatch; ++i) {
    const auto& c = corpus.chunks[i];
    if (present[i] || taken.contains(c.hash)) continue;
    auto text = texts.text(i);
    if (!text) continue;  // its note changed since the scan
    // Marked only once the text was read, so if one note changed, a later chunk with the same hash
    // can still supply it.
    taken.insert(c.hash);
    batch.push_back({std::move(*text), corpus.hash_hex(i), {}});
  }
  return batch;
}

std::optional<std::string> check_embeddings(std::size_t inputs, const std::vector<std::vector<float>>& vectors) {
  // One bad vector rejects the entire response, since a wrong count would leave unclear which
  // vector belongs to which input. An empty response is refused even for zero inputs.
  if (vectors.size() != inputs || vectors.empty()) return std::string(kBadVectors);
  const std::size_t dim = vectors.front().size();
  for (const auto& v : vectors)
    if (v.size() != dim || !is_valid_vector(v)) return std::string(kBadVectors);
  return std::nullopt;
}

// vectors[i] is stored under the hash of batch[i], so both must be in the same order. Values are
// not checked here; check_embeddings has to run first. No transaction is opened, so if an insert
// throws, earlier rows stay unless the caller has one open.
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

}  // namespace quillora::ai::links
