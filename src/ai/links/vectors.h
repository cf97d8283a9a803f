// The embedding phase's vector cache in ai_link_vectors, per root and
// profile: reading it into packed float arrays (rows that do not parse or
// hold an invalid vector are skipped), choosing the next batch of at most 16
// distinct chunks without a vector, checking a response, and storing it.
// Vectors are written as compact JSON arrays of the shortest float forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/links/retrieval.h"

namespace quillora::db {
class Connection;
}

namespace quillora::ai::links {

inline constexpr std::size_t kEmbedBatch = 16;
inline constexpr std::string_view kEmbedFailedPrefix = "向量请求失败：";
inline constexpr std::string_view kEmbedFailedSuffix = "。可关闭向量检索后重新分析";
inline constexpr std::string_view kBadVectors = "向量接口返回数量、维度或数值异常。可关闭向量检索后重新分析";

bool is_valid_vector(const std::vector<float>& v);
std::string vector_text(const std::vector<float>& v);
// nullopt when the text is not a JSON array of numbers fitting a float.
std::optional<std::vector<float>> parse_vector_text(std::string_view text);

// Streams the rows of root and profile: `visit` gets each row whose hash is
// `wanted` and whose vector is valid, in row order.
void read_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                       const std::function<bool(std::string_view hash)>& wanted,
                       const std::function<void(std::string_view hash, std::vector<float>&& vector)>& visit);
VectorMap load_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile);
// The stored vectors of a corpus's chunks, not held: each use reads them
// again. of() gives one chunk's vector (the last valid row of its hash);
// compare() makes one pass over the rows of root and profile, comparing each
// valid vector with the given vectors of source chunks.
class StoredVectors {
 public:
  StoredVectors(const StepCorpus& corpus, const std::filesystem::path& root, std::string profile);
  // Empty when the chunk's hash has no valid vector.
  std::vector<float> of(db::Connection& conn, std::size_t chunk) const;
  // out[chunk * sources.size() + k]: the cosine similarity of the chunk's
  // vector with sources[k], NaN where either is missing; present[chunk]: the
  // chunk has a valid vector.
  void compare(db::Connection& conn, const std::vector<std::vector<float>>& sources, std::vector<double>& out,
               std::vector<bool>* present) const;

 private:
  const StepCorpus& corpus_;
  std::filesystem::path root_;
  std::string profile_;
  std::vector<std::uint32_t> by_hash_;  // chunk numbers by hash
};
// How many distinct hashes (raw SHA-256; repeats count once) have no valid
// vector.
std::size_t count_without_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                                  std::vector<std::array<unsigned char, 32>> hashes);

// The next chunks to embed: the first distinct hashes without a vector whose
// texts can still be read.
std::vector<NoteChunk> embed_batch(const StepCorpus& corpus, const std::vector<bool>& present, ChunkTexts& texts);

// The failure text, or nullopt when the response is accepted.
std::optional<std::string> check_embeddings(std::size_t inputs, const std::vector<std::vector<float>>& vectors);

void store_link_vectors(db::Connection& conn, const std::filesystem::path& root, std::string_view profile,
                        const std::vector<NoteChunk>& batch, const std::vector<std::vector<float>>& vectors);

}  // namespace quillora::ai::links
