#include "ai/chat_request.h"

#include <fmt/core.h>

#include "ai/strip_images.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"

namespace quillora::ai {
namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::uint32_t kAnthropicMaxTokens = 8192;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json messages_json(const std::vector<ChatMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m);
  return list;
}

// The address for logs: no user name, password or query.
std::string log_address(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->origin() + parsed->pathname() : std::string("<invalid url>");
}

bool only_blanks(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

http::Headers headers_for(const AiClient& client, bool anthropic) {
  // A value of blanks is sent as an empty header: HTTP drops blanks around
  // values anyway, and the transport would leave such a header out.
  const std::string key = only_blanks(client.api_key) ? std::string() : client.api_key;
  if (anthropic) {
    return {{"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)},
            {"Content-Type", "application/json"}};
  }
  return {{"Authorization", "Bearer " + client.api_key}, {"Content-Type", "application/json"}};
}

[[noreturn]] void fail(std::string_view prefix, std::string_view detail) {
  throw AiError(std::string(prefix) + std::string(detail));
}

std::string status_failure(const ErrorTexts& texts, int status, std::string_view body, std::size_t limit) {
  const std::string shown(text::truncate_bytes(text::lossy_utf8(body), limit));
  return fmt::format("{} ({}): {}", texts.status, http::status_text(status), shown);
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What one exchange saw of its reply, filled by the body callback.
struct Exchange {
  bool head_seen = false;
  int status = 0;
  std::string error_body;     // the first bytes of a non-2xx body
  bool error_body_full = false;
  bool stopped_by_sink = false;
};

}  // namespace

void to_json(Json& j, const ChatMessage& m) { j = Json{{"role", m.role}, {"content", m.content}}; }

void from_json(const Json& j, ChatMessage& m) {
  if (j.is_array()) {
    if (j.size() != 2) {
      throw json::ParseError(fmt::format("invalid length {}, expected struct ChatMessage with 2 elements", j.size()));
    }
    m.role = json::as_string(j[0]);
    m.content = json::as_string(j[1]);
    return;
  }
  if (!j.is_object()) throw json::invalid_type(j, "struct ChatMessage");
  m.role = json::get_string(j, "role");
  m.content = json::get_string(j, "content");
}

AnthropicMessages to_anthropic_messages(std::vector<ChatMessage> messages) {
  AnthropicMessages out;
  for (auto& m : messages) {
    std::string content = strip_images(m.content);
    if (m.role == "system") {
      if (out.system) {
        *out.system += "\n\n";
        *out.system += content;
      } else {
        out.system = std::move(content);
      }
      continue;
    }
    out.messages.push_back({m.role == "assistant" ? "assistant" : "user", std::move(content)});
  }
  return out;
}

std::string chat_request_body(const AiClient& client, const std::vector<ChatMessage>& messages, bool stream) {
  Json body{{"model", client.model}, {"messages", messages_json(messages)}, {"stream", stream}};
  return dump(body);
}

std::string anthropic_request_body(const AiClient& client, const AnthropicMessages& messages, bool stream) {
  Json body{{"model", client.model},
            {"messages", messages_json(messages.messages)},
            {"max_tokens", kAnthropicMaxTokens},
            {"stream", stream}};
  if (messages.system) body["system"] = *messages.system;
  return dump(body);
}

std::string embedding_request_body(const std::vector<std::string>& texts, std::string_view model) {
  Json body{{"encoding_format", "float"}, {"input", texts}, {"model", std::string(model)}};
  return dump(body);
}

PostResult post_json(const AiClient& client, std::string_view path, std::string body, const ErrorTexts& texts,
                     const PostOptions& options) {
  auto logger = log::get("quillora_lib::ai");
  std::string address = endpoint_url(client, path);
  const auto first = url::parse(address);
  const std::string origin = first ? first->origin() : std::string();

  http::Request request;
  request.method = "POST";
  request.headers = headers_for(client, options.anthropic_headers);
  request.body = std::move(body);
  request.timeout = client.http.request_timeout;
  request.connect_timeout = client.http.connect_timeout;
  // Redirects are ours to follow (same origin only), so no 3xx carries the key away.
  request.follow_redirects = false;
  request.redirects = http::RedirectPolicy::kNone;
  request.secret_headers = {"x-api-key"};
  request.max_body_bytes = client.http.max_body_bytes;
  request.cancel = options.stop;

  // A client of this call's own: its transfer slots and connections are never
  // shared with another AI call, so a stalled provider holds up only its caller.
  http::Client http_client;
  for (int hop = 0;; ++hop) {
    request.url = address;
    Exchange x;
    std::string collected;
    const std::size_t error_cap = client.http.max_error_body_bytes + 4;
    request.on_head = [&](const http::Response& head) {
      x.head_seen = true;
      x.status = head.status;
      return true;
    };
    request.on_chunk = [&](const http::Response&, std::string_view block) {
      if (x.status < 200 || x.status > 299) {
        const std::size_t room = error_cap - x.error_body.size();
        x.error_body.append(block.substr(0, room));
        if (x.error_body.size() >= error_cap) {
          x.error_body_full = true;
          return false;  // enough to show; the rest is not read
        }
        return true;
      }
      if (options.on_body) {
        if (!options.on_body(block)) {
          x.stopped_by_sink = true;
          return false;
        }
        return true;
      }
      collected.append(block);
      return true;
    };

    http::Response response;
    try {
      response = http_client.send(request);
    } catch (const http::HttpError& e) {
      logger->debug("{} {} failed", request.method, log_address(address));
      if (x.stopped_by_sink) return PostResult{std::move(collected), true};
      if (x.error_body_full) {
        throw AiError(status_failure(texts, x.status, x.error_body, client.http.max_error_body_bytes));
      }
      const bool ok_head = x.head_seen && x.status >= 200 && x.status <= 299;
      switch (e.kind()) {
        case http::ErrorKind::kStalled:
        case http::ErrorKind::kTruncated:
        case http::ErrorKind::kBody:
        case http::ErrorKind::kTooLarge:
        case http::ErrorKind::kTimeout:
        case http::ErrorKind::kCancelled:
          if (!x.head_seen && e.kind() != http::ErrorKind::kTooLarge && e.kind() != http::ErrorKind::kStalled &&
              e.kind() != http::ErrorKind::kTruncated && e.kind() != http::ErrorKind::kBody) {
            fail(texts.request, e.what());
          }
          // An error body that cannot be read to its end is shown empty.
          if (x.head_seen && !ok_head) {
            throw AiError(status_failure(texts, x.status, "", client.http.max_error_body_bytes));
          }
          fail(texts.body, e.what());
        default:
          fail(texts.request, e.what());
      }
    }
    logger->debug("{} {} -> {}", request.method, log_address(address), response.status);
    if (response.ok()) return PostResult{std::move(collected), false};

    if (is_redirect(response.status) && hop < kMaxRedirects) {
      const auto location = response.header("Location");
      auto next = location ? url::join(address, *location) : std::unexpected(std::string("no location"));
      if (next && next->origin() == origin && (next->scheme == "http" || next->scheme == "https")) {
        address = next->href();
        if (response.status == 303) {
          request.method = "GET";
          request.body.clear();
        }
        continue;
      }
    }
    throw AiError(status_failure(texts, response.status, x.error_body, client.http.max_error_body_bytes));
  }
}

std::optional<std::string> decode_chat_reply(std::string_view body) {
  const Json reply = json::parse_strict(body);
  if (!reply.is_object()) throw json::invalid_type(reply, "struct ChatResponse");
  const Json* choices = json::record_field(reply, 0, "choices");
  if (choices == nullptr) throw json::ParseError("missing field `choices`");
  if (!choices->is_array()) throw json::invalid_type(*choices, "a sequence");
  std::optional<std::string> first;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) throw json::invalid_type(choice, "struct Choice");
    const Json* message = json::record_field(choice, 0, "message");
    if (message == nullptr) throw json::ParseError("missing field `message`");
    ChatMessage m;
    from_json(*message, m);
    if (!first) first = std::move(m.content);
  }
  return first;
}

std::string decode_anthropic_reply(std::string_view body) {
  const Json reply = json::parse_strict(body);
  if (!reply.is_object()) throw json::invalid_type(reply, "struct AnthropicResponse");
  const Json* content = json::record_field(reply, 0, "content");
  if (content == nullptr) throw json::ParseError("missing field `content`");
  if (!content->is_array()) throw json::invalid_type(*content, "a sequence");
  std::string text;
  for (const auto& block : *content) {
    if (!block.is_object()) throw json::invalid_type(block, "struct AnthropicContent");
    if (const Json* t = json::record_field(block, 0, "text")) text += json::as_string(*t);
  }
  return text;
}

std::vector<std::vector<float>> decode_embeddings(std::string_view body, std::size_t count) {
  const Json reply = json::parse_strict(body);
  if (!reply.is_object()) throw json::invalid_type(reply, "struct EmbeddingResponse");
  const Json* data = json::record_field(reply, 0, "data");
  if (data == nullptr) throw json::ParseError("missing field `data`");
  if (!data->is_array()) throw json::invalid_type(*data, "a sequence");
  std::vector<std::vector<float>> vectors(count);
  for (const auto& item : *data) {
    if (!item.is_object()) throw json::invalid_type(item, "struct EmbeddingItem");
    const std::uint64_t index = json::get_u64(item, "index");
    const Json* embedding = json::record_field(item, 1, "embedding");
    if (embedding == nullptr) throw json::ParseError("missing field `embedding`");
    if (!embedding->is_array()) throw json::invalid_type(*embedding, "a sequence");
    std::vector<float> vector;
    vector.reserve(embedding->size());
    for (const auto& number : *embedding) {
      if (!number.is_number()) throw json::invalid_type(number, "f32");
      vector.push_back(number.get<float>());
    }
    if (index < count) vectors[index] = std::move(vector);
  }
  return vectors;
}

namespace {

template <class Decode>
auto decode_or_fail(std::string_view prefix, std::string_view body, Decode decode) {
  try {
    return decode(body);
  } catch (const Error& e) {
    fail(prefix, std::string("error decoding response body: ") + e.what());
  }
}

}  // namespace

std::string chat(const AiClient& client, std::vector<ChatMessage> messages, std::stop_token stop) {
  PostOptions options{client.anthropic, stop, {}};
  if (client.anthropic) {
    const std::string body = anthropic_request_body(client, to_anthropic_messages(std::move(messages)), false);
    const PostResult reply = post_json(client, "messages", body, kChatErrors, options);
    std::string text = decode_or_fail(kChatErrors.body, reply.body, decode_anthropic_reply);
    if (text.empty()) throw AiError(std::string(kNoReplyContent));
    return text;
  }
  for (auto& m : messages) m.content = strip_images(m.content);
  const PostResult reply = post_json(client, "chat/completions", chat_request_body(client, messages, false),
                                     kChatErrors, options);
  auto content = decode_or_fail(kChatErrors.body, reply.body, decode_chat_reply);
  if (!content) throw AiError(std::string(kNoReplyContent));
  return std::move(*content);
}

std::vector<std::vector<float>> embed(const AiClient& client, const std::vector<std::string>& texts,
                                      std::string_view model, std::stop_token stop) {
  if (texts.empty()) return {};
  if (client.anthropic) throw AiError(std::string(kAnthropicNoEmbeddings));
  const PostResult reply =
      post_json(client, "embeddings", embedding_request_body(texts, model), kEmbedErrors, PostOptions{false, stop, {}});
  return decode_or_fail(kEmbedErrors.body, reply.body,
                        [&](std::string_view b) { return decode_embeddings(b, texts.size()); });
}

}  // namespace quillora::ai
