/*
 * Pins down which texts parse_chat_messages splits into messages and which it refuses as a whole
 * with nullopt. A table compares the complete result for each text, and a second test approaches
 * the header limit from both sides. A text must open with a valid header, a "·" sender line
 * followed by a date line; after that, a malformed header is kept as body text of the message
 * before it.
 */
#include "wechat/transcript.h"

#include <gtest/gtest.h>

#include <string>

namespace quillora::wechat {
namespace {

using Messages = std::vector<WechatChatMessage>;

TEST(ChatTranscript, ParsesHeadersIntoMessages) {
  struct Case {
    std::string name;
    std::string text;
    // nullopt means the text is no transcript at all, which differs from a message with an empty
    // body.
    std::optional<Messages> expected;
  };
  // Shared by the plain, CRLF and double byte order mark cases, which must parse alike.
  const Messages hello{{"Alice", "2024-03-05 09:07", "Hello"}};
  const std::vector<Case> cases = {
      {"plain", "·Alice\n2024年3月5日 09:07\nHello\n", hello},
      {"crlf", "·Alice\r\n2024年3月5日 09:07\r\nHello\r\n", hello},
      {"boms", "\xEF\xBB\xBF\xEF\xBB\xBF·Alice\n2024年3月5日 09:07\nHello\n", hello},
      {"two headers, blank lines",
       "·A\n2024年3月5日 09:07\n·B \n2024年12月31日 23:59\n\n  body\n\n",
       Messages{{"A", "2024-03-05 09:07", ""}, {"B ", "2024-12-31 23:59", "body"}}},
      {"sender keeps spaces", "· Bob \n2024年3月5日 09:07\nx", Messages{{" Bob ", "2024-03-05 09:07", "x"}}},
      {"leap day", "·A\n2024年2月29日 00:00\n", Messages{{"A", "2024-02-29 00:00", ""}}},
      {"year 0000", "·A\n0000年1月1日 00:00\n", Messages{{"A", "0000-01-01 00:00", ""}}},
      {"single-digit hour stays text", "·A\n2024年3月5日 09:07\nx\n·B\n2024年3月5日 9:07\ny\n",
       Messages{{"A", "2024-03-05 09:07", "x\n·B\n2024年3月5日 9:07\ny"}}},
      {"header without final line feed stays text", "·A\n2024年3月5日 09:07\nx\n·B\n2024年3月5日 09:08",
       Messages{{"A", "2024-03-05 09:07", "x\n·B\n2024年3月5日 09:08"}}},
      {"lone CR kept", "·A\n2024年3月5日 09:07\na\rb\n", Messages{{"A", "2024-03-05 09:07", "a\rb"}}},
      {"no header", "just text\n", std::nullopt},
      {"leading blank line", "\n·A\n2024年3月5日 09:07\nx\n", std::nullopt},
      {"leading space", " ·A\n2024年3月5日 09:07\nx\n", std::nullopt},
      {"title line", "Chat\n·A\n2024年3月5日 09:07\nx\n", std::nullopt},
      {"no 29 February", "·A\n2023年2月29日 09:07\n", std::nullopt},
      {"month 13", "·A\n2024年13月1日 09:07\n", std::nullopt},
      {"hour 24", "·A\n2024年3月5日 24:00\n", std::nullopt},
      {"minute 60", "·A\n2024年3月5日 12:60\n", std::nullopt},
      {"full-width year", "·A\n２０２４年3月5日 09:07\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chat_messages(c.text), c.expected) << c.name;
}

TEST(ChatTranscript, AcceptsTenThousandHeadersAndNoMore) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += "·A\n2024年3月5日 09:07\nm\n";
  const auto parsed = parse_chat_messages(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 10'000u);
  // Header 10,001 makes the parser refuse the whole text; it does not return the first 10,000
  // messages.
  text += "·A\n2024年3月5日 09:07\nm\n";
  EXPECT_FALSE(parse_chat_messages(text));
}

}  // namespace
}  // namespace quillora::wechat
