/*
 * Checks how note text is split into overlapping windows for embedding, and how vectors are stored
 * as bytes. Sizes and overlaps count characters, while the blob format is a plain run of four-byte
 * floats. Embedding rows are built from these pieces, so a change in either affects indexes
 * already stored.
 */
#include "ai/knowledge/embedding_chunks.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

// Counts code points, so expected sizes hold for multi-byte text as well.
std::vector<std::size_t> lengths(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(text::code_point_count(c));
  return out;
}

TEST(ChunkText, WindowsOf500WithOverlap50) {
  // Windows start every 450 characters. 501 characters leave 450 to 501, which is 51; 950 end
  // exactly with the second window, so no third one repeats the overlap; 951 need a third from
  // 900.
  const struct {
    std::size_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {500, {500}}, {501, {500, 51}}, {950, {500, 500}}, {951, {500, 500, 51}}, {1200, {500, 500, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(lengths(chunk_text(std::string(c.n, 'a'), 500, 50)), c.sizes) << c.n;

  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += "字";
  const auto chunks = chunk_text(cjk, 500, 50);
  EXPECT_EQ(lengths(chunks), (std::vector<std::size_t>{500, 150}));
  for (const auto& c : chunks) EXPECT_TRUE(text::is_valid_utf8(c));
}

TEST(ChunkText, TrimmedBlankWindowsDropped) {
  // Blank text still gives one empty chunk, unlike a blank window inside longer text.
  EXPECT_EQ(chunk_text("  \n ", 500, 50), std::vector<std::string>{""});
  EXPECT_EQ(chunk_text("\n hello \n", 500, 50), std::vector<std::string>{"hello"});
  // A window entirely inside a run of blanks gives no chunk; the next one takes its index.
  const std::string text = "a" + std::string(1400, ' ') + "b";
  const auto chunks = chunk_text(text, 500, 50);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].front(), 'a');
  EXPECT_EQ(chunks[1].back(), 'b');
  // A byte-order mark is not white space.
  EXPECT_EQ(chunk_text("\xEF\xBB\xBFx", 500, 50).front(), "\xEF\xBB\xBFx");
}

TEST(EmbeddingBytes, LittleEndianFloatsRoundTrip) {
  const std::string blob = embedding_to_blob({1.0f, -2.5f});
  // The length is passed explicitly because the bytes contain zeros, which would end a C string.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  EXPECT_EQ(blob_to_embedding(blob.data(), blob.size()), (std::vector<float>{1.0f, -2.5f}));
  // Seven bytes hold one whole float; the three left over are ignored.
  EXPECT_EQ(blob_to_embedding(blob.data(), 7).size(), 1u);
  EXPECT_TRUE(embedding_to_blob({}).empty());
  EXPECT_NE(content_hash("x"), content_hash("x\n"));
  EXPECT_EQ(content_hash("").size(), 64u);
}

}  // namespace
}  // namespace quillora::ai::knowledge
