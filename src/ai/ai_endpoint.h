// The AI endpoint of one call: which key, base URL, model and request style
// an AI operation uses, and the address of each API path under the base.
//
// resolve_ai_client builds a fresh AiClient for every call from the call's
// own arguments, the environment (DEEPSEEK_API_KEY) and the stored key
// (secret::kApiKey), in that order, falling back to a fixed placeholder key
// for local endpoints; nothing is cached or shared, and no lock is taken.
// The client carries the limits of its HTTP exchanges (AiSettings), which
// tests scale down. No function here logs, shows or returns the key.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillora::ai {

// The base URL used when a call names none; the desktop page policy allows
// connections to it.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultModel = "deepseek-v4-flash";
inline constexpr std::string_view kApiKeyVariable = "DEEPSEEK_API_KEY";
inline constexpr std::string_view kAnthropicMarker = "anthropic";
inline constexpr std::string_view kMissingKey = "请先在设置中配置 API Key";

inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};
// A reply body (streamed or whole) larger than this fails as too large.
inline constexpr std::size_t kMaxBodyBytes = 32u * 1024 * 1024;
// At most this much of an error body goes into an error text.
inline constexpr std::size_t kMaxErrorBodyBytes = 64u * 1024;
// Same-origin redirects followed before giving up.
inline constexpr int kMaxRedirects = 10;

// The failure of an AI operation; what() is the text the page shows.
class AiError : public Error {
 public:
  using Error::Error;
};

struct AiSettings {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_error_body_bytes = kMaxErrorBodyBytes;
  std::string default_base_url{kDefaultBaseUrl};
};

// The limits of the client's HTTP exchanges.
struct AiHttp {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_error_body_bytes = kMaxErrorBodyBytes;
};

struct AiClient {
  std::string api_key;   // unchanged from resolution, never trimmed
  std::string base_url;  // trimmed, without trailing "/"
  std::string model;
  AiHttp http;
  bool anthropic = false;
};

// The fixed 14-character key sent to local endpoints when no key is configured.
std::string local_placeholder_key();

// True when the ASCII-lower-cased text contains "localhost", "127.0.0.1" or "[::1]".
bool is_local_base_url(std::string_view base_url);

// Builds the client; cannot fail. Only resolve_ai_client and tests call it.
AiClient make_client(std::string api_key, std::optional<std::string> model,
                     std::optional<std::string> base_url, const AiSettings& settings = {});

// The key from the argument (one character or more), DEEPSEEK_API_KEY (when
// valid UTF-8, even empty), the stored key (a read error counts as none), or
// the placeholder for a local base URL; otherwise throws AiError(kMissingKey).
AiClient resolve_ai_client(std::optional<std::string> api_key, std::optional<std::string> model,
                           std::optional<std::string> base_url, const AiSettings& settings = {});

// The request address of an API path ("chat/completions", "messages",
// "embeddings"): the base when it already ends in "/" + path, else base + "/"
// + path after "/v1" or "/openai", else base + "/v1/" + path.
std::string endpoint_url(const AiClient& client, std::string_view path);

}  // namespace quillora::ai
