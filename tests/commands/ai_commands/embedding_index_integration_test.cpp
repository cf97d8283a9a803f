/*
 * Runs the embedding index through its commands against a real database and a local embedding
 * peer. A build compares the notes on disk with the stored rows, embeds what changed in batches,
 * and replaces rows only when all vectors are there; vector search then merges those rows with
 * keyword hits. The tests look at the table directly to show that failed, killed or overtaken
 * builds leave consistent rows. Later fixtures extend the first one: HeldBuildTest pauses the peer
 * in the middle of a build, VectorSearchTest plants rows with chosen similarities.
 */
#include "ai/knowledge/embedding_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "access/notes_root.h"
#include "ai/knowledge/embedding_chunks.h"
#include "commands/ai/knowledge_commands.h"
#include "commands/ai_commands/knowledge_fixture.h"
#include "ai/knowledge/vector_search.h"
#include "core/hash.h"

namespace quillora::ai::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::AiPeer;
using testing::error_of;
using testing::value_of;

struct EmbeddingTest : commands::ai_commands::KnowledgeCommandsTest {
  // Expects success, since value_of unwraps the reply. Tests of a failing build call the command
  // themselves and use error_of.
  Json build(Json extra = Json::object()) {
    Json a = with_peer({{"dirPath", root_text()}});
    for (auto& [k, v] : extra.items()) a[k] = v;
    return value_of(call("ai_build_embeddings", a));
  }
  // A snapshot of the rows as one ordered string, vectors included, so comparing two calls detects
  // any change. An empty table gives "".
  std::string table() {
    return text_of(
        "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT rel_path || ':' || chunk_index || ':' || content_hash || ':' "
        "|| hex(embedding) || ':' || dimensions AS r FROM note_embeddings ORDER BY rel_path, chunk_index)");
  }
  // Reads the number of inputs in each embedding request from the given request index on; requests
  // to other targets are skipped.
  std::vector<std::size_t> batch_sizes(std::size_t from = 0) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = from; i < peer.requests().size(); ++i)
      if (peer.requests()[i].target.ends_with("/embeddings")) sizes.push_back(peer.body(i)["input"].size());
    return sizes;
  }
  // A scripted reply with n equal vectors, numbered from 0. Choosing n below the batch size makes
  // the reply incomplete.
  static testing::ScriptedResponse vectors(std::size_t n, std::size_t dims = 3) {
    Json data = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> v(dims, 0.5f);
      data.push_back(Json{{"index", i}, {"embedding", v}});
    }
    return AiPeer::reply(200, Json{{"data", data}}.dump());
  }
};

TEST_F(EmbeddingTest, BatchesOfTwentyThenUpToDate) {
  for (int i = 0; i < 45; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  const Json first = build();
  EXPECT_EQ(first, Json::parse(R"({"embedded":45,"notes_updated":45,"status":"completed","total_notes":45})"));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(peer.body(0)["model"], "text-embedding-3-small");
  EXPECT_EQ(int_of("SELECT dimensions FROM note_embeddings WHERE rel_path = 'n1.md'"), 3);

  const auto requests = peer.requests().size();
  // Unchanged hashes mean no request at all, which the count on the next line confirms.
  EXPECT_EQ(build(), Json::parse(R"({"embedded":0,"notes_updated":0,"status":"up_to_date","total_notes":45})"));
  EXPECT_EQ(peer.requests().size(), requests);
  // A current index still needs an endpoint.
  EXPECT_EQ(error_of(call("ai_build_embeddings", {{"dirPath", root_text()}, {"baseUrl", "https://ai.invalid"}})),
            "请先在设置中配置 API Key");
  // An Anthropic endpoint can keep a current index, but not embed.
  EXPECT_EQ(build({{"baseUrl", peer.anthropic_base_url()}})["status"], "up_to_date");
  // One added newline changes the content hash and makes this note stale, so the build now has to
  // embed and the Anthropic endpoint fails.
  write("n0.md", "note 0\n");
  const auto before = table();
  Json anthropic = with_peer({{"dirPath", root_text()}});
  anthropic["baseUrl"] = peer.anthropic_base_url();
  EXPECT_EQ(error_of(call("ai_build_embeddings", anthropic)),
            "Anthropic Messages 接口不提供嵌入模型，请为向量搜索配置 OpenAI 兼容服务");
  EXPECT_EQ(table(), before);
}

TEST_F(EmbeddingTest, ShrunkRenamedTrashedAndBlankNotes) {
  // 1200 characters give windows from 0, 450 and 900, hence the three rows expected below.
  write("sub/long.md", std::string(1200, 'x'));
  write("keep.md", "keep");
  write("Note.MD", "upper");
  write("back\\slash.md", "named with a backslash");
  build();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_embeddings WHERE rel_path = 'sub/long.md'"), 3);
  // The rows of a note share one hash, taken over the whole note rather than each chunk, so an
  // edit anywhere marks all its chunks stale.
  EXPECT_EQ(int_of("SELECT COUNT(DISTINCT content_hash) FROM note_embeddings WHERE rel_path = 'sub/long.md'"), 1);
  EXPECT_EQ(text_of("SELECT content_hash FROM note_embeddings WHERE rel_path = 'keep.md'"), hash::sha256_hex("keep"));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_embeddings WHERE rel_path IN ('Note.MD', 'back\\slash.md')"), 2);

  // 900 characters need only two windows. The old third row must go, or search would still find
  // text the note no longer has.
  write("sub/long.md", std::string(900, 'y'));
  // A rename is seen as one path gone and one added, so the note is embedded again although its
  // text is the same.
  fs::rename(root_ / "keep.md", root_ / "kept.md");
  // The trash folder is left out at any depth, not just directly under the root.
  fs::create_directories(root_ / "deep" / ".trash");
  fs::rename(root_ / "Note.MD", root_ / "deep" / ".trash" / "Note.MD");
  // A note of white space only loses its rows and is not counted in total_notes either.
  write("back\\slash.md", "   \n");
  const Json second = build();
  EXPECT_EQ(second["notes_updated"], 2);  // long.md and kept.md
  EXPECT_EQ(second["total_notes"], 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_embeddings WHERE rel_path = 'sub/long.md'"), 2);
  EXPECT_EQ(text_of("SELECT group_concat(rel_path) FROM (SELECT DISTINCT rel_path FROM note_embeddings ORDER BY 1)"),
            "kept.md,sub/long.md");
}

TEST_F(EmbeddingTest, IncompleteRepliesLeaveTheTableAsItWas) {
  for (int i = 0; i < 25; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  build();
  for (int i = 0; i < 25; ++i) write("n" + std::to_string(i) + ".md", "changed " + std::to_string(i));
  // Holds the rows of the old text. Each note has changed by now, so a partial save would show up
  // in the comparison.
  const auto before = table();
  // Fewer vectors than inputs in the second batch, then an empty vector in the first.
  peer.enqueue(vectors(20));
  // 25 notes make batches of 20 and 5. The first is answered in full, and the second, one vector
  // short, must discard the first as well.
  peer.enqueue(vectors(4));
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}}))), kIncompleteEmbeddings);
  EXPECT_EQ(table(), before);
  // An item with an empty vector counts as incomplete too, instead of being stored with zero
  // dimensions.
  peer.enqueue(AiPeer::reply(200, R"({"data":[{"index":0,"embedding":[]}]})"));
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}}))), kIncompleteEmbeddings);
  peer.enqueue(AiPeer::reply(500, "down"));
  EXPECT_TRUE(error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}}))).starts_with("嵌入服务返回错误"));
  EXPECT_EQ(table(), before);
}

TEST_F(EmbeddingTest, DatabaseFaultsRollBack) {
  build();  // empty
  write("a.md", std::string(20000, 'a'));
  // Caps the database at its present size, so it cannot grow for the vectors: 4096 floats take
  // 16,384 bytes in each row.
  const auto pages = int_of("PRAGMA page_count");
  exec("PRAGMA max_page_count = " + std::to_string(pages));
  peer.enqueue(vectors(40, 4096));
  const auto text = error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}})));
  EXPECT_TRUE(text.starts_with("保存嵌入失败: ")) << text;
  // The failed write leaves no rows of the note behind, not even those that might still have
  // fitted.
  EXPECT_EQ(table(), "");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_embeddings"), 0);
}

TEST_F(EmbeddingTest, OnlyTheNotesRootItself) {
  write("sub/a.md", "a");
  // Stored paths are relative to the notes root, so a build from a subfolder would record the same
  // note under another path. Search applies the same rule.
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", (root_ / "sub").string()}}))),
            "嵌入索引目录必须是当前笔记库");
  EXPECT_EQ(error_of(call("ai_vector_search", with_peer({{"query", "a"}, {"dirPath", (root_ / "sub").string()}}))),
            "嵌入索引目录必须是当前笔记库");
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", (root_ / "nope").string()}}))), "笔记目录不存在");
  // From here on there is no database, and commands must answer with an error instead of using the
  // missing connection.
  app.db.reset();
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}}))), "数据库状态不可用");
  EXPECT_EQ(error_of(call("ai_get_growth_trend", Json::object())), "数据库状态不可用");
}

TEST_F(EmbeddingTest, KilledBuildLeavesWholeNotesAndTheNextBuildFinishes) {
  // After the rewrite below each note has 902 characters and two chunks, 298 in all: 14 full
  // batches and a last one of 18. The remainder matters, because the child recognises the last
  // batch by its smaller size.
  for (int i = 0; i < 149; ++i) write("n" + std::to_string(i) + ".md", std::string(1200, static_cast<char>('a' + i % 20)));
  build();
  for (int i = 0; i < 149; ++i) write("n" + std::to_string(i) + ".md", std::string(900, static_cast<char>('a' + i % 20)) + "v2");
  const fs::path marker = dir_.path() / "embedded";
  const fs::path db_path = dir_.path() / "quillora.db";
  // The child opens its own connection, as an SQLite connection must not be used across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No exception may leave the child, and _exit skips destructors and the test runner's cleanup,
    // which belong to the parent.
    try {
      db::ConnectionCell cell(db::open(db_path));
      // Answers at once with fixed vectors, without the peer. 512 floats a row make the save long
      // enough to be worth interrupting.
      auto embed = [&](const std::vector<std::string>& texts) {
        if (texts.size() < kEmbedBatch) std::ofstream(marker) << "x";  // the last batch
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(512, 0.25f));
      };
      build_embedding_index(cell, root_, embed);
    } catch (...) {
    }
    ::_exit(0);
  }
  // Waits for the child's last batch, but at most 30 seconds, so a child that fails early does not
  // hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the child a moment to move from embedding to saving. The kill may land before, during or
  // after the commit, and the checks below hold in each case.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(child, SIGKILL);
  // Waiting for the child reaps it and ensures it no longer holds the database when the parent
  // reads.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Every note holds one hash across gap-free chunk indexes.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM (SELECT rel_path FROM note_embeddings GROUP BY rel_path "
                   "HAVING COUNT(DISTINCT content_hash) != 1 OR MAX(chunk_index) + 1 != COUNT(*))"),
            0);
  const Json next = build();
  // Completed, or up to date when the child committed before the kill.
  EXPECT_TRUE(next["status"] == "completed" || next["status"] == "up_to_date") << next.dump();
  // 149 notes with two chunks each. The old text had three, so leftovers would raise the count.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_embeddings"), 298);
  EXPECT_EQ(build()["status"], "up_to_date");
}

// A build that waits on the service while the test acts.
struct HeldBuildTest : EmbeddingTest {
  fs::path other = dir_.path() / "other library";
  // The event handler runs on the thread of the build, while the test reads the list from its own.
  std::mutex events_mutex;
  std::vector<Json> events;

  void SetUp() override {
    EmbeddingTest::SetUp();
    fs::create_directories(other);
    app.events = [this](std::string_view event, const Json& payload, std::optional<std::string>) {
      // Other events would upset the exact counts the tests make.
      if (event != kEmbeddingBuildEvent) return;
      std::lock_guard lock(events_mutex);
      events.push_back(payload);
    };
  }
  void write_other(int count) {
    for (int i = 0; i < count; ++i)
      std::ofstream(other / ("b" + std::to_string(i) + ".md"), std::ios::binary) << "第二个笔记库 " << i;
  }
  // Starts a build on another thread and returns once the peer holds a request. Pausing comes
  // first, or the build could finish unobserved. The caller must resume the peer before it takes
  // the reply; a future from std::async also waits in its destructor.
  std::future<bridge::Reply> start_held(const fs::path& root) {
    peer.pause();
    auto reply = std::async(std::launch::async, [this, a = with_peer({{"dirPath", root.string()}})] {
      return call("ai_build_embeddings", a);
    });
    EXPECT_TRUE(peer.wait_held(1));
    return reply;
  }
};

TEST_F(HeldBuildTest, SwitchedLibraryKeepsTheOpenLibrarysIndex) {
  write_other(30);
  // The table holds one library at a time: after this build it contains only the 30 notes of the
  // other folder.
  path_policy::switch_notes_root(*policy, other);
  build({{"dirPath", fs::canonical(other).string()}});
  const auto other_rows = table();
  ASSERT_EQ(int_of("SELECT COUNT(DISTINCT rel_path) FROM note_embeddings"), 30);

  // The first library's 40-note build is waiting on its second batch when the user switches back.
  path_policy::switch_notes_root(*policy, root_);
  for (int i = 0; i < 40; ++i) write("a" + std::to_string(i) + ".md", "# 第一个 " + std::to_string(i) + "\n[[b" + std::to_string(i) + "]]");
  peer.enqueue(vectors(20));
  auto reply = start_held(root_);
  // The switch happens while the request is held, so the vectors arrive for a library that is no
  // longer open. Saving them would replace the other library's rows.
  path_policy::switch_notes_root(*policy, other);
  peer.resume();
  EXPECT_EQ(error_of(reply.get()), kEmbeddingLibrarySwitched);
  EXPECT_EQ(table(), other_rows);

  // The refusal leaves nothing blocked: a fresh build of the first library embeds its 40 notes.
  path_policy::switch_notes_root(*policy, root_);
  EXPECT_EQ(build()["notes_updated"], 40);
}

TEST_F(HeldBuildTest, OneBuildAtATimeAndEveryPageHearsOfIt) {
  for (int i = 0; i < 5; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  auto first = start_held(root_);
  {
    std::lock_guard lock(events_mutex);
    // The start event is out before the embedding request is answered, so pages can show a running
    // build.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"running", true}, {"dirPath", fs::canonical(root_).string()}}));
  }
  // Runs on the test's thread while the first build is still held. It must be refused at once,
  // since waiting for the first would deadlock here.
  EXPECT_EQ(error_of(call("ai_build_embeddings", with_peer({{"dirPath", root_text()}}))), kEmbeddingBuildRunning);
  peer.resume();
  EXPECT_EQ(value_of(first.get())["embedded"], 5);
  std::lock_guard lock(events_mutex);
  ASSERT_EQ(events.size(), 2u);  // the refused build announced nothing
  EXPECT_EQ(events[1]["running"], false);
}

struct VectorSearchTest : EmbeddingTest {
  // Inserts a row directly with a dummy hash, so a test picks the similarity itself and needs no
  // note file behind it.
  void row(const std::string& rel, int chunk, const std::vector<float>& v) {
    const std::string blob = embedding_to_blob(v);
    exec("INSERT INTO note_embeddings (rel_path, chunk_index, content_hash, embedding, dimensions) VALUES ('" + rel +
         "', " + std::to_string(chunk) + ", 'h', X'" + to_hex(blob) + "', " + std::to_string(v.size()) + ")");
  }
  static std::string to_hex(const std::string& bytes) {
    return hash::to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  // Needs a prior query_vector when the test depends on exact similarities.
  Json search(const std::string& query, Json extra = Json::object()) {
    Json a = with_peer({{"query", query}, {"dirPath", root_text()}});
    for (auto& [k, v] : extra.items()) a[k] = v;
    return value_of(call("ai_vector_search", a));
  }
  // Scripts the reply to one embedding request, so it is called again before each search.
  void query_vector(const std::vector<float>& v) {
    peer.enqueue(AiPeer::reply(200, Json{{"data", Json::array({Json{{"index", 0}, {"embedding", v}}})}}.dump()));
  }
};

TEST_F(VectorSearchTest, ThresholdMergeAndVectorOnlyRecords) {
  const float b = 0x1.e86ab8p-1f;  // (0.3, b) against (1, 0) is exactly 0.3f
  EXPECT_EQ(cosine(std::vector<float>{1, 0}.data(), std::vector<float>{0.3f, b}.data(), 2), 0.3f);
  write("kw.md", "周报 周报 " + std::string(50, '.'));
  write("sub/note.md", "vector only text " + std::string(300, 'v'));
  // With the query (1, 0), a unit vector (s, sqrt(1 - s²)) has cosine s, so its first component is
  // the similarity: 0.9 here, 0.45 for the next note.
  row("kw.md", 0, {0.9f, std::sqrt(1 - 0.81f)});
  row("sub/note.md", 0, {0.45f, std::sqrt(1 - 0.45f * 0.45f)});
  row("sub/note.md", 1, {0.2f, std::sqrt(1 - 0.04f)});  // below the threshold
  row("edge.md", 0, {0.3f, b});                         // exactly 0.3: no hit
  // A zero vector has no direction and must not become a hit; a row with another dimension count
  // cannot be compared with the query.
  row("zero.md", 0, {0, 0});
  row("other_dim.md", 0, {1, 0, 0});
  query_vector({1, 0});
  const Json hits = search("周报");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["title"], "kw");
  EXPECT_DOUBLE_EQ(hits[0]["score"].get<double>(), 100.0);  // 60 + 40
  EXPECT_EQ(hits[1]["quality"], "vector");
  EXPECT_EQ(hits[1]["file_path"], "sub/note.md");
  EXPECT_EQ(hits[1]["note_id"], "");
  EXPECT_EQ(hits[1]["title"], "note");
  EXPECT_EQ(hits[1]["heading"], nullptr);
  EXPECT_EQ(hits[1]["matched_terms"], Json::array({"周报"}));
  // Half of the 60 vector points: 0.45 is half of the best similarity, 0.9, and this note has no
  // keyword share. Float rounding makes the tolerance necessary.
  EXPECT_NEAR(hits[1]["score"].get<double>(), 30.0, 1e-4);
  EXPECT_EQ(hits[1]["match_reason"], "向量相似度 45%");
  // The snippet stops at 200 characters: 17 of text and 183 of the 300 v characters.
  EXPECT_EQ(hits[1]["snippet"], "vector only text " + std::string(183, 'v'));

  // Scope: keyword hits by full path, vector-only records by relative path.
  query_vector({1, 0});
  // The scope matches regardless of case, so "SUB" keeps sub/note.md and drops kw.md, which has
  // the higher score.
  const Json scoped = search("周报", {{"scope", "SUB"}});
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0]["file_path"], "sub/note.md");
}

TEST_F(VectorSearchTest, Fallbacks) {
  write("kw.md", "周报 周报 " + std::string(50, '.'));
  // No chunk above the threshold: the keyword hits with their own scores.
  query_vector({1, 0});
  // No embeddings were built here, so the query vector has nothing to match.
  const Json plain = search("周报");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["score"], 58);  // 52 + 3 x 2, not out of 100
  // No item for the query: the keyword search itself.
  peer.enqueue(AiPeer::reply(200, R"({"data":[]})"));
  EXPECT_EQ(search("周报"), value_of(call("ai_knowledge_search", {{"query", "周报"}, {"dirPath", root_text()}})));
  // A blank query returns an empty list before the folder or the endpoint is examined; neither
  // would pass here.
  EXPECT_EQ(value_of(call("ai_vector_search", {{"query", " "}, {"dirPath", "/nowhere"}})), Json::array());
  EXPECT_EQ(error_of(call("ai_vector_search", {{"query", "q"}, {"dirPath", root_text()}, {"baseUrl", "https://ai.invalid"}})),
            "请先在设置中配置 API Key");
  Json anthropic = with_peer({{"query", "q"}, {"dirPath", root_text()}});
  // Search has to embed the query each time, so this endpoint fails outright, whereas a build can
  // still report a current index.
  anthropic["baseUrl"] = peer.anthropic_base_url();
  EXPECT_EQ(error_of(call("ai_vector_search", anthropic)),
            "Anthropic Messages 接口不提供嵌入模型，请为向量搜索配置 OpenAI 兼容服务");
}

}  // namespace
}  // namespace quillora::ai::knowledge
