#include "sync/baidu_auth.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/time.h"
#include "lock/secret.h"

namespace quillora::sync::baidu_auth {

std::string baidu_token_record(std::string_view access_token, std::string_view refresh_token,
                               std::uint64_t lifetime_seconds, std::string_view client_id, std::int64_t now_unix) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t expiry = 0;
  if (lifetime_seconds > 0) {
    const std::int64_t lifetime =
        lifetime_seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(lifetime_seconds);
    expiry = now_unix > kMax - lifetime ? kMax : now_unix + lifetime;
  }
  return fmt::format("{}\n{}\n{}\n{}", access_token, refresh_token, expiry, client_id);
}

void save_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                      std::string_view client_id) {
  const std::int64_t now = time::unix_seconds(std::chrono::system_clock::now());
  secret::write_secret(secret::kBaiduToken,
                       baidu_token_record(access_token, refresh_token, lifetime_seconds, client_id, now));
}

}  // namespace quillora::sync::baidu_auth
