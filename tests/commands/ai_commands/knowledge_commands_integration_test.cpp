/*
 * Runs the knowledge commands by name through the fixture's call(), with real notes on disk and a
 * scripted AI peer, and checks the text and figures they send back. AnswerTest adds two notes
 * about 同步 to the root, and the later counts rest on those two texts and the one link between
 * them. The tests go from input checks, through the folder boundary, to answers with a working,
 * absent or failing endpoint, and end with the reports. with_peer() and without_endpoint() pick
 * the endpoint for a call, and the peer must be given its reply before the call that uses it.
 */
#include "commands/ai/knowledge_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "commands/ai_commands/knowledge_fixture.h"
#include "support/json_members.h"

namespace quillora::commands::ai_commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

struct AnswerTest : KnowledgeCommandsTest {
  void SetUp() override {
    // Must come first: it sets the trusted root, the database and the short time-outs that the
    // calls in the tests depend on.
    KnowledgeCommandsTest::SetUp();
    write("sync/同步冲突.md", "# 同步\n同步冲突的处理：先比较版本，再合并。" + std::string(60, ' ') + "更多说明。");
    // The [[同步冲突]] link is the only one in the corpus. It gives the reports one edge with two
    // linked notes, so adding a link here changes those figures.
    write("sync/网盘.md", "网盘同步的设置步骤，和冲突时的选择。[[同步冲突]]" + std::string(40, '.'));
  }
};

// Each call with a blank question or topic also names a missing folder, so the reply shows which
// check runs first. Search answers a blank query with an empty list, while the other commands
// return an error.
TEST_F(AnswerTest, BlankQuestionsAndFoldersComeFirst) {
  const std::string missing = (root_ / "nope").string();
  EXPECT_EQ(value_of(call("ai_knowledge_search", {{"query", "  "}, {"dirPath", missing}})), Json::array());
  // The ideographic space U+3000 counts as blank too, so trimming ASCII spaces alone would fail
  // here.
  EXPECT_EQ(error_of(call("ai_knowledge_answer", {{"query", " \u3000"}, {"dirPath", missing}})), "请输入要询问的问题");
  EXPECT_EQ(error_of(call("ai_source_writing", {{"topic", " "}, {"dirPath", missing}})), "请先输入写作主题");
  EXPECT_EQ(error_of(call("ai_topic_map", {{"topic", " "}, {"dirPath", missing}})), "请先输入一个主题");
  EXPECT_EQ(error_of(call("ai_ask_selected_notes", {{"query", " "}, {"filePaths", Json::array()}})), "请输入要询问的问题");
  EXPECT_EQ(error_of(call("ai_ask_selected_notes", {{"query", "q"}, {"filePaths", Json::array()}})), "请至少选择一篇笔记");
  for (const char* name : {"ai_graph_insights", "ai_graph_ai_report", "ai_knowledge_health", "ai_organize_suggestions",
                           "ai_memory_profile"})
    EXPECT_EQ(error_of(call(name, {{"dirPath", missing}})), "笔记目录不存在，请先在设置中确认笔记目录") << name;
  EXPECT_EQ(error_of(call("ai_knowledge_search", {{"query", "q"}, {"dirPath", ""}})), "笔记目录不存在，请先在设置中确认笔记目录");
}

TEST_F(AnswerTest, FoldersOutsideTheRootAreRefused) {
  fs::create_directories(dir_.path() / "outside");
  write_outside("outside/secret.md", "同步 secret");
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "escape");
  // Three ways to reach the same outside folder: its direct path, a directory symlink inside the
  // root, and ".." components that climb out of it.
  const std::string cases[] = {(dir_.path() / "outside").string(), (root_ / "escape").string(),
                               (root_ / "sync" / ".." / ".." / "outside").string()};
  for (const auto& path : cases) {
    for (const char* name : {"ai_knowledge_search", "ai_knowledge_answer"}) {
      const auto text = error_of(call(name, {{"query", "同步"}, {"dirPath", path}}));
      // Either refusal is accepted, because a path with ".." may be stopped for the component
      // itself or for where it ends up.
      EXPECT_TRUE(text == path_policy::kOutsideRoot || text == path_policy::kParentComponent) << name << " " << path << " " << text;
    }
    EXPECT_NE(error_of(call("ai_graph_insights", {{"dirPath", path}})), "<ok: []>");
  }
  // A sub-folder of the root is fine, and the path texts stay as passed.
  const auto hits = value_of(call("ai_knowledge_search", {{"query", "同步"}, {"dirPath", (root_ / "sync").string()}}));
  ASSERT_FALSE(hits.empty());
  EXPECT_TRUE(hits[0]["file_path"].get<std::string>().starts_with((root_ / "sync").string()));
}

// The three endpoint states end differently: a working peer supplies the answer, no endpoint gives
// a local answer that still counts as success, and a 500 from the peer becomes an error.
TEST_F(AnswerTest, AnswerWithWorkingMissingAndFailingEndpoint) {
  peer.set_reply({"## 结论\n见 [1]"});
  const auto ok = value_of(call("ai_knowledge_answer", with_peer({{"query", " 同步冲突 "}, {"dirPath", root_text()}})));
  EXPECT_EQ(testing::member_names(ok), (std::vector<std::string>{"query", "answer", "sources", "confidence",
                                                                "evidence_level", "coverage", "warnings"}));
  EXPECT_EQ(ok["query"], "同步冲突");
  EXPECT_EQ(ok["answer"], "## 结论\n见 [1]");
  // Stops the test unless exactly one request was sent, since body(0) below reads that request.
  ASSERT_EQ(peer.requests().size(), 1u);
  const Json messages = peer.body(0)["messages"];
  EXPECT_EQ(messages[0]["content"], "你是一个严谨的个人知识库问答助手，必须基于来源回答，并保留引用编号。");
  const std::string user = messages[1]["content"];
  EXPECT_TRUE(user.starts_with("你是 Quillora 的 AI 知识库助手。请只根据下面给出的笔记片段回答用户问题。\n当前证据评估：可信度 "));
  EXPECT_NE(user.find("没有来源支撑的内容只能放到“仍需确认”。"), std::string::npos);
  // The query appears trimmed, and source numbers start at 1 so that they match the [1] citations
  // in an answer.
  EXPECT_NE(user.find("\n\n用户问题：同步冲突\n\n笔记来源：\n[1] 标题："), std::string::npos);
  EXPECT_NE(user.find("正文摘录：# 同步\n同步冲突的处理"), std::string::npos);

  const auto local = value_of(call("ai_knowledge_answer", without_endpoint({{"query", "同步冲突"}, {"dirPath", root_text()}})));
  EXPECT_TRUE(local["answer"].get<std::string>().starts_with("## 结论\n当前没有可用的 AI 服务"));

  peer.enqueue(testing::AiPeer::reply(500, R"({"error":"boom"})"));
  const auto failed = error_of(call("ai_knowledge_answer", with_peer({{"query", "同步冲突"}, {"dirPath", root_text()}})));
  EXPECT_TRUE(failed.starts_with("AI服务返回错误")) << failed;

  // With no matching note the fixed text comes back without contacting the peer, which the
  // unchanged request count proves.
  const auto before = peer.requests().size();
  const auto none = value_of(call("ai_knowledge_answer", with_peer({{"query", "完全无关的词zz"}, {"dirPath", root_text()}})));
  EXPECT_EQ(none["answer"], "我没有在当前笔记库中找到足够相关的内容。可以先确认笔记是否已经保存，或换一个更具体的问题再试。");
  EXPECT_EQ(none["confidence"], 0);
  EXPECT_EQ(none["evidence_level"], "none");
  EXPECT_EQ(peer.requests().size(), before);
}

// Unlike ai_knowledge_answer, a 500 from the peer does not surface as an error here: the caller
// gets a locally built text instead.
TEST_F(AnswerTest, SourceWritingFallsBackToTheLocalText) {
  peer.enqueue(testing::AiPeer::reply(500, R"({"error":"boom"})"));
  const auto w = value_of(call("ai_source_writing", with_peer({{"topic", " 同步 "}, {"dirPath", root_text()}})));
  EXPECT_EQ(w["title"], "来源写作：同步");
  EXPECT_TRUE(w["content"].get<std::string>().starts_with("## 来源写作：同步\n\n**用途：** 写成一段清晰、有出处的说明\n"));
  EXPECT_EQ(w["assumptions"], Json::array({"如果来源不足，结果会保留“待确认”提示。"}));
  peer.set_reply({"written"});
  // An empty purpose differs from an absent one. The first call leaves it out and gets the default
  // wording, while this one keeps the line after 用途： empty.
  const auto ai = value_of(call("ai_source_writing", with_peer({{"topic", "同步"}, {"dirPath", root_text()}, {"purpose", ""}})));
  EXPECT_EQ(ai["content"], "written");
  // Reads the latest request, because the failing call above was sent to the same peer.
  const std::string user = peer.body(peer.requests().size() - 1)["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("请基于下面的笔记来源写作，主题：同步\n用途：\n\n规则："));
  const auto none = value_of(call("ai_source_writing", with_peer({{"topic", "无关zz"}, {"dirPath", root_text()}})));
  EXPECT_EQ(none["assumptions"], Json::array({"没有足够来源，未生成正式结论。"}));
}

TEST_F(AnswerTest, SelectedNotesStayInsideTheRoot) {
  fs::create_directories(dir_.path() / "outside");
  write_outside("outside/o.md", "同步 outside");
  fs::create_symlink(dir_.path() / "outside" / "o.md", root_ / "link.md");
  ::mkfifo((root_ / "pipe.md").c_str(), 0600);
  write("plain.txt", "同步 as text");
  const std::string good = (root_ / "sync" / "网盘.md").string();
  // An empty reason means that only the prefix and the path of the message are checked.
  const struct {
    std::string path;
    std::string reason;
  } refused[] = {
      {(dir_.path() / "outside" / "o.md").string(), std::string(path_policy::kOutsideRoot)},
      {(root_ / "link.md").string(), std::string(path_policy::kOutsideRoot)},
      {(root_ / "missing.md").string(), ""},
      {(root_ / "pipe.md").string(), ""},
  };
  for (const auto& c : refused) {
    const auto start = std::chrono::steady_clock::now();
    // The good note comes first, so this also shows that one unreadable path fails the whole call
    // rather than being skipped.
    const auto text = error_of(call("ai_ask_selected_notes", without_endpoint({{"query", "同步"}, {"filePaths", {good, c.path}}})));
    EXPECT_TRUE(text.starts_with("读取笔记失败 " + c.path + ": " + c.reason)) << text;
    // Opening a FIFO for reading normally blocks until a writer appears, so the time limit catches
    // a read that would hang on pipe.md.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  const auto a = value_of(call("ai_ask_selected_notes",
                               without_endpoint({{"query", "同步"}, {"filePaths", {good, good, (root_ / "plain.txt").string()}}})));
  // Repeated paths are kept as separate sources with the same note_id, and a .txt file is accepted
  // when it is picked by hand.
  ASSERT_EQ(a["sources"].size(), 3u);
  EXPECT_EQ(a["sources"][0]["note_id"], a["sources"][1]["note_id"]);
  EXPECT_EQ(a["sources"][2]["title"], "plain");
  // One path twice is one distinct note.
  const auto twice = value_of(call("ai_ask_selected_notes", without_endpoint({{"query", "同步"}, {"filePaths", {good, good}}})));
  EXPECT_EQ(twice["warnings"][0], "来源集中在单篇笔记，交叉验证不足。");
  EXPECT_TRUE(twice["answer"].get<std::string>().starts_with("## 结论\n"));
}

TEST_F(AnswerTest, ReportsAnswerThroughDispatch) {
  const auto map = value_of(call("ai_topic_map", {{"topic", "同步"}, {"dirPath", root_text()}}));
  EXPECT_EQ(map["overview"], "已找到 2 条相关来源，其中 2 条可作为核心材料。");
  EXPECT_EQ(map["missing_points"].size(), 2u);  // one hit carries a link
  EXPECT_EQ(map["next_steps"][0], "新建或完善 [[同步]] 主题页");
  const auto insights = value_of(call("ai_graph_insights", {{"dirPath", root_text()}}));
  ASSERT_FALSE(insights.empty());
  EXPECT_EQ(insights[0]["title"], "孤立笔记");
  EXPECT_EQ(value_of(call("ai_graph_ai_report", {{"dirPath", root_text()}}))["total_edges"], 1);
  // Both ends of the single edge count as linked, not just the note that holds the link.
  EXPECT_EQ(value_of(call("ai_knowledge_health", {{"dirPath", root_text()}}))["linked_notes"], 2);
  EXPECT_TRUE(value_of(call("ai_organize_suggestions", {{"dirPath", root_text()}})).is_array());
  EXPECT_EQ(value_of(call("ai_memory_profile", {{"dirPath", root_text()}}))["preferred_folders"], Json::array({"sync"}));
}

}  // namespace
}  // namespace quillora::commands::ai_commands
