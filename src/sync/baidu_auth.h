// The Baidu sign-in: the token record in the credential store, the OAuth
// replies, the three OAuth requests of the sign-in commands and the token
// refresh.
//
// save_baidu_token writes the four-line record (access token, refresh token,
// expiry in Unix seconds or 0, client id) under ".quillora-baidu". It takes no
// lock itself: callers hold baidu_auth_lock. Failures are the store's
// (quillora::Error).
//
// refresh_baidu_token runs one refresh at a time (baidu_refresh_lock), uses
// the stored token while it is fresh (more than 300 s left), renews it at the
// OAuth host otherwise, and writes the renewed record only when the sign-in
// did not change during the request (checked under baidu_auth_lock). Every
// failure is a text; the stored record changes only on success. No text
// carries a token or the client secret.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lock/secret.h"
#include "sync/store_errors.h"
#include "cloud_office/onedrive_auth.h"

namespace quillora::sync::baidu_auth {

// ---- the token record and its guards ----

// Guards the Baidu token record; the Baidu rounds take it at every step.
// Taken before the identity cache's own lock when both are needed.
inline std::mutex baidu_auth_lock;
// Advanced on every store or clear of the Baidu token record; never reset.
inline std::atomic<std::uint64_t> baidu_auth_generation{0};

// The cached Baidu account identity, behind its own lock.
void cache_baidu_identity(std::string identity);
std::optional<std::string> cached_baidu_identity();

std::optional<secret::StoredToken> read_stored_baidu_token();
// Both take baidu_auth_lock and advance the generation even when the file
// operation then fails.
void store_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                       std::string_view client_id);
void clear_baidu_token();
void invalidate_baidu_authorization();

// The record's text; the expiry is now + lifetime, held at the largest signed
// 64-bit value, or 0 when the lifetime is 0.
std::string baidu_token_record(std::string_view access_token, std::string_view refresh_token,
                               std::uint64_t lifetime_seconds, std::string_view client_id, std::int64_t now_unix);

void save_baidu_token(std::string_view access_token, std::string_view refresh_token, std::uint64_t lifetime_seconds,
                      std::string_view client_id);

struct BaiduToken {
  std::string access_token{};
  std::string refresh_token{};
  std::int64_t expiry = 0;  // Unix seconds; 0: unknown (always due)
  std::string client_id{};
  bool operator==(const BaiduToken&) const = default;
};

// Lines end at "\n" ("\r\n" too); missing lines are empty, an expiry that is
// not an optionally signed decimal number within 64 bits is 0. Nothing for an
// empty text.
std::optional<BaiduToken> parse_baidu_token(std::string_view text);
// The stored record; a missing or unreadable entry gives nothing.
std::optional<BaiduToken> load_baidu_token();

// ---- OAuth replies ----

struct TokenSuccessResponse {
  std::string access_token{};
  std::string refresh_token{};
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope{};
};

struct TokenErrorResponse {
  std::string error{};
  std::optional<std::string> error_description{};
};

struct DeviceCodeResponse {
  std::string device_code{};
  std::string user_code{};
  std::string verification_url{};
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  std::optional<std::string> qrcode_url{};
};

// Strict reads; the error is the reader's text.
std::expected<TokenSuccessResponse, std::string> read_token_success(std::string_view body);
std::expected<TokenErrorResponse, std::string> read_token_error(std::string_view body);
std::expected<DeviceCodeResponse, std::string> read_device_code(std::string_view body);

struct RefreshedTokens {
  std::string access_token{};
  std::string refresh_token{};
  std::uint64_t expires_in = 0;
};

// An error reply wins: "百度授权刷新失败: {code}，请重新授权" with the code
// cut to ASCII letters, digits and "_" (64 at most).
std::expected<RefreshedTokens, std::string> parse_baidu_refresh_response(std::string_view body);

// ---- the sign-in requests ----

// Each is one GET to the OAuth host (https, BaiduSettings: its connect limit
// and its 25 s request limit) with the parameters form-encoded in the query,
// no body and no extra header. Failure texts name the address without its
// query, which carries the codes and the secret. Nothing is stored.
inline constexpr std::string_view kDeviceCodePath = "/oauth/2.0/device/code";
inline constexpr std::string_view kSignInScope = "basic,netdisk";
inline constexpr std::string_view kSignInFailed = "百度授权失败，请检查应用配置并重新授权";

std::expected<DeviceCodeResponse, std::string> request_device_code(std::string_view client_id,
                                                                   const std::stop_token& stop = {});
// "authorized" (expires_in set), "pending" (authorization_pending, or
// slow_down: keep polling, at the caller's pace) or "expired".
std::expected<cloud_office::onedrive_auth::TokenPollResult, std::string> poll_device_token(
    std::string_view client_id, std::string_view client_secret, std::string_view device_code,
    const std::stop_token& stop = {});
std::expected<RefreshedTokens, std::string> exchange_refresh_token(std::string_view client_id,
                                                                   std::string_view client_secret,
                                                                   std::string_view refresh_token,
                                                                   const std::stop_token& stop = {});

// ---- refresh ----

// One holder at a time; waiting ends early when the stop is requested.
class RefreshLock {
 public:
  bool lock(const std::stop_token& stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

RefreshLock& baidu_refresh_lock();

inline constexpr std::string_view kSignedOut = "百度授权已退出，请重新登录";
inline constexpr std::string_view kOtherClient = "百度授权属于另一应用，请重新登录";
inline constexpr std::string_view kCannotRefresh = "百度授权无法刷新，请补全应用配置后重新登录";
inline constexpr std::string_view kAuthChanged = "授权已改变，已取消旧任务";
inline constexpr std::string_view kRefreshCancelled = "刷新 Token 失败: request cancelled";

// A failure that asks for a new sign-in (signed out, another application,
// nothing to refresh with, the refresh refused) is kAuth.
std::expected<std::string, StoreError> refresh_baidu_token(std::string_view access_token, std::string_view client_id,
                                                           std::string_view client_secret,
                                                           std::string_view refresh_token, bool force,
                                                           const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu_auth
