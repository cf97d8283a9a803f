/*
 * Holds the common ground for talking to the Baidu file API: settings, a client object, error
 * translation, path helpers and a retrying send. A BaiduClient keeps its own copy of the settings,
 * so later set_settings calls do not reach it. Its request method fills in timeouts and limits,
 * and send_with_retries sends what a builder returns, waiting between failed attempts. The upload
 * address, known folders and file ids change behind const methods, each under its own mutex, so
 * threads can share them.
 */
#include "sync/baidu/client.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "core/url.h"

namespace quillora::sync::baidu {
namespace {

// Guards stored_settings; current_settings returns a copy, so no caller keeps a reference beyond
// the lock.
std::mutex g_settings_mutex;
BaiduSettings& stored_settings() {
  static BaiduSettings settings;
  return settings;
}

std::string https(std::string_view host, std::string_view path) { return fmt::format("https://{}{}", host, path); }

http::ClientOptions client_options(const BaiduSettings& s) {
  http::ClientOptions o;
  o.default_headers = {{"User-Agent", s.file_api_host}};
  return o;
}

bool is_retried_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

BaiduSettings current_settings() {
  std::lock_guard guard(g_settings_mutex);
  return stored_settings();
}

void set_settings(BaiduSettings settings) {
  std::lock_guard guard(g_settings_mutex);
  stored_settings() = std::move(settings);
}

void reset_settings() { set_settings(BaiduSettings{}); }

// The parameter is moved into settings_, so the later initialisers read the member. settings_ must
// therefore be declared before them in the class, since members are initialised in declaration
// order.
BaiduClient::BaiduClient(std::string access_token, BaiduSettings settings)
    : access_token_(std::move(access_token)),
      settings_(std::move(settings)),
      file_api_url_(https(settings_.file_api_host, kFileApiPath)),
      multimedia_api_url_(https(settings_.file_api_host, kMultimediaPath)),
      upload_url_(https(settings_.upload_host, kSuperfilePath)),
      http_(client_options(settings_)),
      download_http_(client_options(settings_)) {}

std::string BaiduClient::default_upload_url() const { return https(settings_.upload_host, kSuperfilePath); }

std::string BaiduClient::api_url(std::string_view path) const { return https(settings_.file_api_host, path); }

std::string BaiduClient::upload_url() const {
  std::lock_guard guard(upload_mutex_);
  return upload_url_;
}

void BaiduClient::set_upload_url(std::string url) const {
  std::lock_guard guard(upload_mutex_);
  upload_url_ = std::move(url);
}

// Knows only what remember_dir was told; false means unknown, not that the folder is absent.
bool BaiduClient::dir_known(const std::string& path) const {
  std::lock_guard guard(dirs_mutex_);
  return created_dirs_.contains(path);
}

void BaiduClient::remember_dir(const std::string& path) const {
  std::lock_guard guard(dirs_mutex_);
  created_dirs_.insert(path);
}

std::optional<std::pair<std::int64_t, std::int64_t>> BaiduClient::file_id(const std::string& path) const {
  std::lock_guard guard(ids_mutex_);
  const auto it = file_ids_.find(path);
  if (it == file_ids_.end()) return std::nullopt;
  return it->second;
}

void BaiduClient::set_file_id(const std::string& path, std::int64_t fs_id, std::int64_t size) const {
  std::lock_guard guard(ids_mutex_);
  file_ids_[path] = {fs_id, size};
}

void BaiduClient::forget_file_id(const std::string& path) const {
  std::lock_guard guard(ids_mutex_);
  file_ids_.erase(path);
}

http::Request BaiduClient::request(std::string method, std::string url, const std::stop_token& stop) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = settings_.connect_timeout;
  r.timeout = settings_.api_timeout;
  r.http1_only = true;
  r.follow_redirects = true;
  r.redirects = http::RedirectPolicy::kHttpsOnly;
  r.max_redirects = kMaxRedirects;
  r.max_body_bytes = kMaxReplyBytes;
  r.cancel = stop;
  r.ca_file = settings_.ca_file;
  return r;
}

std::unique_ptr<BaiduClient> baidu_http_client(std::string access_token, BaiduSettings settings) {
  return std::make_unique<BaiduClient>(std::move(access_token), std::move(settings));
}

// The wait doubles from one unit: attempts 1, 2, 3 and 4 give 1, 2, 4 and 8 units, and from
// attempt 5 on it stays at 16. Attempt 0 counts like 1, which also keeps the unsigned subtraction
// from wrapping.
milliseconds baidu_retry_backoff(std::uint64_t attempt, milliseconds unit) {
  const std::uint64_t n = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 4);
  return unit * (std::int64_t{1} << n);
}

// True means the whole delay passed, false that a stop was requested. The last stop check is
// needed because wait_for returns false for a timeout and a stop alike.
bool wait_for(milliseconds delay, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (delay.count() <= 0) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

// Zero means success and gives no message. Unlisted numbers keep the general text; -7 becomes
// "文件名不合法 (errno=-7)".
std::optional<std::string> baidu_errno_message(std::int64_t n) {
  if (n == 0) return std::nullopt;
  std::string_view text = "百度 API 错误";
  switch (n) {
    case -10: case 9: case 31190: text = "空间不足"; break;
    case -9: case 6: case 31066: text = "文件或目录不存在"; break;
    case -8: case 10: text = "文件或目录已存在"; break;
    case -7: text = "文件名不合法"; break;
    case -6: case -3: text = "认证失败，请重新登录"; break;
    case -5: text = "IP 受限"; break;
    case -4: case 110: case 20016: case 20017: case 31045: text = "Token 已过期或无效，请重新授权"; break;
    case -2: case 2: text = "参数错误"; break;
    case 111: text = "百度仍有未完成的异步任务，请稍后重试"; break;
    case 31034: text = "请求频率过高，请稍后重试"; break;
    default: break;
  }
  return fmt::format("{} (errno={})", text, n);
}

// Zero also lands in kOther, so success has to be recognised before this is asked.
StoreErrorKind baidu_errno_kind(std::int64_t n) {
  switch (n) {
    case -9: case 6: case 31066: return StoreErrorKind::kNotFound;
    case -6: case -3: case -4: case 110: case 20016: case 20017: case 31045: return StoreErrorKind::kAuth;
    case -10: case 9: case 31190: return StoreErrorKind::kStorageFull;
    case 111: case 31034: return StoreErrorKind::kTransient;
    default: return StoreErrorKind::kOther;
  }
}

std::string baidu_transport_error_message(const http::HttpError& error) {
  std::string_view category = "请求发送失败";
  // Tested first, so an error that is both a timeout and a connection failure is reported as a
  // timeout.
  if (error.is_timeout()) {
    category = "请求超时";
  } else if (error.kind() == http::ErrorKind::kConnect || error.kind() == http::ErrorKind::kTls) {
    category = "连接失败";
  } else if (error.is_body_failure()) {
    category = "响应读取失败";
  }
  const std::string& description = error.short_text();
  if (description.find(category) != std::string::npos) return std::string(category);
  return fmt::format("{}: {}", category, description);
}

bool token_host_allowed(const BaiduSettings& settings, std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return false;
  if (parsed->has_credentials()) return false;
  // The parser gives the host in lower-case ASCII.
  const std::string_view host = *parsed->host;
  // Entries are lowered to match the parsed host and lose leading dots, so ".Example.com" counts
  // as "example.com"; an entry with nothing left is skipped.
  for (std::string domain : settings.token_domains) {
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The character before the suffix must be a dot: for "example.com", "d.example.com" passes and
    // "badexample.com" does not.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Backslashes become slashes and leading ones are dropped, so "\a\b.md" is appended to kAppDir as
// "a/b.md", with no separator added. Dot segments are left to checked_relative.
std::string baidu_app_path(std::string_view relative) {
  std::string path(relative);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return std::string(kAppDir);
  return std::string(kAppDir) + path.substr(first);
}

// "/a/b" gives "/a"; "/a" and text without a slash both give the root.
std::string baidu_parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<std::string, std::string> checked_relative(std::string_view relative) {
  std::string path(relative);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    // Only whole segments count: "a/../b" is refused, "a..b" passes, and empty segments are
    // accepted.
    if (segment == "." || segment == "..") return std::unexpected(std::string(kInvalidPath));
    start = end + 1;
  }
  return path;
}

// Retries transport errors, 429 and 5xx. Any other status, 404 included, comes back as a response
// for the caller to judge.
std::expected<http::Response, StoreError> send_with_retries(const BaiduClient& client,
                                                            const std::function<http::Request()>& build,
                                                            const std::stop_token& stop) {
  StoreError last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    try {
      // The builder runs once per attempt, so each try gets a fresh Request.
      http::Response response = client.http().send(build());
      if (!is_retried_status(response.status)) return response;
      last_error = StoreError{status_kind(response.status), http::status_error(response.status)};
    } catch (const http::HttpError& e) {
      last_error = StoreError{http_error_kind(e), baidu_transport_error_message(e)};
      if (e.kind() == http::ErrorKind::kCancelled) return std::unexpected(std::move(last_error));
    }
    // No wait follows the last attempt. When a stop cuts the wait short, the failure of the latest
    // try is returned, not a cancellation.
    if (attempt < kMaxAttempts &&
        !wait_for(baidu_retry_backoff(static_cast<std::uint64_t>(attempt), client.settings().backoff_unit), stop)) {
      return std::unexpected(last_error);
    }
  }
  return std::unexpected(last_error);
}

}  // namespace quillora::sync::baidu
