#include "ai/ai_endpoint.h"

#include <cstdlib>

#include "core/text.h"
#include "lock/secret.h"

namespace quillora::ai {

std::string local_placeholder_key() {
  // Not a secret: it only fills the key header for local servers that need none.
  std::string key = "quillora";
  key += "-local";
  return key;
}

bool is_local_base_url(std::string_view base_url) {
  const std::string lower = text::ascii_lower(base_url);
  for (std::string_view marker : {"localhost", "127.0.0.1", "[::1]"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

AiClient make_client(std::string api_key, std::optional<std::string> model,
                     std::optional<std::string> base_url, const AiSettings& settings) {
  AiClient client;
  std::string base = base_url ? text::trim_white_space(*base_url) : std::string();
  if (base.empty()) base = settings.default_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  client.anthropic = text::ascii_lower(base).find(kAnthropicMarker) != std::string::npos;
  client.base_url = std::move(base);
  client.model = model ? std::move(*model) : std::string(kDefaultModel);
  client.http = AiHttp{settings.connect_timeout, settings.request_timeout, settings.max_body_bytes,
                       settings.max_error_body_bytes};
  client.api_key = std::move(api_key);
  return client;
}

namespace {

std::optional<std::string> environment_key() {
  const char* value = std::getenv(std::string(kApiKeyVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  if (!text::is_valid_utf8(key)) return std::nullopt;
  return key;
}

std::optional<std::string> stored_key() {
  try {
    return secret::read_secret(secret::kApiKey);
  } catch (const std::exception&) {
    return std::nullopt;  // a broken entry counts as none; its text is not shown
  }
}

}  // namespace

AiClient resolve_ai_client(std::optional<std::string> api_key, std::optional<std::string> model,
                           std::optional<std::string> base_url, const AiSettings& settings) {
  const bool local = base_url && is_local_base_url(*base_url);
  std::optional<std::string> key;
  if (api_key && !api_key->empty()) key = std::move(api_key);
  if (!key) key = environment_key();
  if (!key) key = stored_key();
  if (!key && local) key = local_placeholder_key();
  if (!key) throw AiError(std::string(kMissingKey));
  return make_client(std::move(*key), std::move(model), std::move(base_url), settings);
}

std::string endpoint_url(const AiClient& client, std::string_view path) {
  const std::string& base = client.base_url;
  const std::string suffix = "/" + std::string(path);
  if (base.ends_with(suffix)) return base;
  if (base.ends_with("/v1") || base.ends_with("/openai")) return base + suffix;
  return base + "/v1" + suffix;
}

}  // namespace quillora::ai
