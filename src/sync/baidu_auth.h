// The Baidu netdisk token record in the credential store.
//
// save_baidu_token writes the four-line record (access token, refresh token,
// expiry in Unix seconds or 0, client id) under ".quillora-baidu". It takes no
// lock itself: callers hold secret::baidu_auth_lock. Failures are the store's
// (quillora::Error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::sync::baidu_auth {

// The record's text; the expiry is now + lifetime, held at the largest signed
// 64-bit value, or 0 when the lifetime is 0.
std::string baidu_token_record(std::string_view access_token, std::string_view refresh_token,
                               std::uint64_t lifetime_seconds, std::string_view client_id, std::int64_t now_unix);

void save_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                      std::string_view client_id);

}  // namespace quillora::sync::baidu_auth
