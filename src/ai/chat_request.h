// Chat and embedding requests to the AI service, in the OpenAI-compatible
// and the Anthropic style.
//
// Every AI request of the program goes through post_json: one POST with the
// style's headers, the client's time-outs and body limit, redirects followed
// only within the origin of the request (any other 3xx is an error status,
// so the key never reaches another host), and failures turned into the
// operation's error texts: before the reply head "<request>", an error status
// "<status> (NNN Reason): <body>" with at most max_error_body_bytes of the
// body, a 2xx body that cannot be read "<body>". A key that cannot form a
// header value (CR, LF or NUL) fails before anything is sent. Logs carry the
// method, the address without its query and the status only.
//
// chat and embed make one exchange each and never retry; failures throw
// AiError with the texts the page shows. Thread-safe: nothing is shared;
// each post_json sends through an HTTP client of its own, so no call waits
// for a transfer slot that another call holds.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_endpoint.h"
#include "core/json.h"

namespace quillora::ai {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// {"role","content"} in this order.
void to_json(Json& j, const ChatMessage& m);
// An object with both members as strings (others ignored), or an array of
// two strings; throws json::ParseError otherwise.
void from_json(const Json& j, ChatMessage& m);

struct AnthropicMessages {
  std::vector<ChatMessage> messages;  // roles "user" and "assistant" only
  std::optional<std::string> system;  // system parts joined by a blank line
};

// Images stripped from every content; "system" messages move into the system
// text, "assistant" stays, every other role becomes "user".
AnthropicMessages to_anthropic_messages(std::vector<ChatMessage> messages);

// The compact request bodies, members in the order the service documents.
std::string chat_request_body(const AiClient& client, const std::vector<ChatMessage>& messages, bool stream);
std::string anthropic_request_body(const AiClient& client, const AnthropicMessages& messages, bool stream);
std::string embedding_request_body(const std::vector<std::string>& texts, std::string_view model);

// The prefixes of one operation's error texts.
struct ErrorTexts {
  std::string_view request;  // "AI请求失败: "
  std::string_view status;   // "AI服务返回错误"
  std::string_view body;     // "解析AI响应失败: "
};
inline constexpr ErrorTexts kChatErrors{"AI请求失败: ", "AI服务返回错误", "解析AI响应失败: "};
inline constexpr ErrorTexts kEmbedErrors{"嵌入请求失败: ", "嵌入服务返回错误", "解析嵌入响应失败: "};
inline constexpr ErrorTexts kStreamErrors{"AI请求失败: ", "AI服务返回错误", "流读取失败: "};
inline constexpr std::string_view kNoReplyContent = "AI无响应内容";
inline constexpr std::string_view kAnthropicNoEmbeddings =
    "Anthropic Messages 接口不提供嵌入模型，请为向量搜索配置 OpenAI 兼容服务";

// Receives each block of a 2xx body as it arrives; false stops the reading.
using BodySink = std::function<bool(std::string_view block)>;

struct PostOptions {
  bool anthropic_headers = false;
  std::stop_token stop{};
  BodySink on_body{};  // empty: the body is collected and returned
};

struct PostResult {
  std::string body;      // the 2xx body when collected
  bool stopped = false;  // on_body returned false
};

// Throws AiError with the texts' prefixes on every failure.
PostResult post_json(const AiClient& client, std::string_view path, std::string body, const ErrorTexts& texts,
                     const PostOptions& options);

// The first choice's content (OpenAI style) or the joined text blocks
// (Anthropic style); "AI无响应内容" when there is none.
std::string chat(const AiClient& client, std::vector<ChatMessage> messages, std::stop_token stop = {});

// One vector per text, in input order (empty where the reply has none).
// Sends nothing for no texts; refuses the Anthropic style.
std::vector<std::vector<float>> embed(const AiClient& client, const std::vector<std::string>& texts,
                                      std::string_view model, std::stop_token stop = {});

// Reply decoding, shared with tests: throw json::ParseError on a misfit.
// nullopt when `choices` is empty.
std::optional<std::string> decode_chat_reply(std::string_view body);
std::string decode_anthropic_reply(std::string_view body);
std::vector<std::vector<float>> decode_embeddings(std::string_view body, std::size_t count);

}  // namespace quillora::ai
