// The streamed chat: one request with "stream": true whose reply is read as
// server-sent events, line by line, as the blocks arrive.
//
// The pure part is StreamReader: it splits blocks into lines (only LF ends a
// line; one CR before it is dropped; a last line without LF is handed over
// as it is, CR included) and applies the style's line handler to each
// complete line, so a character split across blocks is read whole. Every
// fragment of reply text goes to the sink while its line is handled, before
// the next line is looked at. Both handlers skip empty lines and comments
// before the UTF-8 check (the Anthropic one also "event:" lines), then read
// only "data:" lines, whose payload loses leading White_Space. OpenAI style:
// "[DONE]" ends the answer: nothing after it is read, so a provider that
// keeps the connection open afterwards does not hold the call until the
// request limit; a null "content" counts as absent.
// Anthropic style: only text deltas of "content_block_delta" events count,
// and an "error" event fails the call. The reply, and the bytes still
// waiting for their line feed, are bounded by the client's body limit.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"

namespace quillora::ai {

inline constexpr std::string_view kInvalidStreamUtf8 = "AI流包含无效 UTF-8 数据";
inline constexpr std::string_view kOpenAiStreamParse = "解析AI流数据失败: ";
inline constexpr std::string_view kAnthropicStreamParse = "解析 Anthropic 流数据失败: ";

using FragmentSink = std::function<void(std::string_view fragment)>;

// Apply one line (without its ending) to the reply; the error text that ends the call, if any.
std::optional<std::string> handle_openai_stream_line(std::string_view line, std::string& reply,
                                                     const FragmentSink& sink);
std::optional<std::string> handle_anthropic_stream_line(std::string_view line, std::string& reply,
                                                        const FragmentSink& sink);

class StreamReader {
 public:
  StreamReader(bool anthropic, FragmentSink sink) : anthropic_(anthropic), sink_(std::move(sink)) {}

  // Handles every complete line of the block; stops at the first error and
  // at "[DONE]" (OpenAI style), after which further blocks are ignored.
  std::optional<std::string> feed(std::string_view block);
  // The end of the body: the last unterminated line, if any.
  std::optional<std::string> finish();
  // "[DONE]" was read: the answer is complete.
  bool done() const { return done_; }
  const std::string& reply() const { return reply_; }
  std::string take_reply() { return std::move(reply_); }

 private:
  std::optional<std::string> handle(std::string_view line);

  bool anthropic_;
  FragmentSink sink_;
  std::string pending_;
  std::string reply_;
  bool done_ = false;
};

// The context message of the chat commands: role "system", the prefix and the context.
inline constexpr std::string_view kContextPrefix = "以下是当前笔记内容作为上下文参考：\n\n";
ChatMessage context_message(std::string_view context);

// Sends the streamed request and returns the whole reply; every fragment goes
// to the sink first. Throws AiError with the failure text (the request, the
// status, "流读取失败: ", a line handler's text, or "AI无响应内容").
std::string chat_stream(const AiClient& client, std::vector<ChatMessage> messages, const FragmentSink& sink,
                        std::stop_token stop = {});

}  // namespace quillora::ai
