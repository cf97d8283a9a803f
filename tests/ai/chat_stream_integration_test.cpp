/*
 * Drives streamed chat calls over connections to a scripted peer, to check what the caller sees
 * when a stream is split, cut short, stalled, stopped or ended early. A call blocks and passes
 * each text fragment to a callback as it arrives, so fragments delivered before a failure stay
 * with the caller although the call then throws. Timing tests pair a long stall in the peer with a
 * much smaller bound on the time taken, which shows what ended the call.
 */
#include "ai/chat_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <atomic>
#include <thread>
#include <vector>

#include "ai/chat_request.h"

#include "support/ai_peer.h"

namespace quillora::ai {
namespace {

using namespace std::chrono_literals;
using testing::AiPeer;
using testing::ScriptedResponse;

struct Streamed {
  std::vector<std::string> fragments;
  std::string result;  // the reply, or "error: " and the text
};

struct ChatStreamTest : ::testing::Test {
  AiPeer peer;
  AiSettings settings;
  void SetUp() override {
    settings.connect_timeout = 1s;
    settings.request_timeout = 3s;
  }
  // Collects fragments and outcome in one value, so that a failed call still shows what came
  // before the error. The flag picks the base URL, and with it the style of the request. A default
  // stop token can never ask for a stop.
  Streamed run(bool anthropic = false, std::stop_token stop = {}) {
    Streamed s;
    const AiClient client =
        make_client("sk", "m", anthropic ? peer.anthropic_base_url() : peer.base_url(), settings);
    try {
      s.result = chat_stream(client, {{"user", "hi"}}, [&](std::string_view f) { s.fragments.emplace_back(f); }, stop);
    } catch (const AiError& e) {
      s.result = std::string("error: ") + e.what();
    }
    return s;
  }
};

TEST_F(ChatStreamTest, FragmentsArriveAsTheServerWritesThem) {
  const std::string zhong = "中";
  const std::string event = AiPeer::openai_event(zhong);
  // One byte past the start of a three-byte character, so the peer's writes divide it. The caller
  // must still get it as one whole fragment.
  const std::size_t cut = event.find(zhong) + 1;
  peer.enqueue(AiPeer::stream({AiPeer::openai_event("A"), event.substr(0, cut), event.substr(cut), "data: [DONE]\n\n"}, 20ms));
  const Streamed s = run();
  EXPECT_EQ(s.fragments, (std::vector<std::string>{"A", "中"}));
  EXPECT_EQ(s.result, "A中");
  const Json body = peer.body(0);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer sk");
}

TEST_F(ChatStreamTest, BodyFramingsAndFaults) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool anthropic;
    std::vector<std::string> fragments;
    std::string result;  // exact, or a prefix for errors
  };
  const std::string two = AiPeer::openai_event("A") + AiPeer::openai_event("B");
  // Without an announced length, a closed connection is a normal end, even with no [DONE]. A
  // broken chunk or a body shorter than announced is a read failure, but A has been delivered by
  // then. Error objects inside a stream are reported with 200 OK, because that status went out
  // before the error arose. A plain JSON reply holds no data lines and so counts as no content.
  Case cases[] = {
      {"close-delimited body", ScriptedResponse{.status = 200, .body = two, .close_delimited = true}, false, {"A", "B"}, "AB"},
      {"cut inside a chunk", ScriptedResponse{.status = 200, .chunks = {AiPeer::openai_event("A"), "data: {\"cho"}, .cut_in_chunk = true},
       false, {"A"}, "error: 流读取失败: "},
      {"body shorter than announced", ScriptedResponse{.status = 200, .body = AiPeer::openai_event("A"), .content_length = 10'000},
       false, {"A"}, "error: 流读取失败: "},
      {"foreign reason phrase", ScriptedResponse{.status = 401, .body = R"({"error":"x"})", .reason = "Nope"}, false, {},
       R"(error: AI服务返回错误 (401 Unauthorized): {"error":"x"})"},
      {"plain JSON for a stream request",
       AiPeer::reply(200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"), false, {}, "error: AI无响应内容"},
      {"anthropic error event after text",
       AiPeer::stream({AiPeer::anthropic_event("Hi") + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"}),
       true, {"Hi"}, R"(error: AI服务返回错误 (200 OK): {"type":"error","error":{"type":"overloaded_error"}})"},
      {"error object mid-stream", AiPeer::stream({AiPeer::openai_event("A") + "data: {\"error\":{\"message\":\"bad\"}}\n\n"}),
       false, {"A"}, R"(error: AI服务返回错误 (200 OK): {"error":{"message":"bad"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.enqueue(c.response);
    const Streamed s = run(c.anthropic);
    EXPECT_EQ(s.fragments, c.fragments);
    // Errors are compared by prefix, since the transport's own detail may follow.
    if (c.result.starts_with("error: ")) {
      EXPECT_TRUE(s.result.starts_with(c.result)) << s.result;
    } else {
      EXPECT_EQ(s.result, c.result);
    }
  }
}

TEST_F(ChatStreamTest, TimeOutsBeforeTheHeadAndInsideTheBody) {
  settings.request_timeout = 500ms;
  // The whole response is held back, so the limit strikes before the head and the error names the
  // request step.
  peer.enqueue(ScriptedResponse{.status = 200, .body = "{}", .delay = 3s});
  auto start = std::chrono::steady_clock::now();
  Streamed s = run();
  EXPECT_TRUE(s.result.starts_with("error: AI请求失败: ")) << s.result;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  const std::string one = AiPeer::openai_event("A");
  // The stall begins right after the first event. The head and A have arrived, so the same limit
  // now gives a read error instead.
  peer.enqueue(ScriptedResponse{.status = 200, .body = one + AiPeer::openai_event("B"), .stall_at = one.size(), .stall = 3s});
  start = std::chrono::steady_clock::now();
  s = run();
  EXPECT_EQ(s.fragments, std::vector<std::string>{"A"});
  EXPECT_TRUE(s.result.starts_with("error: 流读取失败: ")) << s.result;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ChatStreamTest, DoneEndsTheStreamWhileTheConnectionStaysOpen) {
  // The whole answer and [DONE], then the provider holds the connection open
  // past the request limit; what follows the [DONE] is never read.
  settings.request_timeout = 3s;
  const std::string answer = AiPeer::openai_event("A") + AiPeer::openai_event("B") + "data: [DONE]\n\n";
  // The stall starts right behind [DONE]. The 2 s bound is below both the 3 s limit and the 10 s
  // stall, so passing shows that [DONE] itself ended the call.
  peer.enqueue(ScriptedResponse{.status = 200, .body = answer + AiPeer::openai_event("C"), .stall_at = answer.size(), .stall = 10s});
  const auto start = std::chrono::steady_clock::now();
  const Streamed s = run();
  EXPECT_EQ(s.fragments, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.result, "AB");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ChatStreamTest, StopDuringAStallEndsTheStreamAtOnce) {
  // Set above the 10 s stall, so that the time limit cannot be what ends this call.
  settings.request_timeout = 30s;
  const std::string one = AiPeer::openai_event("A");
  peer.enqueue(ScriptedResponse{.status = 200, .body = one + AiPeer::openai_event("B"), .stall_at = one.size(), .stall = 10s});
  std::stop_source stop;
  // The first fragment is all the peer sends before its stall: the stop
  // comes once it has arrived.
  std::promise<void> stalled;
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  std::thread stopper([&] {
    stalled.get_future().wait();
    // Taken before the stop is requested, so the measured span covers all of the stop.
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  const AiClient client = make_client("sk", "m", peer.base_url(), settings);
  std::vector<std::string> fragments;
  std::string result;
  try {
    result = chat_stream(client, {{"user", "hi"}}, [&](std::string_view f) {
      // A promise may be set only once; a second fragment would make set_value throw, hence the
      // test for the first.
      if (fragments.empty()) stalled.set_value();
      fragments.emplace_back(f);
    }, stop.get_token());
  } catch (const AiError& e) {
    result = std::string("error: ") + e.what();
  }
  // Read before the join, so that waiting for the other thread is not counted as part of the
  // answer time.
  const auto answered = std::chrono::steady_clock::now().time_since_epoch().count();
  // The thread uses local variables by reference and must end before they do; the join also makes
  // its time stamp ready to read.
  stopper.join();
  EXPECT_EQ(fragments, std::vector<std::string>{"A"});
  EXPECT_TRUE(result.starts_with("error: 流读取失败: ")) << result;
  // Far below the 10 s the stall would last.
  EXPECT_LT(std::chrono::steady_clock::duration(answered - stopped_at), 2s);
}

TEST_F(ChatStreamTest, StalledStreamsDoNotHoldUpACallToAnotherProvider) {
  // More stalled streams than a shared client has transfer slots.
  constexpr std::size_t kStalled = 9;
  // Longer than the 5 s wait below, so the streams are still stalled when the healthy peer is
  // asked.
  settings.request_timeout = 8s;
  const std::string one = AiPeer::openai_event("A");
  for (std::size_t i = 0; i < kStalled; ++i) {
    peer.enqueue(ScriptedResponse{.status = 200, .body = one + AiPeer::openai_event("B"), .stall_at = one.size(), .stall = 20s});
  }
  std::stop_source stop;
  // Declared after the stop source, so the threads are joined before it is destroyed. The lambda
  // takes no token from its jthread, so a stop reaches the calls only through this source.
  std::vector<std::jthread> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) stalled.emplace_back([&] { run(false, stop.get_token()); });
  const auto started = std::chrono::steady_clock::now();
  // Goes on once all nine requests have reached the peer, or gives up after 5 s. Asking the
  // healthy peer earlier would prove nothing, as the streams might not hold their connections yet.
  while (peer.requests().size() < kStalled && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(peer.requests().size(), kStalled);

  AiPeer healthy;
  healthy.set_reply({"fine"});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(chat(make_client("sk", "m", healthy.base_url(), settings), {{"user", "q"}}), "fine");
  // A call that had to wait for a stalled stream to reach its limit would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Without this the threads would be joined only after their streams ran into the 8 s limit.
  stop.request_stop();
}

}  // namespace
}  // namespace quillora::ai
