// The Baidu netdisk store: the client of one round and its request frame.
//
// A BaiduClient holds one access token, the endpoint addresses, two HTTP
// clients (API requests; file content), the block upload address and the
// folder and file-id caches, each cache behind its own mutex. It is built
// afresh for every sync round or self-test and shared by reference among the
// operations of that round, which may run on several threads at once.
//
// Every file API request runs in one retry loop (send_with_retries): at most
// four attempts; a failure before the status line, status 429 or 500 to 599,
// or a body that cannot be read is retried after 400, 800 and 1600 ms; every
// other outcome is final. Operations are blocking calls that honour a stop
// token: a stop ends a request or a wait at once and the operation returns
// its failure text for the step. Error texts never contain a request address
// (the address carries the access token).
//
// Hosts, the trust file and every wait are one settings record
// (BaiduSettings); the scheme is always https, redirects are followed to
// https addresses only, at most nine of them. Addresses that a reply names
// (download links, the located upload host) receive the access token only
// when their host lies in one of the store's own domains.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "sync/store_errors.h"

namespace quillora::sync::baidu {

using std::chrono::milliseconds;

inline constexpr std::string_view kAppRoot = "/apps/Quillora";
inline constexpr std::string_view kAppDir = "/apps/Quillora/sync-v3/";
inline constexpr std::string_view kAppId = "250528";
inline constexpr std::size_t kBlockSize = 4 * 1024 * 1024;
inline constexpr int kMaxRedirects = 9;
inline constexpr int kMaxAttempts = 4;
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kRefreshMarginSeconds = 300;
inline constexpr int kDownloadSilenceSeconds = 30;
inline constexpr int kWatchdogSeconds = 90;

inline constexpr std::string_view kInvalidPath = "百度目录路径无效";

inline constexpr std::string_view kFileApiPath = "/rest/2.0/xpan/file";
inline constexpr std::string_view kMultimediaPath = "/rest/2.0/xpan/multimedia";
inline constexpr std::string_view kNasPath = "/rest/2.0/xpan/nas";
inline constexpr std::string_view kLocatePath = "/rest/2.0/pcs/file";
inline constexpr std::string_view kSuperfilePath = "/rest/2.0/pcs/superfile2";
inline constexpr std::string_view kTokenPath = "/oauth/2.0/token";

struct BaiduSettings {
  // Host names, with an optional ":port"; the scheme is always https.
  std::string file_api_host = "pan.baidu.com";
  std::string upload_host = "d.pcs.baidu.com";
  std::string oauth_host = "openapi.baidu.com";
  // Trust these certificates instead of the system's (tests only).
  std::optional<std::string> ca_file{};
  // Domains whose hosts (the domain itself and every name under it) may be
  // sent the access token at an address a reply names.
  std::vector<std::string> token_domains{"baidu.com", "baidupcs.com"};

  milliseconds connect_timeout{15'000};
  milliseconds api_timeout{25'000};          // every API request
  milliseconds block_timeout{30'000};        // one block upload attempt
  milliseconds filemetas_timeout{15'000};    // the file-information request
  milliseconds backoff_unit{400};            // retry waits: unit << (attempt - 1)
  milliseconds pacing_unit{350};             // between body requests of one link
  milliseconds attempt_pause{500};           // between download attempts
  // Download: the longest silence before the response head, and between
  // two chunks of the body.
  milliseconds download_silence{30'000};
  milliseconds watch_interval{100};          // guarded round: generation checks
  milliseconds download_watchdog{90'000};    // the store's download: longest time without content
};

BaiduSettings current_settings();
void set_settings(BaiduSettings settings);
void reset_settings();

class BaiduClient {
 public:
  explicit BaiduClient(std::string access_token, BaiduSettings settings = current_settings());
  BaiduClient(const BaiduClient&) = delete;
  BaiduClient& operator=(const BaiduClient&) = delete;

  const std::string& access_token() const { return access_token_; }
  const BaiduSettings& settings() const { return settings_; }
  const std::string& file_api_url() const { return file_api_url_; }
  const std::string& multimedia_api_url() const { return multimedia_api_url_; }
  std::string default_upload_url() const;
  std::string api_url(std::string_view path) const;
  std::string upload_url() const;
  void set_upload_url(std::string url) const;

  http::Client& http() const { return http_; }
  http::Client& download_http() const { return download_http_; }

  // The created-folder cache.
  bool dir_known(const std::string& path) const;
  void remember_dir(const std::string& path) const;

  // The file-id cache: absolute remote path -> (fs_id, size).
  std::optional<std::pair<std::int64_t, std::int64_t>> file_id(const std::string& path) const;
  void set_file_id(const std::string& path, std::int64_t fs_id, std::int64_t size) const;
  void forget_file_id(const std::string& path) const;

  // A request with the client's limits, trust, redirect rule and stop token.
  http::Request request(std::string method, std::string url, const std::stop_token& stop) const;

 private:
  std::string access_token_;
  BaiduSettings settings_;
  std::string file_api_url_;
  std::string multimedia_api_url_;
  mutable std::mutex upload_mutex_;
  mutable std::string upload_url_;
  mutable http::Client http_;
  mutable http::Client download_http_;
  mutable std::mutex dirs_mutex_;
  mutable std::set<std::string> created_dirs_;
  mutable std::mutex ids_mutex_;
  mutable std::map<std::string, std::pair<std::int64_t, std::int64_t>> file_ids_;
};

std::unique_ptr<BaiduClient> baidu_http_client(std::string access_token, BaiduSettings settings = current_settings());

// 400 ms << min(max(attempt - 1, 0), 4), in units of `unit`.
milliseconds baidu_retry_backoff(std::uint64_t attempt, milliseconds unit = milliseconds{400});
// Waits, or returns false as soon as the stop is requested.
bool wait_for(milliseconds delay, const std::stop_token& stop);

// "{text} (errno={n})"; nothing for 0.
std::optional<std::string> baidu_errno_message(std::int64_t errno_value);
// kNotFound for the codes of a missing file or folder, kAuth for refused or
// expired credentials, kStorageFull for a full store, kTransient for the
// rate limit and an unfinished task of the service, kOther for the rest.
StoreErrorKind baidu_errno_kind(std::int64_t errno_value);
// "请求超时", "连接失败", "响应读取失败" or "请求发送失败", ": " and the
// HTTP client's description without the address.
std::string baidu_transport_error_message(const http::HttpError& error);

// Whether the https address's host is one of `token_domains` or lies under
// one of them (letter case aside); false for any address that does not parse.
bool token_host_allowed(const BaiduSettings& settings, std::string_view address);

std::string baidu_app_path(std::string_view relative);
std::string baidu_parent_dir(std::string_view path);
// The relative path with "\" as "/", or kInvalidPath when a segment is "." or "..".
std::expected<std::string, std::string> checked_relative(std::string_view relative);

// One file API exchange under the retry rule: the final response with its
// body read, or the last error once every attempt failed (or the stop came).
// `build` makes the request afresh for every attempt.
std::expected<http::Response, StoreError> send_with_retries(const BaiduClient& client,
                                                             const std::function<http::Request()>& build,
                                                             const std::stop_token& stop);

}  // namespace quillora::sync::baidu
