/*
 * Cuts text into overlapping windows for embedding and converts vectors to and from their stored
 * bytes. chunk_text first records where each code point starts and then slices the trimmed text at
 * those offsets, so a window never splits a UTF-8 sequence. The byte layout is little-endian on
 * every host: embedding_to_blob writes it by shifting, and decode_embedding reverses it for both
 * decoding functions.
 */
#include "ai/knowledge/embedding_chunks.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "core/text.h"

namespace quillora::ai::knowledge {

std::vector<std::string> chunk_text(std::string_view input, std::size_t size, std::size_t overlap) {
  const std::string t = text::trim_white_space(input);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < t.size(); ++i)
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t n = starts.size();
  if (size == 0 || n <= size) return {t};
  // With size 500 and overlap 50 the step is 450, so 1000 code points give the windows 0-500,
  // 450-950 and 900-1000. An overlap of `size` or more falls back to 1, since the loop must
  // advance.
  const std::size_t step = size > overlap ? size - overlap : 1;
  std::vector<std::string> chunks;
  for (std::size_t s = 0; s < n; s += step) {
    const bool last = s + size >= n;
    const std::size_t from = starts[s];
    const std::size_t to = last ? t.size() : starts[s + size];
    std::string_view window(t.data() + from, to - from);
    bool blank = true;
    for (char32_t c : text::to_u32(window))
      if (!text::is_white_space(c)) {
        blank = false;
        break;
      }
    if (!blank) chunks.emplace_back(window);
    // A further step could only yield a tail that this window already covers.
    if (last) break;
  }
  return chunks;
}

std::string content_hash(std::string_view text) { return hash::sha256_hex(text); }

std::string embedding_to_blob(const std::vector<float>& vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> blob_to_embedding(const void* bytes, std::size_t size) {
  std::vector<float> out;
  decode_embedding(bytes, size, out);
  return out;
}

void decode_embedding(const void* bytes, std::size_t size, std::vector<float>& out) {
  out.resize(size / 4);
  // The stored order is this host's own, so the bytes are copied whole; memcpy asks no alignment
  // of the source.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), bytes, out.size() * 4);
    return;
  }
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = std::uint32_t(p[i * 4]) | std::uint32_t(p[i * 4 + 1]) << 8 |
                               std::uint32_t(p[i * 4 + 2]) << 16 | std::uint32_t(p[i * 4 + 3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
}

}  // namespace quillora::ai::knowledge
