/*
 * Runs whole chat and embedding calls against a scripted HTTP peer and checks both ends: the
 * request as the peer received it, and the reply or error text that the caller gets. The fixture
 * makes clients for either API style, both aimed at the same peer. Tests that need other limits
 * change the settings first and make the client afterwards. Most tests queue a response, make one
 * call and then look at the peer's list of requests, which keeps growing through a test.
 */
#include "ai/chat_request.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/ai_peer.h"
#include "support/json_members.h"

namespace quillora::ai {
namespace {

using namespace std::chrono_literals;
using testing::AiPeer;
using testing::ScriptedResponse;
using testing::member_names;

// Turns an expected failure into its text. A call that succeeds gives a marker that matches none
// of the expected texts, so a missing error shows up as a mismatch; exceptions of other types pass
// through to the framework.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const AiError& e) {
    return e.what();
  }
  return "<no error>";
}

struct ChatRequestTest : ::testing::Test {
  AiPeer peer;
  AiSettings settings;
  void SetUp() override {
    settings.connect_timeout = 1s;
    settings.request_timeout = 2s;
  }
  AiClient openai(std::string key = "sk-test") { return make_client(std::move(key), "m1", peer.base_url(), settings); }
  AiClient anthropic(std::string key = "sk-test") {
    return make_client(std::move(key), "m1", peer.anthropic_base_url(), settings);
  }
};

TEST_F(ChatRequestTest, OpenAiStyleRequestOnTheWire) {
  // The reply is set in two parts, but a call without streaming returns it as one text.
  peer.set_reply({"he", "llo"});
  const std::string reply =
      chat(openai(), {{"system", "s"}, {"user", "look ![x](a.png)"}, {"tool", "t"}});
  EXPECT_EQ(reply, "hello");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("x-api-key"));
  const Json body = peer.body(0);
  // Comparing lists pins the order of the members too, and an added member would fail.
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], false);
  // Image markup is replaced by a short marker before sending, and in this style the tool role
  // goes out unchanged.
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"look [图片]"},
                                              {"role":"tool","content":"t"}])"));
  EXPECT_EQ(member_names(body["messages"][0]), (std::vector<std::string>{"role", "content"}));
}

TEST_F(ChatRequestTest, AnthropicStyleRequestOnTheWire) {
  peer.set_reply({"hi"});
  // System messages leave the list wherever they stand and are joined by a blank line into one
  // system member. The tool message goes out under the user role, and the others keep their order.
  EXPECT_EQ(chat(anthropic(), {{"system", "a"}, {"user", "u"}, {"system", "b"}, {"assistant", "x"}, {"tool", "t"}}), "hi");
  const auto r = peer.requests().at(0);
  EXPECT_EQ(r.target, "/anthropic/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), "sk-test");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("Expect"));
  const Json body = peer.body(0);
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"model", "messages", "max_tokens", "stream", "system"}));
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["system"], "a\n\nb");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"u"},{"role":"assistant","content":"x"},
                                              {"role":"user","content":"t"}])"));

  // HTTP does not count blanks around a header value as part of it, so the peer reads an empty
  // value.
  chat(anthropic("   "), {{"user", "u"}});
  const auto blank = peer.requests().at(1);
  EXPECT_EQ(blank.header("x-api-key"), "") << "a key of blanks still goes out as the header";
  // The system member comes last when there is one, as the list above shows, so looking at the
  // last name is enough.
  EXPECT_FALSE(member_names(peer.body(1)).back() == "system") << "no system member without a system message";
}

TEST_F(ChatRequestTest, ReplyDecoding) {
  struct Case {
    bool anthropic;
    std::string body;
    std::string expected;  // reply, or an error prefix after "!"
  };
  // An empty string is a valid reply, while null content is a parse error and an empty list of
  // choices means no content. Of several choices the first one counts. In the other style the text
  // blocks are joined and other blocks skipped, so a reply made of a tool_use block alone has no
  // content.
  const Case cases[] = {
      {false, R"({"choices":[]})", "!AI无响应内容"},
      {false, R"({"choices":[{"message":{"role":"assistant","content":""}}]})", ""},
      {false, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", "!解析AI响应失败: "},
      {false, R"({"choices":[{"message":{"role":"a","content":"1"}},{"message":{"role":"a","content":"2"}},
                              {"message":{"role":"a","content":"3"}}]})", "1"},
      {false, "not json", "!解析AI响应失败: "},
      {false, R"({"choices":[{"message":{"role":"a","content":"x"}}]} trailing)", "!解析AI响应失败: "},
      {true, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})", "ab"},
      {true, R"({"content":[{"type":"tool_use"}]})", "!AI无响应内容"},
      {true, R"({"content":[{"type":"text","text":null}]})", "!解析AI响应失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.enqueue(AiPeer::reply(200, c.body));
    const AiClient client = c.anthropic ? anthropic() : openai();
    // What follows the mark is compared as a prefix, which leaves the parser's own detail after
    // the colon open.
    if (c.expected.starts_with("!")) {
      EXPECT_TRUE(failure([&] { chat(client, {{"user", "q"}}); }).starts_with(c.expected.substr(1)));
    } else {
      EXPECT_EQ(chat(client, {{"user", "q"}}), c.expected);
    }
  }
}

TEST_F(ChatRequestTest, ErrorStatusesAfterExactlyOneRequest) {
  // The status name is not taken from the body, and a code without a known name gets a fixed
  // filler. The byte 0xFF is not valid UTF-8 and is shown as U+FFFD.
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {AiPeer::reply(401, R"({"error":"bad key"})"), R"(AI服务返回错误 (401 Unauthorized): {"error":"bad key"})"},
      {AiPeer::reply(429, "slow down", {{"Retry-After", "1"}}), "AI服务返回错误 (429 Too Many Requests): slow down"},
      {AiPeer::reply(503, "\xff"), "AI服务返回错误 (503 Service Unavailable): \uFFFD"},
      {AiPeer::reply(599, ""), "AI服务返回错误 (599 <unknown status code>): "},
  };
  std::size_t sent = 0;
  for (const auto& [response, text] : cases) {
    peer.enqueue(response);
    EXPECT_EQ(failure([&] { chat(openai(), {{"user", "q"}}); }), text);
    // The count rises by exactly one per call, even for 429 with a Retry-After header and for 503,
    // where a client might try again.
    EXPECT_EQ(peer.requests().size(), ++sent) << "no retry";
  }
  peer.enqueue(AiPeer::reply(500, "x"));
  EXPECT_EQ(failure([&] { embed(openai(), {"a"}, "e"); }), "嵌入服务返回错误 (500 Internal Server Error): x");
}

TEST_F(ChatRequestTest, LongErrorBodiesAreCutOnACharacterBoundary) {
  // The eight letters fill 8 of the 10 bytes and the next character needs three. A cut at 10 would
  // split it, so it is dropped whole and 8 bytes remain.
  settings.max_error_body_bytes = 10;
  peer.enqueue(AiPeer::reply(500, "abcdefgh中文" + std::string(100'000, 'z')));
  EXPECT_EQ(failure([&] { chat(openai(), {{"user", "q"}}); }), "AI服务返回错误 (500 Internal Server Error): abcdefgh");
}

TEST_F(ChatRequestTest, OversizedReplyBodyFails) {
  settings.max_body_bytes = 1000;
  // The body is well-formed JSON, so its size is the only reason to fail. The limit is reported
  // under the same prefix as a parse error.
  peer.enqueue(AiPeer::reply(200, R"({"choices":[{"message":{"role":"a","content":")" + std::string(5000, 'x') + "\"}}]}"));
  const std::string text = failure([&] { chat(openai(), {{"user", "q"}}); });
  EXPECT_TRUE(text.starts_with("解析AI响应失败: response body too large")) << text;
}

TEST_F(ChatRequestTest, TransportFailuresNameTheRequestStep) {
  settings.request_timeout = 300ms;
  // The peer waits ten times the request limit. The 2 s bound below lies under that delay, so
  // passing shows that the limit ended the call and not the late answer.
  peer.enqueue(ScriptedResponse{.status = 200, .body = "{}", .delay = 3s});
  const auto start = std::chrono::steady_clock::now();
  std::string text = failure([&] { chat(openai(), {{"user", "q"}}); });
  EXPECT_TRUE(text.starts_with("AI请求失败: ")) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Nothing is expected to listen on this port, so the connection itself fails. Chat and embedding
  // calls each put their own prefix before such an error.
  const AiClient closed = make_client("k", {}, "http://127.0.0.1:1", settings);
  text = failure([&] { chat(closed, {{"user", "q"}}); });
  EXPECT_TRUE(text.starts_with("AI请求失败: ")) << text;
  text = failure([&] { embed(closed, {"a"}, "e"); });
  EXPECT_TRUE(text.starts_with("嵌入请求失败: ")) << text;
}

TEST_F(ChatRequestTest, KeyThatCannotFormAHeaderIsRefusedBeforeSending) {
  // A line break inside a header value would start a new header line. The explicit length 4 keeps
  // the zero byte and the x after it; without it the string would end at sk.
  for (const std::string& key : {std::string("sk\r\nX-Injected: 1"), std::string("sk\0x", 4), std::string("sk\n")}) {
    const std::string text = failure([&] { chat(openai(key), {{"user", "q"}}); });
    EXPECT_TRUE(text.starts_with("AI请求失败: ")) << text;
    EXPECT_EQ(text.find("sk"), std::string::npos) << "the key is not shown";
  }
  // The refusal comes before any bytes go out, so the peer has seen no request from the three
  // calls.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ChatRequestTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
  // A second peer has its own port and therefore counts as another origin, even on the same
  // machine. The redirect is not followed, and its status becomes the error, with nothing after
  // the colon because the body is empty.
  AiPeer other;
  peer.enqueue(ScriptedResponse{.status = 307, .headers = {{"Location", other.base_url() + "/v1/chat/completions"}}});
  EXPECT_EQ(failure([&] { chat(anthropic(), {{"user", "q"}}); }), "AI服务返回错误 (307 Temporary Redirect): ");
  EXPECT_TRUE(other.requests().empty()) << "the key never reaches another host";

  // A relative location stays within the origin. Status 308 keeps method and body, so the repeated
  // request must carry the same key and the same bytes.
  peer.enqueue(ScriptedResponse{.status = 308, .headers = {{"Location", "/anthropic/v2/messages"}}});
  peer.enqueue(AiPeer::reply(200, R"({"content":[{"type":"text","text":"moved"}]})"));
  EXPECT_EQ(chat(anthropic(), {{"user", "q"}}), "moved");
  const auto requests = peer.requests();
  // Request 0 met the refused redirect, 1 is the second call and 2 is its repeat at the new path.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/anthropic/v2/messages");
  EXPECT_EQ(requests[2].header("x-api-key"), "sk-test");
  EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST_F(ChatRequestTest, Embeddings) {
  // An empty text is still sent and gets its own vector, so results line up with inputs by
  // position.
  const auto vectors = embed(openai(), {"ab", "", "中"}, "text-embedding-3-small");
  EXPECT_EQ(vectors, (std::vector<std::vector<float>>{AiPeer::vector_of("ab"), AiPeer::vector_of(""),
                                                       AiPeer::vector_of("中")}));
  const auto r = peer.requests().at(0);
  EXPECT_EQ(r.target, "/v1/embeddings");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  const Json body = peer.body(0);
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"encoding_format", "input", "model"}));
  EXPECT_EQ(body, Json::parse(R"({"encoding_format":"float","input":["ab","","中"],"model":"text-embedding-3-small"})"));

  // Three inputs allow indexes 0 to 2. Index 3 is dropped, the second entry for index 1 replaces
  // [1,2.5] with [7], and index 2 is not given, so its place holds an empty vector.
  peer.enqueue(AiPeer::reply(200, R"({"data":[{"index":3,"embedding":[9]},{"index":1,"embedding":[1,2.5]},
                                             {"index":0,"embedding":[0]},{"index":1,"embedding":[7]}]})"));
  EXPECT_EQ(embed(openai(), {"a", "b", "c"}, "e"),
            (std::vector<std::vector<float>>{{0}, {7}, {}})) << "placed by index, later wins, out of range ignored";
  // A negative index makes the whole reply unreadable, unlike one that is too large.
  peer.enqueue(AiPeer::reply(200, R"({"data":[{"index":-1,"embedding":[1]}]})"));
  EXPECT_TRUE(failure([&] { embed(openai(), {"a"}, "e"); }).starts_with("解析嵌入响应失败: "));

  // The count must not move over the next three calls. An empty input returns before the style is
  // looked at, so it succeeds even where embeddings are not offered.
  const std::size_t before = peer.requests().size();
  EXPECT_TRUE(embed(anthropic(), {}, "e").empty());
  EXPECT_TRUE(embed(openai(), {}, "e").empty());
  EXPECT_EQ(failure([&] { embed(anthropic(), {"a"}, "e"); }),
            "Anthropic Messages 接口不提供嵌入模型，请为向量搜索配置 OpenAI 兼容服务");
  EXPECT_EQ(peer.requests().size(), before);
}

TEST(ChatMessageTest, ReadsObjectsAndPairs) {
  // Objects are read by name, in any order and with extra members ignored; arrays are read by
  // position. Writing gives the object form, role first.
  EXPECT_EQ(Json::parse(R"({"content":"c","role":"r","x":1})").get<ChatMessage>(), (ChatMessage{"r", "c"}));
  EXPECT_EQ(Json::parse(R"(["r","c"])").get<ChatMessage>(), (ChatMessage{"r", "c"}));
  for (const char* bad : {R"({"role":"r"})", R"({"role":"r","content":null})", R"(["r"])", R"(5)"}) {
    EXPECT_THROW(Json::parse(bad).get<ChatMessage>(), std::exception) << bad;
  }
  EXPECT_EQ(Json(ChatMessage{"r", "c"}).dump(), R"({"role":"r","content":"c"})");
}

}  // namespace
}  // namespace quillora::ai
