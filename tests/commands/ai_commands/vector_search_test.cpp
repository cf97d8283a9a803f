// The hybrid search over a pinned embedding index: paths, score bits and
// reasons, as the one-row-at-a-time scan gave them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>

#include "commands/ai_commands/vector_ranking_fixture.h"
#include "db/database.h"
#include "support/temp_dir.h"

namespace quillora::ai::knowledge {
namespace {

// The fixture draws its words from a fixed seed, so the lists are repeatable; changing its words,
// seed or chunk sizes means new expected text. Scores are printed with 17 digits, enough to show a
// change in the last bit. The numbers add up from a keyword and a vector part: n3.md has 92.105,
// which is 60 more than n33.md, whose reason is the same and whose score is 32.105. The query 会议
// runs in scope "sub", so just notes with numbers divisible by three appear there.
TEST(VectorSearchTest, PinnedRankingsOfASmallIndex) {
  testing::TempDir dir;
  // Declared after dir, so the connection is closed before the folder holding its file goes away.
  auto writer = std::make_shared<db::ConnectionCell>(db::open(dir.path() / "q.db"));
  vector_ranking::write_fixture(dir.path() / "notes", *writer->connection);
  EXPECT_EQ(vector_ranking::ranking_text(*writer, dir.path() / "notes"), R"(明月:
  n0.md 97.846616715492388 strong 正文完整短语命中、正文命中 8 次
  n2.md 95.26315789473685 good 正文完整短语命中、正文命中 5 次
  n22.md 93.687643546574577 good 正文完整短语命中、正文命中 5 次
  n7.md 88.577949703016529 strong 正文完整短语命中、正文命中 8 次
  n35.md 86.916922258759826 strong 正文完整短语命中、正文命中 8 次
  n6.md 84.657130777496832 good 正文完整短语命中、正文命中 6 次
  n13.md 82.08707677844555 good 正文完整短语命中、正文命中 5 次
  n32.md 81.053959541410293 good 正文完整短语命中、正文命中 3 次
  n14.md 80.436672014846309 strong 正文完整短语命中、正文命中 8 次
  n31.md 79.938041180734189 good 正文完整短语命中、正文命中 4 次
  n38.md 79.343800397585142 good 正文完整短语命中、正文命中 4 次
  n29.md 76.614026084529115 good 正文完整短语命中、正文命中 6 次
river stone:
  n22.md 87.888464987399317 strong 正文完整短语命中、多关键词共同出现、正文命中 10 次
  n35.md 84.747518262255568 strong 正文完整短语命中、多关键词共同出现、正文命中 21 次
  n6.md 81.436087245265924 strong 正文完整短语命中、多关键词共同出现、正文命中 13 次
  n14.md 76.618208376307877 strong 正文完整短语命中、多关键词共同出现、正文命中 19 次
  n0.md 74.640295768609391 strong 正文完整短语命中、多关键词共同出现、正文命中 18 次
  n29.md 73.839192276231969 strong 正文完整短语命中、多关键词共同出现、正文命中 16 次
  n7.md 72.631578947368425 good 正文命中 14 次
  n24.md 70.021398236577255 strong 正文完整短语命中、多关键词共同出现、正文命中 15 次
  n32.md 69.382074634606482 strong 正文完整短语命中、多关键词共同出现、正文命中 5 次
  n2.md 67.295456320625874 strong 正文完整短语命中、多关键词共同出现、正文命中 14 次
  n1.md 66.888311185846135 strong 正文完整短语命中、多关键词共同出现、正文命中 17 次
  n12.md 66.258390196802452 strong 正文完整短语命中、多关键词共同出现、正文命中 9 次
会议:
  n3.md 92.10526315789474 good 正文完整短语命中、正文命中 3 次
  n21.md 81.604414030405877 strong 正文完整短语命中、正文命中 8 次
  n6.md 78.395854986561801 strong 正文完整短语命中、正文命中 8 次
  n27.md 74.950643298692398 strong 正文完整短语命中、正文命中 8 次
  n30.md 55.724124049104141 vector 向量相似度 52%
  n36.md 45.223280918278341 vector 向量相似度 43%
  n24.md 40 strong 正文完整短语命中、正文命中 8 次
  n0.md 40 strong 正文完整短语命中、正文命中 8 次
  n9.md 36.842105263157897 good 正文完整短语命中、正文命中 6 次
  n33.md 32.10526315789474 good 正文完整短语命中、正文命中 3 次
  n12.md 32.10526315789474 good 正文完整短语命中、正文命中 3 次
  n18.md 32.10526315789474 good 正文完整短语命中、正文命中 3 次
无关:
  n39.md 60 vector 向量相似度 53%
  n27.md 59.893091123614688 vector 向量相似度 53%
  n26.md 56.533506159242492 vector 向量相似度 50%
  n35.md 54.477645343538448 vector 向量相似度 48%
  n14.md 52.175421616733125 vector 向量相似度 46%
  n37.md 50.713981757105898 vector 向量相似度 45%
  n28.md 49.223757694032287 vector 向量相似度 43%
  n24.md 46.032278587641507 vector 向量相似度 40%
  n20.md 42.674163382714163 vector 向量相似度 37%
  n7.md 40.997965531595241 vector 向量相似度 36%
  n0.md 37.532581647739505 vector 向量相似度 33%
  n22.md 36.248280047670441 vector 向量相似度 32%
)");
}

// Notes of equal best similarity come in the row order of their best chunks
// (not of their first rows), a keyword note adds its vector part, and the
// vector-only notes stop at twelve in scope.
TEST(VectorSearchTest, EqualSimilaritiesKeepTheRowOrderOfEachNotesBestChunk) {
  testing::TempDir dir;
  const auto notes = dir.path() / "notes";
  std::filesystem::create_directories(notes);
  auto writer = std::make_shared<db::ConnectionCell>(db::open(dir.path() / "q.db"));
  // Measured against exact, high has a cosine of 1/√2, shown as 71%, low has 1/√5, about 45%, and
  // exact itself has 100%.
  const std::vector<float> low{1, 2}, high{1, 1}, exact{1, 0};
  // c.md owns the first row, but its best chunk is the fourth. Ordering ties by first row would
  // put c before a; ordering by best chunk puts a before c, as expected below.
  std::vector<std::pair<std::string, const std::vector<float>*>> rows{
      {"c.md", &low}, {"a.md", &high}, {"b.md", &high}, {"c.md", &high}, {"d.md", &exact}};
  // Thirteen more ties overfill the result, so the cut is tested as well as the order.
  for (int i = 0; i < 13; ++i) rows.emplace_back("t" + std::to_string(10 + i) + ".md", &high);
  std::int64_t chunk = 0;
  for (const auto& [rel, vector] : rows) {
    // Just b.md contains the query word, which makes it the one keyword note. The second c.md row
    // rewrites its file with the same text.
    std::ofstream(notes / rel) << (rel == "b.md" ? "zzz zzz zzz" : "words");
    const std::string blob = embedding_to_blob(*vector);
    SQLite::Statement ins(writer->connection->sqlite(),
                          "INSERT INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions) "
                          "VALUES (?1, ?2, 'h', ?3, 2)");
    ins.bind(1, rel);
    // One counter runs over all rows, so the two c.md rows get different chunk indexes.
    ins.bind(2, chunk++);
    ins.bind(3, blob.data(), static_cast<int>(blob.size()));
    ins.exec();
  }
  const auto order = [&](std::optional<std::string> scope) {
    VectorSearchInput in;
    in.dir = notes;
    in.dir_text = notes.string();
    in.query = "zzz";
    in.scope = std::move(scope);
    in.note_file = [&](const std::string& rel) -> std::optional<std::filesystem::path> { return notes / rel; };
    std::string out;
    for (const auto& s : vector_search(*writer, in, exact)) {
      const auto name = std::filesystem::path(s.file_path).filename().string();
      const bool vector_only = s.quality == "vector";
      // Drops ".md", then keeps the percentage after the last blank of a vector reason; keyword
      // notes get a fixed word, so their score rules can change without touching this test.
      out += name.substr(0, name.size() - 3) + " " +
             (vector_only ? s.match_reason.substr(s.match_reason.rfind(' ') + 1) : "keyword") + "\n";
    }
    return out;
  };
  // Twelve lines in all: b, d, a, c and t10 to t17. The ties t18 to t22 fall off the end.
  EXPECT_EQ(order(std::nullopt),
            "b keyword\nd 100%\na 71%\nc 71%\nt10 71%\nt11 71%\nt12 71%\nt13 71%\nt14 71%\nt15 71%\nt16 71%\nt17 71%\n");
  // Vector-only notes out of scope are passed over without counting (the
  // keyword note's full path holds the folder's "t" and stays).
  EXPECT_EQ(order("t"), "b keyword\nt10 71%\nt11 71%\nt12 71%\nt13 71%\nt14 71%\nt15 71%\nt16 71%\nt17 71%\nt18 71%\nt19 71%\n"
                        "t20 71%\n");
}

// The scan in runs of rows on several connections gives the hits of one pass,
// in the same order, also where a note's rows straddle two runs and where
// rowids have gaps; more runs than rows leave runs empty.
TEST(VectorSearchTest, RunsSideBySideGiveTheHitsOfOnePass) {
  testing::TempDir dir;
  auto conn = db::open(dir.path() / "q.db");
  vector_ranking::write_fixture(dir.path() / "notes", *conn);
  conn->execute_batch("DELETE FROM note_embeddings WHERE id % 5 = 2");
  const std::vector<float> query(16, 1.0f);
  // A single run is the reference that the split scans must reproduce.
  const auto one = scan_similar_chunks(*conn, query, 1);
  // Guards against comparing empty or tiny lists, which would agree whatever the split did.
  ASSERT_GT(one.size(), 20U);
  // The similarity is written as its raw bits, since std::to_string on a float keeps six decimals
  // and would hide small differences. Keeping the list order in the text makes a changed order
  // fail too.
  const auto text = [](const std::vector<VectorHit>& hits) {
    std::string out;
    for (const auto& h : hits)
      out += h.rel_path + "#" + std::to_string(h.chunk_index) + " " + std::to_string(std::bit_cast<std::uint32_t>(h.similarity)) + "\n";
    return out;
  };
  for (unsigned runs : {2U, 3U, 7U, 40U}) EXPECT_EQ(text(scan_similar_chunks(*conn, query, runs)), text(one)) << runs;
}

}  // namespace
}  // namespace quillora::ai::knowledge
