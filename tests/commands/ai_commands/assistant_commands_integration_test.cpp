/*
 * Drives the AI commands by name through the application's command entry point, with a local peer
 * standing in for the model service. Each test queues or sets a reply, invokes a command, then
 * inspects three things: the returned value or error, the messages the peer received, and the
 * events emitted to the pages. Streaming tests also depend on timing, set by the request timeout
 * and the delay between fragments. Several tests assert that nothing was sent at all, which
 * matters as much as the reply when a folder or endpoint is refused.
 */
#include "commands/ai/assistant_commands.h"
#include "ai/note_organizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ai/ai_endpoint.h"
#include "bridge/app_state.h"
#include "access/path_policy.h"
#include "support/ai_peer.h"
#include "support/credential_dir.h"
#include "support/json_members.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AiPeer;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// Members are built in this order and destroyed in reverse, so dir comes first: the database path
// and the notes root derive from it and must be gone before it is.
struct AssistantCommandsTest : testing::CredentialDirTest {
  testing::TempDir dir;
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  testing::GateFlag gate;
  // Clears the API key variable for the life of the fixture; a key in the developer's environment
  // would otherwise satisfy the tests that expect a missing one.
  testing::ScopedEnv env{std::string(ai::kApiKeyVariable), std::nullopt};
  AiPeer peer;
  fs::path root = dir / "notes";
  // Guards events, because a command may run on another thread than the test, as in the stop test.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;

  void SetUp() override {
    CredentialDirTest::SetUp();
    gate.install(app);
    fs::create_directories(root);
    auto policy = std::make_shared<path_policy::PathPolicy>(dir / "data");
    // The root is created first because canonical fails on a missing path. The resolved form
    // matters where the temporary directory is itself reached through a link.
    policy->set_trusted_root(fs::canonical(root));
    app.policy.store(policy);
    auto settings = std::make_shared<ai::AiSettings>();
    // Short limits keep failing tests quick; tests that need other values swap in a changed copy.
    settings->connect_timeout = 1s;
    settings->request_timeout = 2s;
    app.ai_settings = settings;
    app.events = [this](std::string_view name, const Json& payload, std::optional<std::string> only) {
      EXPECT_FALSE(only) << "stream events go to every window";
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    };
  }
  // Members of extra replace the defaults of the same name, so a test can point baseUrl elsewhere
  // or add command arguments.
  Json args(Json extra = Json::object()) const {
    Json a{{"apiKey", "sk-1"}, {"baseUrl", peer.base_url()}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // The messages of the last request the peer saw.
  Json sent() const {
    // Gives a null Json when nothing has been sent, so a comparison fails cleanly instead of
    // indexing request -1.
    const auto n = peer.requests().size();
    return n == 0 ? Json() : peer.body(n - 1)["messages"];
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(AssistantCommandsTest, PromptsOfTheRewriteCommands) {
  // The reply keeps its surrounding blanks: ai_improve hands the model's text back untrimmed.
  peer.set_reply({" reply "});
  EXPECT_EQ(value_of(invoke(app, "ai_improve", args({{"text", "a {text} b"}}))), " reply ");
  EXPECT_EQ(sent(), Json::parse(R"([{"role":"system","content":"你是一个专业的写作助手。"},
    {"role":"user","content":"请改进以下文本，使其更清晰、更专业、更有说服力。\n\n要求：\n1. 保持原文的核心意思\n2. 改善语法和用词\n3. 优化句子结构\n\n原文：\na {text} b"}])"));

  // Shows the order of substitution. The text goes in first, then the language, so "{target_lang}"
  // inside the user's text is replaced as well, while "{text}" brought in by the language stays
  // literal.
  value_of(invoke(app, "ai_translate", args({{"text", "x {target_lang}"}, {"targetLang", "英语{text}"}})));
  const std::string user = sent()[1]["content"];
  EXPECT_TRUE(user.starts_with("请将以下文本翻译成英语{text}。")) << user;
  EXPECT_TRUE(user.ends_with("原文：\nx 英语{text}")) << user;
  EXPECT_EQ(sent()[0]["content"], "你是一个专业的翻译助手。");

  // Messages may be objects or [role, content] pairs, and both reach the peer as objects. An empty
  // context still adds its system message; only the null one below adds none.
  value_of(invoke(app, "ai_chat", args({{"messages", Json::parse(R"([{"role":"system","content":"s"},["user","u"]])")},
                                        {"context", ""}})));
  EXPECT_EQ(sent(), Json::parse(R"([{"role":"system","content":"以下是当前笔记内容作为上下文参考：\n\n"},
    {"role":"system","content":"s"},{"role":"user","content":"u"}])"));
  value_of(invoke(app, "ai_chat", args({{"messages", Json::array()}, {"context", nullptr}})));
  EXPECT_EQ(sent(), Json::array());
  EXPECT_TRUE(events.empty());
}

TEST_F(AssistantCommandsTest, SummaryTagsAndBriefing) {
  // The summary heading is dropped and numbered lines become dashes, whatever list style the model
  // chose.
  peer.set_reply({"## 摘要\n1. 第一点\n2. 第二点"});
  EXPECT_EQ(value_of(invoke(app, "ai_summarize", args({{"text", ""}}))), "- 第一点\n- 第二点");
  EXPECT_TRUE(sent()[1]["content"].get<std::string>().ends_with("文本：\n"));

  // Repeated tags are passed on as they are. The fenced reply that follows is an error: tag
  // parsing does not strip a code fence.
  peer.set_reply({R"(["标签","标签"])"});
  EXPECT_EQ(value_of(invoke(app, "ai_extract_tags", args({{"text", "t"}}))), Json::parse(R"(["标签","标签"])"));
  peer.set_reply({"```json\n[\"a\"]\n```"});
  EXPECT_TRUE(error_of(invoke(app, "ai_extract_tags", args({{"text", "t"}}))).starts_with("解析标签失败: "));

  peer.set_reply({"早安"});
  // 1999 bytes plus a three-byte character crosses the 2000-byte limit in the middle of that
  // character, so the cut falls back to 1999.
  const std::string long_text = std::string(1999, 'a') + "中" + "tail";
  EXPECT_EQ(value_of(invoke(app, "ai_morning_briefing", args({{"dirPath", "/nowhere"}, {"yesterdayContent", long_text}}))),
            "早安");
  ASSERT_EQ(sent().size(), 1u);
  const std::string briefing = sent()[0]["content"];
  EXPECT_TRUE(briefing.ends_with("昨日笔记内容：\n" + std::string(1999, 'a') + "\n")) << "cut before a split character";
  // Content made only of white space counts as no note, and the prompt says so instead of ending
  // in blanks.
  invoke(app, "ai_morning_briefing", args({{"dirPath", ""}, {"yesterdayContent", " \n "}}));
  EXPECT_TRUE(sent()[0]["content"].get<std::string>().ends_with("昨日笔记内容：\n（昨日没有笔记记录）\n"));
}

TEST_F(AssistantCommandsTest, SearchWalksTheNotesRootOnly) {
  // "# top" and its newline take 6 bytes, so a 500-byte preview leaves room for 494 of the 600 x
  // characters.
  write(root / "top.md", "# top\n" + std::string(600, 'x'));
  // The upper-case extension is not matched by the search walk, so this text must be absent from
  // the prompt.
  write(root / "UPPER.MD", "upper");
  write(root / "a" / "b" / "deep.md", "deep");
  // One folder deeper than deep.md, which is still found: the walk reads files up to two folders
  // below the root.
  write(root / "a" / "b" / "c" / "too-deep.md", "no");
  // The hidden folder is walked too. Its note keeps a heading in the prompt, but the invalid bytes
  // make the body empty.
  write(root / ".hidden" / "h.md", "\xff bad utf8");
  write(dir / "outside" / "secret.md", "secret");
  // Both kinds of link lead out of the notes root, one to a file and one to a folder. Following
  // either would put "secret" into the prompt.
  fs::create_symlink(dir / "outside" / "secret.md", root / "link.md");
  fs::create_directory_symlink(dir / "outside", root / "linked-dir");
  peer.set_reply({"top"});
  EXPECT_EQ(value_of(invoke(app, "ai_search", args({{"query", "q"}, {"dirPath", root.string()}}))), Json::array({"top"}));
  const std::string user = sent()[1]["content"];
  EXPECT_TRUE(user.starts_with("根据用户的查询，从以下笔记中找到最相关的一篇，仅返回文件路径。\n\n查询：q\n\n笔记内容：\n"));
  EXPECT_NE(user.find("# top\n# top\n" + std::string(494, 'x') + "\n\n"), std::string::npos) << "500 bytes of preview";
  EXPECT_NE(user.find("# deep\ndeep\n\n"), std::string::npos);
  EXPECT_NE(user.find("# h\n\n\n"), std::string::npos) << "invalid UTF-8 reads as empty";
  for (const char* absent : {"upper", "too-deep", "secret"}) EXPECT_EQ(user.find(absent), std::string::npos) << absent;

  // A file given as dirPath narrows the search to that one note.
  invoke(app, "ai_search", args({{"query", "q"}, {"dirPath", (root / "top.md").string()}}));
  EXPECT_TRUE(sent()[1]["content"].get<std::string>().ends_with("笔记内容：\n# top\n# top\n" + std::string(494, 'x') + "\n\n"));

  // Taken before the refused calls, so the count afterwards proves the folder check runs ahead of
  // the request.
  const std::size_t before = peer.requests().size();
  EXPECT_EQ(error_of(invoke(app, "ai_search", args({{"query", "q"}, {"dirPath", (dir / "outside").string()}}))),
            "文件路径超出当前笔记目录");
  EXPECT_EQ(error_of(invoke(app, "ai_search", args({{"query", "q"}, {"dirPath", (root / "linked-dir").string()}}))),
            "文件路径超出当前笔记目录");
  EXPECT_EQ(peer.requests().size(), before) << "nothing leaves for a refused folder";
}

TEST_F(AssistantCommandsTest, ResolutionFailureSendsNothing) {
  // A remote address without a key. Each command gets the union of the arguments, so the missing
  // key is the reason for failure and not a missing argument.
  const Json remote{{"baseUrl", "https://api.example.com"}};
  for (const char* name : {"ai_test_connection", "ai_improve", "ai_chat_stream", "ai_search"}) {
    Json a = remote;
    a["text"] = "t";
    a["messages"] = Json::array();
    a["query"] = "q";
    a["dirPath"] = root.string();
    EXPECT_EQ(error_of(invoke(app, name, a)), "请先在设置中配置 API Key") << name;
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(events.empty());
  // Malformed arguments fail before the stream starts, so the pages get no ai-stream-error for
  // them; the caller sees only the returned error.
  EXPECT_TRUE(error_of(invoke(app, "ai_chat_stream", args({{"messages", "x"}}))).starts_with("invalid args `messages`"));
  EXPECT_TRUE(events.empty());
}

TEST_F(AssistantCommandsTest, ConnectionTest) {
  // The echoed reply is cut to 100 characters, not bytes: 99 letters and one Chinese character
  // remain of 250.
  peer.set_reply({std::string(99, 'a') + "中文" + std::string(149, 'b')});
  const Json ok = value_of(invoke(app, "ai_test_connection", args()));
  EXPECT_EQ(ok, (Json{{"ok", true}, {"reply", std::string(99, 'a') + "中"}}));
  EXPECT_EQ(sent(), Json::parse(R"([{"role":"user","content":"Say OK"}])"));
  // A service error is a successful command whose value has ok set to false, so the caller can
  // show the reason.
  peer.enqueue(AiPeer::reply(401, R"({"error":"x"})"));
  EXPECT_EQ(value_of(invoke(app, "ai_test_connection", args())),
            (Json{{"ok", false}, {"error", R"(AI服务返回错误 (401 Unauthorized): {"error":"x"})"}}));
  // No key is given, yet the failure is a connection error and not the missing-key message: a
  // loopback address works without one.
  const Json refused = value_of(invoke(app, "ai_test_connection", {{"baseUrl", "http://127.0.0.1:1"}}));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("AI请求失败: ")) << refused;
  // The refused connection went to another port, so the peer counts just the first two calls.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(AssistantCommandsTest, StreamEmitsFragmentsThenOneClosingEvent) {
  peer.set_reply({"A", "B"});
  // The image markup in the message is replaced by a text marker before sending, while the words
  // around it stay.
  EXPECT_EQ(value_of(invoke(app, "ai_chat_stream", args({{"messages", Json::parse(R"J([["user","hi ![p](x.gif)"]])J")},
                                                          {"context", "ctx"}}))),
            "AB");
  // The closing event repeats the whole text, "A" + "B", which equals the command's return value.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{
                        {"ai-stream-chunk", "A"}, {"ai-stream-chunk", "B"}, {"ai-stream-done", "AB"}}));
  const Json body = peer.body(0);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"以下是当前笔记内容作为上下文参考：\n\nctx"},
                                              {"role":"user","content":"hi [图片]"}])"));

  events.clear();
  // The same command against the Anthropic form of the endpoint must yield the same closing event
  // and also ask for a stream.
  Json anthropic = args({{"messages", Json::parse(R"([["user","u"]])")}});
  anthropic["baseUrl"] = peer.anthropic_base_url();
  peer.set_reply({"你", "好"});
  EXPECT_EQ(value_of(invoke(app, "ai_chat_stream", anthropic)), "你好");
  EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"ai-stream-done", "你好"}));
  EXPECT_EQ(peer.body(1)["stream"], true);

  events.clear();
  peer.enqueue(AiPeer::reply(429, "busy", {{"Retry-After", "5"}}));
  const std::string text = error_of(invoke(app, "ai_chat_stream", args({{"messages", Json::array()}})));
  EXPECT_EQ(text, "AI服务返回错误 (429 Too Many Requests): busy");
  // A failure before the first fragment gives one error event with exactly the returned text, and
  // no done event.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"ai-stream-error", text}}));
}

TEST_F(AssistantCommandsTest, StreamThatStallsAfterAFragmentKeepsIt) {
  // Works on a copy and swaps the pointer, so the remaining limits keep the values from SetUp.
  auto settings = std::make_shared<ai::AiSettings>(*app.ai_settings);
  settings->request_timeout = 700ms;
  app.ai_settings = settings;
  // The delay comes before each fragment: A arrives at about 400 ms, B would arrive at about 800
  // ms, and the 700 ms limit falls between them.
  peer.enqueue(AiPeer::stream({AiPeer::openai_event("A"), AiPeer::openai_event("B")}, 400ms));
  const std::string text = error_of(invoke(app, "ai_chat_stream", args({{"messages", Json::array()}})));
  EXPECT_TRUE(text.starts_with("流读取失败: ")) << text;
  // The fragment already delivered is not withdrawn; the error event closes the stream in place of
  // the done event.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"ai-stream-chunk", "A"}, {"ai-stream-error", text}}));
}

TEST_F(AssistantCommandsTest, AStreamOverTheLimitForwardsNoMoreThanTheLimit) {
  auto settings = std::make_shared<ai::AiSettings>(*app.ai_settings);
  settings->max_body_bytes = 64 * 1024;
  app.ai_settings = settings;
  std::vector<std::string> pieces;
  // 200 events of 1000 characters make 200,000 bytes of text alone, about three times the
  // 65,536-byte limit.
  for (int i = 0; i < 200; ++i) pieces.push_back(AiPeer::openai_event(std::string(1000, static_cast<char>('a' + i % 26))));
  peer.enqueue(AiPeer::stream(pieces));
  const std::string text = error_of(invoke(app, "ai_chat_stream", args({{"messages", Json::array()}})));
  // Counts the text that reached the pages. How many fragments that is depends on how the data
  // arrives, so only the upper bound is asserted.
  std::size_t forwarded = 0;
  for (const auto& [name, payload] : events)
    if (name == "ai-stream-chunk") forwarded += payload.get<std::string>().size();
  EXPECT_LE(forwarded, settings->max_body_bytes);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"ai-stream-error", text}));
  EXPECT_TRUE(text.find("too large") != std::string::npos) << text;
}

TEST_F(AssistantCommandsTest, AStoppedChatEndsItsRequestAtOnce) {
  auto settings = std::make_shared<ai::AiSettings>(*app.ai_settings);
  // Longer than the peer's 50 s delay and the 10 s wait below, so a timeout cannot be mistaken for
  // the stop.
  settings->request_timeout = 60s;
  app.ai_settings = settings;
  // An unknown key answers false without an error; the loop below relies on that until the run has
  // registered.
  EXPECT_EQ(value_of(invoke(app, "ai_stop_chat", {{"stopKey", "none"}})), false);
  // The peer holds its first fragment back far longer than the test runs.
  peer.enqueue(AiPeer::stream({AiPeer::openai_event("late")}, 50s));
  auto call = std::async(std::launch::async, [&] {
    return invoke(app, "ai_chat_stream", args({{"messages", Json::parse(R"([["user","u"]])")}, {"stopKey", "c1"}}));
  });
  // Stopped once the run is there (the answer is true from then on).
  bool stopped = false;
  // The call starts on another thread and may not have registered its key yet. Up to 500 tries 10
  // ms apart allow it about five seconds.
  for (int i = 0; i < 500 && !stopped; ++i) {
    stopped = value_of(invoke(app, "ai_stop_chat", {{"stopKey", "c1"}})).get<bool>();
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the stop ends the waiting request";
  const std::string text = error_of(call.get());
  EXPECT_NE(text.find("request cancelled"), std::string::npos) << text;
  std::lock_guard lock(mutex);
  // A stopped chat closes like any other failure, with one error event carrying the returned text.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"ai-stream-error", text}}));
}

TEST_F(AssistantCommandsTest, OrganiserAnswersLocallyWithoutAModel) {
  // U+3000 is the ideographic space; it counts as blank along with ordinary white space.
  EXPECT_EQ(error_of(invoke(app, "ai_organize_note", {{"text", " \n\u3000"}, {"scenario", "study"}})),
            "当前没有可整理的笔记内容");
  // With a remote address and no key, the organiser builds its result locally instead of reporting
  // the missing key as the other commands do. The scenario is trimmed before use.
  const Json local = value_of(invoke(app, "ai_organize_note",
                                     {{"text", "买菜\n写报告"}, {"scenario", " tasks "}, {"baseUrl", "https://x.example"}}));
  EXPECT_EQ(local["scenario"], "tasks");
  EXPECT_NE(local["content"].get<std::string>().find("| 写报告 | 中 | 待确认 | 待确认 |"), std::string::npos);
  EXPECT_TRUE(peer.requests().empty());

  // A service failure also falls back to the local result, so the caller gets content and no
  // error. An empty scenario becomes "general".
  peer.enqueue(AiPeer::reply(500, "down"));
  const Json fallback = value_of(invoke(app, "ai_organize_note", args({{"text", "一行内容"}, {"scenario", ""}})));
  EXPECT_EQ(fallback["scenario"], "general");
  EXPECT_TRUE(fallback["content"].get<std::string>().starts_with("## AI 整理：知识笔记\n\n### 摘要\n\n- 一行内容\n\n### 重点")) << fallback;

  // The model's Markdown is normalised: the code fence goes, the top heading drops one level, and
  // the bold label with its text becomes a heading and a paragraph. The scenario keeps the
  // caller's capital letter.
  peer.set_reply({"```\n# 学习\n**要点：** 内容\n```"});
  const Json model = value_of(invoke(app, "ai_organize_note", args({{"text", "x"}, {"scenario", "Study"}})));
  EXPECT_EQ(testing::member_names(model), (std::vector<std::string>{"scenario", "content"}));
  EXPECT_EQ(model, (Json{{"scenario", "Study"}, {"content", "## 学习\n\n### 要点\n\n内容"}}));
  EXPECT_EQ(sent()[0]["content"], std::string(kOrganizerSystemMessage));
}

}  // namespace
}  // namespace quillora::ai
