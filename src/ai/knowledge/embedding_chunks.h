// The shared rules of the embedding index: overlapping chunks of a note's
// trimmed text (lengths in code points), the note's content hash and the
// little-endian float bytes of a vector.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ai::knowledge {

inline constexpr std::size_t kChunkSize = 500;
inline constexpr std::size_t kChunkOverlap = 50;

// Never empty: a text of at most `size` characters (or size 0) is one chunk;
// windows made only of White_Space are dropped.
std::vector<std::string> chunk_text(std::string_view text, std::size_t size, std::size_t overlap);
// SHA-256 of the untrimmed text, lower-case hex.
std::string content_hash(std::string_view text);
std::string embedding_to_blob(const std::vector<float>& vector);
// Groups of 4 bytes as little-endian floats; 1 to 3 bytes left over are ignored.
std::vector<float> blob_to_embedding(const void* bytes, std::size_t size);
// The same into `out`, reusing its storage.
void decode_embedding(const void* bytes, std::size_t size, std::vector<float>& out);

}  // namespace quillora::ai::knowledge
