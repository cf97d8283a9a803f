/*
 * Feeds bytes straight into the stream reader, with no network, to check how it cuts them into
 * lines, picks out the data lines and turns their JSON into text fragments for either API style. A
 * block may end anywhere, even inside a character, so an unfinished line is kept until later input
 * completes it. Both feed and finish return an error text or nothing. Finish has to follow the
 * last block, because a last line without a line feed is handled only there.
 */
#include "ai/chat_stream.h"

#include <gtest/gtest.h>

namespace quillora::ai {
namespace {

// Ends the line but adds no blank line after it. Rows that leave the blank line out show that each
// data line is handled by itself.
std::string D(std::string_view payload) { return "data: " + std::string(payload) + "\n"; }
const std::string kA = R"({"choices":[{"delta":{"content":"A"}}]})";
const std::string kB = R"({"choices":[{"delta":{"content":"B"},"finish_reason":"stop"}]})";

struct Outcome {
  std::vector<std::string> fragments;
  std::string result;  // the reply, or "error: " and the text
};

// Stops at the first error and then leaves finish out, keeping the fragments that came before it.
Outcome run(bool anthropic, const std::vector<std::string>& blocks) {
  Outcome o;
  StreamReader reader(anthropic, [&](std::string_view f) { o.fragments.emplace_back(f); });
  for (const auto& b : blocks) {
    if (auto e = reader.feed(b)) {
      o.result = "error: " + *e;
      return o;
    }
  }
  if (auto e = reader.finish()) {
    o.result = "error: " + *e;
  } else {
    // The reader does not treat an empty reply as an error; the text for that case is supplied
    // here.
    o.result = reader.reply().empty() ? "error: AI无响应内容" : reader.reply();
  }
  return o;
}

TEST(StreamReaderTest, BlocksToFragmentsAndResult) {
  struct Case {
    const char* name;
    bool anthropic;
    std::vector<std::string> blocks;
    std::vector<std::string> fragments;
    std::string result;  // a prefix for errors
  };
  const std::string zhong = "中";
  // After [DONE] both the rest of the block and later blocks are ignored, even garbage. The UTF-8
  // check covers data lines only, so a bad byte in a comment or event line does no harm. In the
  // anthropic style [DONE] has no special meaning and fails as JSON, and a delta counts only if
  // its type is text_delta: the input_json_delta row has a text member and still emits nothing.
  // Null content counts as absent, but a number is an error.
  const Case cases[] = {
      {"two deltas and [DONE]", false, {D(kA) + "\n" + D(kB) + "\n" + D("[DONE]")}, {"A", "B"}, "AB"},
      {"[DONE] ends the reading", false, {D(kA) + D("[DONE]") + D(R"({"choices":[{"delta":{"content":"C"}}]})"), D(kB)},
       {"A"}, "A"},
      {"[DONE] with CR LF and no line feed", false, {D(kA) + "data:[DONE]\r\n", "garbage"}, {"A"}, "A"},
      {"CR LF endings and a last line without LF", false, {"data: " + kA + "\r\n\r\ndata:   " + kB}, {"A", "B"}, "AB"},
      {"a character split over blocks", false,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"" + zhong.substr(0, 1), zhong.substr(1) + "\"}}]}\n"},
       {"中"}, "中"},
      {"a line split over many blocks", false, {"da", "ta", ": ", kA.substr(0, 5), kA.substr(5), "\n"}, {"A"}, "A"},
      {"invalid UTF-8 in a data line", false, {"data: \xff\n"}, {}, "error: AI流包含无效 UTF-8 数据"},
      {"comment lines are skipped before the UTF-8 check", false, {":\xff\n", "event: x\nid: 3\n" + D(kA)}, {"A"}, "A"},
      {"null content is absent", false,
       {D(R"({"choices":[{"delta":{"role":"assistant","content":null}}]})") + D(kA)}, {"A"}, "A"},
      {"content of the wrong type", false, {D(R"({"choices":[{"delta":{"content":5}}]})")}, {},
       "error: 解析AI流数据失败: invalid type"},
      {"two choices, in order", false, {D(R"({"choices":[{"delta":{"content":"X"}},{"delta":{"content":"Y"}}]})")},
       {"X", "Y"}, "XY"},
      {"empty choices and empty content emit nothing", false,
       {D(R"({"choices":[]})") + D(R"({"choices":[{"delta":{}}]})") + D(R"({"choices":[{"delta":{"content":""}}]})")},
       {}, "error: AI无响应内容"},
      {"an error object after a fragment", false, {D(kA) + D(R"({"error":{"message":"bad"}})")}, {"A"},
       R"(error: AI服务返回错误 (200 OK): {"error":{"message":"bad"}})"},
      {"a plain JSON reply", false, {R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"}, {},
       "error: AI无响应内容"},
      {"trailing garbage after the JSON value", false, {D(kA + " x")}, {}, "error: 解析AI流数据失败: "},
      {"leading Unicode white space goes", false, {"data:\u3000\u00a0" + kA + "\n"}, {"A"}, "A"},
      {"anthropic text deltas", true,
       {"event: content_block_delta\n" +
        D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") + "\n"},
       {"Hi"}, "Hi"},
      {"anthropic other events change nothing", true,
       {D(R"({"type":"message_start","message":{}})") + D(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"j"}})") +
        D(R"({"type":"message_delta","delta":null})") + D(R"({"type":"ping"})")},
       {}, "error: AI无响应内容"},
      {"anthropic error event fails the call", true,
       {D(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})") +
        D(R"({"type":"error","error":{"type":"overloaded_error"}})")},
       {"Hi"}, R"(error: AI服务返回错误 (200 OK): {"type":"error","error":{"type":"overloaded_error"}})"},
      {"anthropic [DONE] does not parse", true, {D("[DONE]")}, {}, "error: 解析 Anthropic 流数据失败: "},
      {"anthropic event lines skip the UTF-8 check", true,
       {"event: \xff\n" + D(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})")}, {"a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.anthropic, c.blocks);
    EXPECT_EQ(o.fragments, c.fragments);
    // For errors the expected text is a prefix, because the JSON reader's detail may follow it.
    if (c.result.starts_with("error: ")) {
      EXPECT_TRUE(o.result.starts_with(c.result)) << o.result;
    } else {
      EXPECT_EQ(o.result, c.result);
    }
  }
}

TEST(StreamReaderTest, EveryFragmentGoesOutBeforeTheNextLineIsRead) {
  std::vector<std::string> seen;
  StreamReader reader(false, [&](std::string_view f) { seen.emplace_back(f); });
  // The block holds one complete line and the start of another. A must go out during this call,
  // while the rest waits inside the reader.
  ASSERT_FALSE(reader.feed(D(kA) + "data: {\"cho"));
  EXPECT_EQ(seen, std::vector<std::string>{"A"}) << "the complete line is handled at once";
  // Completes the kept half: the two pieces join to form one data line with the content B.
  ASSERT_FALSE(reader.feed("ices\":[{\"delta\":{\"content\":\"B\"}}]}\n"));
  EXPECT_EQ(reader.reply(), "AB");
}

TEST(StreamReaderTest, LastLineKeepsItsCarriageReturn) {
  // A lone CR ends no line; at the end the line goes to the handler with its
  // CR, which the JSON reader takes as white space after the value.
  StreamReader reader(false, {});
  // With no line feed, feed only stores this line. It is parsed in finish, so the reply can be
  // read only after that call.
  ASSERT_FALSE(reader.feed("data: " + kA + "\r"));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(reader.reply(), "A");
}

}  // namespace
}  // namespace quillora::ai
