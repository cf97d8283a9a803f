/*
 * Stores, reads and renews the Baidu sign-in. An OAuth call turns a query into an https GET and
 * the reply into a value or an error. A refresh takes the refresh lock, picks the working token,
 * sends its request without holding baidu_auth_lock, then takes that lock to compare the
 * generation and save. Storing or clearing a token advances the generation and drops the cached
 * identity under the same lock, which is how a refresh still on the wire learns that its result is
 * out of date.
 */
#include "sync/baidu_auth.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/time.h"
#include "core/url.h"
#include "lock/secret.h"
#include "sync/baidu/client.h"

namespace quillora::sync::baidu_auth {
namespace {

std::mutex g_identity_mutex;
std::optional<std::string> g_identity;

constexpr std::size_t kMaxErrorCode = 64;

std::int64_t now_unix() { return time::unix_seconds(std::chrono::system_clock::now()); }

// Gives nullopt for an empty text, a lone sign, any other character (spaces included) or a value
// outside 64 bits. parse_baidu_token turns nullopt into expiry 0.
std::optional<std::int64_t> read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks before multiplying, since signed overflow is undefined. The division truncates toward
    // zero: with value -922337203685477580, digit 8 gives the limit -922337203685477580 and
    // passes, landing exactly on kMin, while digit 9 gives -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no positive 64-bit form, and negating kMin
    // would overflow.
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

// Reads the members in body order; required keys missing are reported at
// the closing brace. A body that is not one object fails.
template <class F>
auto read_object(std::string_view body, std::string_view struct_name, F&& read) {
  using R = decltype(read(std::declval<const Json&>()));
  try {
    const json::Document doc = json::parse_document(body, {.max_depth = 128});
    return std::expected<R, std::string>(doc.read([&](const Json& v) {
      if (!v.is_object()) throw json::invalid_type(v, fmt::format("struct {}", struct_name));
      return read(v);
    }));
  } catch (const json::ParseError& e) {
    return std::expected<R, std::string>(std::unexpect, std::string(e.what()));
  }
}

// Builds the GET of the three sign-in requests. refresh_baidu_token fills in the same fields
// itself, so a change to limits, redirects or the CA file belongs in both places.
http::Request oauth_get(std::string_view path, const url::QueryPairs& query, const std::stop_token& stop) {
  const baidu::BaiduSettings settings = baidu::current_settings();
  http::Request request;
  request.url = fmt::format("https://{}{}?{}", settings.oauth_host, path, url::form_urlencode(query));
  request.connect_timeout = settings.connect_timeout;
  request.timeout = settings.api_timeout;
  request.redirects = http::RedirectPolicy::kHttpsOnly;
  request.max_redirects = baidu::kMaxRedirects;
  request.max_body_bytes = baidu::kMaxReplyBytes;
  request.ca_file = settings.ca_file;
  request.cancel = stop;
  return request;
}

// The response, or the text: `sent_prefix` when no response arrived,
// `read_prefix` when its body could not be read.
std::expected<http::Response, std::string> send_oauth(const http::Request& request, std::string_view sent_prefix,
                                                      std::string_view read_prefix) {
  try {
    return http::send(request);
  } catch (const http::HttpError& e) {
    return std::unexpected(
        fmt::format("{}{}", e.is_body_failure() ? read_prefix : sent_prefix, e.what()));
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string baidu_token_record(std::string_view access_token, std::string_view refresh_token,
                               std::uint64_t lifetime_seconds, std::string_view client_id, std::int64_t now_unix) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t expiry = 0;
  if (lifetime_seconds > 0) {
    // Clamping the lifetime first keeps kMax - lifetime from overflowing, and the test below
    // subtracts because now_unix + lifetime could overflow. At now 1000, a lifetime of 3600 gives
    // 4600; one above kMax - 1000 gives kMax.
    const std::int64_t lifetime =
        lifetime_seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(lifetime_seconds);
    expiry = now_unix > kMax - lifetime ? kMax : now_unix + lifetime;
  }
  return fmt::format("{}\n{}\n{}\n{}", access_token, refresh_token, expiry, client_id);
}

void save_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                      std::string_view client_id) {
  secret::write_secret(secret::kBaiduToken,
                       baidu_token_record(access_token, refresh_token, lifetime_seconds, client_id, now_unix()));
}

// Fills the fields by line position, so an empty refresh token still needs its own line:
// "A\n\n4600\nC" has no refresh token and client id C. Lines after the fourth are ignored.
std::optional<BaiduToken> parse_baidu_token(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  BaiduToken token;
  token.access_token = lines[0];
  if (lines.size() > 1) token.refresh_token = lines[1];
  if (lines.size() > 2) token.expiry = read_signed(lines[2]).value_or(0);
  if (lines.size() > 3) token.client_id = lines[3];
  return token;
}

std::optional<BaiduToken> load_baidu_token() {
  try {
    const auto text = secret::read_secret(secret::kBaiduToken);
    if (!text) return std::nullopt;
    return parse_baidu_token(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<TokenSuccessResponse, std::string> read_token_success(std::string_view body) {
  return read_object(body, "TokenSuccessResponse", [](const Json& v) {
    TokenSuccessResponse r;
    r.access_token = json::get_string(v, "access_token");
    r.refresh_token = json::get_string(v, "refresh_token");
    r.expires_in = json::get_u64(v, "expires_in");
    r.scope = json::get_optional_string(v, "scope");
    return r;
  });
}

std::expected<TokenErrorResponse, std::string> read_token_error(std::string_view body) {
  return read_object(body, "TokenErrorResponse", [](const Json& v) {
    TokenErrorResponse r;
    r.error = json::get_string(v, "error");
    r.error_description = json::get_optional_string(v, "error_description");
    return r;
  });
}

std::expected<DeviceCodeResponse, std::string> read_device_code(std::string_view body) {
  return read_object(body, "DeviceCodeResponse", [](const Json& v) {
    DeviceCodeResponse r;
    r.device_code = json::get_string(v, "device_code");
    r.user_code = json::get_string(v, "user_code");
    r.verification_url = json::get_string(v, "verification_url");
    r.expires_in = json::get_u64(v, "expires_in");
    r.interval = json::get_u64(v, "interval");
    r.qrcode_url = json::get_optional_string(v, "qrcode_url");
    return r;
  });
}

std::expected<RefreshedTokens, std::string> parse_baidu_refresh_response(std::string_view body) {
  // Tried first, so a body that holds both an error and tokens counts as an error. The code comes
  // from the service and goes into a message, hence the filter: "invalid_grant" stays whole, "bad
  // code!" becomes "badcode".
  if (auto error = read_token_error(body)) {
    std::string code;
    for (const char c : error->error) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (kept && code.size() < kMaxErrorCode) code.push_back(c);
    }
    return std::unexpected(fmt::format("百度授权刷新失败: {}，请重新授权", code));
  }
  auto success = read_token_success(body);
  if (!success) return std::unexpected(std::string("百度授权刷新响应无效"));
  // A lifetime of 0 would be saved as expiry 0 and be due again at once. An empty refresh token is
  // let through, because refresh_baidu_token then keeps the one it sent.
  if (success->access_token.empty() || success->expires_in == 0) {
    return std::unexpected(std::string("百度授权刷新响应缺少有效凭据"));
  }
  return RefreshedTokens{std::move(success->access_token), std::move(success->refresh_token), success->expires_in};
}

std::expected<DeviceCodeResponse, std::string> request_device_code(std::string_view client_id,
                                                                   const std::stop_token& stop) {
  const url::QueryPairs query = {
      {"response_type", "device_code"}, {"client_id", std::string(client_id)}, {"scope", std::string(kSignInScope)}};
  auto response = send_oauth(oauth_get(kDeviceCodePath, query, stop), "设备码请求失败: ", "解析响应失败: ");
  if (!response) return std::unexpected(response.error());
  if (!response->ok()) {
    return std::unexpected(
        fmt::format("设备码请求失败 (HTTP {}): {}", http::status_text(response->status), response->body));
  }
  auto code = read_device_code(response->body);
  if (!code) return std::unexpected(fmt::format("解析响应失败: {}", cloud_office::onedrive_auth::kUndecodableBody));
  return *code;
}

std::expected<cloud_office::onedrive_auth::TokenPollResult, std::string> poll_device_token(
    std::string_view client_id, std::string_view client_secret, std::string_view device_code,
    const std::stop_token& stop) {
  const url::QueryPairs query = {{"grant_type", "device_token"},
                                 {"code", std::string(device_code)},
                                 {"client_id", std::string(client_id)},
                                 {"client_secret", std::string(client_secret)}};
  auto response = send_oauth(oauth_get(baidu::kTokenPath, query, stop), "Token 请求失败: ", "读取响应失败: ");
  if (!response) return std::unexpected(response.error());
  const std::string& body = response->body;
  // An ok reply that is not a readable token falls through to the checks below, so an error sent
  // with status 200 is still classified.
  if (response->ok()) {
    if (auto token = read_token_success(body)) {
      return cloud_office::onedrive_auth::TokenPollResult{
          token->expires_in, "authorized", std::move(token->access_token), std::move(token->refresh_token)};
    }
  }
  // Status 400 goes on to the text search even when its body cannot be read as an error; another
  // status needs a readable one. An HTML page with status 502 ends here, while a 200 reply with
  // error "authorization_pending" continues and gives pending.
  if (response->status != 400 && !read_token_error(body)) {
    return std::unexpected(fmt::format("Token 请求失败 (HTTP {})", http::status_text(response->status)));
  }
  // The search covers the whole body, and its order decides: a text with both
  // "authorization_pending" and "expired" counts as pending.
  if (contains(body, "authorization_pending")) return cloud_office::onedrive_auth::TokenPollResult::pending();
  // The grant's "poll slower": the user may still be signing in.
  if (contains(body, "slow_down")) return cloud_office::onedrive_auth::TokenPollResult::pending();
  if (contains(body, "expired")) return cloud_office::onedrive_auth::TokenPollResult::expired();
  return std::unexpected(std::string(kSignInFailed));
}

std::expected<RefreshedTokens, std::string> exchange_refresh_token(std::string_view client_id,
                                                                   std::string_view client_secret,
                                                                   std::string_view refresh_token,
                                                                   const std::stop_token& stop) {
  const url::QueryPairs query = {{"grant_type", "refresh_token"},
                                 {"refresh_token", std::string(refresh_token)},
                                 {"client_id", std::string(client_id)},
                                 {"client_secret", std::string(client_secret)}};
  auto response = send_oauth(oauth_get(baidu::kTokenPath, query, stop), "刷新 Token 失败: ", "读取响应失败: ");
  if (!response) return std::unexpected(response.error());
  if (!response->ok()) {
    return std::unexpected(fmt::format("百度授权刷新失败 (HTTP {})，请重新授权", http::status_text(response->status)));
  }
  return parse_baidu_refresh_response(response->body);
}

// Waits on a flag, not on a mutex held for the whole refresh, so a stop request can end the wait.
// It returns false only when the lock is still held at that point; a free lock is taken even after
// a stop request. Each true result needs one unlock, and the holder must not lock again.
bool RefreshLock::lock(const std::stop_token& stop) {
  std::unique_lock guard(mutex_);
  if (!released_.wait(guard, stop, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void RefreshLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

RefreshLock& baidu_refresh_lock() {
  static RefreshLock lock;
  return lock;
}

// Returns the stored access token while it is fresh and a renewed one otherwise. With `force`, the
// caller's access_token is treated as no longer usable, even if its expiry is far off.
std::expected<std::string, StoreError> refresh_baidu_token(std::string_view access_token, std::string_view client_id,
                                                           std::string_view client_secret,
                                                           std::string_view refresh_token, bool force,
                                                           const std::stop_token& stop) {
  auto refused = [](std::string text) { return std::unexpected(StoreError{StoreErrorKind::kAuth, std::move(text)}); };
  RefreshLock& lock = baidu_refresh_lock();
  if (!lock.lock(stop)) return std::unexpected(std::string(kRefreshCancelled));
  // Unlocks on every return below.
  struct Release {
    RefreshLock& lock;
    ~Release() { lock.unlock(); }
  } release{lock};

  BaiduToken working;
  if (auto stored = load_baidu_token()) {
    working = std::move(*stored);
  } else {
    // With no record, the caller's tokens count only while the generation is 0, that is, before
    // any store, clear or invalidation in this process. After one of those, using them would
    // revive a sign-in that has ended.
    if (baidu_auth_generation.load() != 0) return refused(std::string(kSignedOut));
    working.access_token = access_token;
    working.refresh_token = refresh_token;
  }
  // A record without a client id passes, as do the caller's own tokens, for which the field stays
  // empty.
  if (!working.client_id.empty() && working.client_id != client_id) return refused(std::string(kOtherClient));
  // The comparison is strict: with the 300 s margin and now 10000, expiry 10300 is due and 10301
  // is fresh. An expiry of 0 is always due.
  const bool fresh = working.expiry > now_unix() + baidu::kRefreshMarginSeconds;
  if (!force && fresh && !working.access_token.empty()) return working.access_token;
  // Another call may have renewed the token while this one waited for the lock. If the caller
  // holds A and the record has a fresh B, B is returned without a second request; if the record
  // still has A, it is renewed.
  if (force && fresh && working.access_token != access_token) return working.access_token;
  const bool renewable = !client_id.empty() && !client_secret.empty() && !working.refresh_token.empty();
  if (!renewable) {
    // Without the means to renew, an unforced call still gets the token at hand, though it may be
    // due; a forced call fails.
    if (!force && !working.access_token.empty()) return working.access_token;
    return refused(std::string(kCannotRefresh));
  }

  // Read before the request goes out, so that a store or clear during the request shows in the
  // comparison after it.
  const std::uint64_t g0 = baidu_auth_generation.load();
  const baidu::BaiduSettings settings = baidu::current_settings();
  const url::QueryPairs query = {{"grant_type", "refresh_token"},
                                 {"refresh_token", working.refresh_token},
                                 {"client_id", std::string(client_id)},
                                 {"client_secret", std::string(client_secret)}};
  http::Request request;
  request.url = fmt::format("https://{}{}?{}", settings.oauth_host, baidu::kTokenPath, url::form_urlencode(query));
  request.connect_timeout = settings.connect_timeout;
  request.timeout = settings.api_timeout;
  request.redirects = http::RedirectPolicy::kHttpsOnly;
  request.max_redirects = baidu::kMaxRedirects;
  request.max_body_bytes = baidu::kMaxReplyBytes;
  request.ca_file = settings.ca_file;
  request.cancel = stop;
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::HttpError& e) {
    const bool body_failure = e.kind() == http::ErrorKind::kStalled || e.kind() == http::ErrorKind::kTruncated ||
                              e.kind() == http::ErrorKind::kBody || e.kind() == http::ErrorKind::kTooLarge;
    return std::unexpected(StoreError{
        http_error_kind(e), fmt::format("{}: {}", body_failure ? "读取响应失败" : "刷新 Token 失败", e.short_text())});
  }
  if (!response.ok()) {
    // The token service refused the refresh token; its own failure may pass.
    const StoreErrorKind kind = response.status >= 500 || response.status == 429 ? status_kind(response.status)
                                                                                  : StoreErrorKind::kAuth;
    return std::unexpected(StoreError{
        kind, fmt::format("百度授权刷新失败 (HTTP {})，请重新授权", http::status_text(response.status))});
  }
  auto renewed = parse_baidu_refresh_response(response.body);
  if (!renewed) {
    // An error reply refuses the refresh token; an unreadable one is the service's fault.
    const bool error_reply = read_token_error(response.body).has_value();
    return std::unexpected(StoreError{error_reply ? StoreErrorKind::kAuth : StoreErrorKind::kOther, renewed.error()});
  }

  // Held over both the comparison and the save, so no store or clear can come between them.
  // Holding it during the request would block a sign-out for as long as the network takes. The
  // refresh lock is taken first, then this one.
  std::lock_guard auth(baidu_auth_lock);
  if (baidu_auth_generation.load() != g0) return std::unexpected(std::string(kAuthChanged));
  const std::string& kept_refresh = renewed->refresh_token.empty() ? working.refresh_token : renewed->refresh_token;
  try {
    // Uses the plain save, so a refresh leaves the generation and the cached identity as they are.
    // store_baidu_token would also lock baidu_auth_lock a second time on this thread.
    save_baidu_token(renewed->access_token, kept_refresh, renewed->expires_in, client_id);
  } catch (const Error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return renewed->access_token;
}

// ---- the token record and its guards ----

void cache_baidu_identity(std::string identity) {
  std::lock_guard guard(g_identity_mutex);
  g_identity = std::move(identity);
}

std::optional<std::string> cached_baidu_identity() {
  std::lock_guard guard(g_identity_mutex);
  return g_identity;
}

// Does not take baidu_auth_lock, because store_baidu_token and clear_baidu_token call it with that
// non-recursive mutex already held.
void invalidate_baidu_authorization() {
  baidu_auth_generation.fetch_add(1, std::memory_order_seq_cst);
  std::lock_guard guard(g_identity_mutex);
  g_identity.reset();
}

std::optional<secret::StoredToken> read_stored_baidu_token() {
  try {
    const auto record = secret::read_secret(secret::kBaiduToken);
    if (!record) return std::nullopt;
    return secret::parse_token_record(*record);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The generation moves under the lock before the write, so a refresh that is waiting to save finds
// it changed and drops its result instead of overwriting the new record.
void store_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                       std::string_view client_id) {
  std::lock_guard guard(baidu_auth_lock);
  invalidate_baidu_authorization();
  save_baidu_token(access_token, refresh_token, lifetime_seconds, client_id);
}

// With the record gone and the generation above 0, refresh_baidu_token answers kSignedOut instead
// of going on with tokens its caller still holds.
void clear_baidu_token() {
  std::lock_guard guard(baidu_auth_lock);
  invalidate_baidu_authorization();
  secret::delete_secret(secret::kBaiduToken);
}

}  // namespace quillora::sync::baidu_auth
