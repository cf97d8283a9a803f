// Requests to the identity platform (consumers tenant, v2.0) and the refresh
// grant, as a public client: only the client id travels, never a secret.
//
// post_oauth_form sends one form POST on a client of its own (no redirects,
// the oauth time-outs of the endpoints settings) and reads any JSON reply,
// 4xx included; 5xx, no answer and a non-JSON body give their fixed texts.
// No token, code or reply body reaches an error text.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "cloud_office/credentials.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::size_t kOauthReplyCap = 1u << 20;
inline constexpr std::int64_t kDefaultTokenLifetime = 3600;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// `path` is "devicecode" or "token".
std::expected<Json, std::string> post_oauth_form(std::string_view path, const FormFields& fields,
                                                 std::stop_token stop = {});
std::string outlook_auth_error(const Json& reply);
// "expires_in" as a signed 64-bit integer, 3600 when absent or not one.
std::int64_t token_lifetime(const Json& reply);
// The renewed record, already saved; the stored record stays on failure.
std::expected<cloud_office::Credentials, std::string> refresh_outlook_token(cloud_office::Credentials credentials,
                                                                            std::stop_token stop = {});

}  // namespace quillora::sync::outlook_notes
