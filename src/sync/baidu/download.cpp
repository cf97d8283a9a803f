/*
 * Turns a relative path into the file's bytes, held in one string until their number agrees with
 * the size the service reported. download runs the attempts: find_fs_id gives an id, file_link
 * turns it into a Link, and fetch_link sends body requests until the buffer is full or the link is
 * given up. fetch_link reports plain texts, and download decides whether a failure is final or
 * leads to another attempt. The client's file-id cache is shared with the listing code, so a
 * failed attempt drops its entry before the next one starts.
 */
#include "sync/baidu/download.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/log.h"
#include "core/url.h"
#include "sync/baidu/listing.h"
#include "sync/baidu/query.h"
#include "sync/baidu/records.h"

namespace quillora::sync::baidu {
namespace {

constexpr std::string_view kStale = "文件标识已失效，请重新读取目录";
constexpr std::string_view kVanished = "文件目录在下载期间发生变化，待重新核对";
constexpr std::string_view kNoLink = "无法获取下载链接";
constexpr std::string_view kForeignLink = "下载链接不在百度网盘的域名内，已拒绝";

// url already carries the access token, so it must stay out of logs and error texts. expected_size
// comes from the file information and is both the upper limit and the goal of the transfer.
struct Link {
  std::string url;
  std::uint64_t expected_size = 0;
};

std::unexpected<StoreError> fail(std::string text, StoreErrorKind kind = StoreErrorKind::kOther) {
  return std::unexpected(StoreError{kind, std::move(text)});
}

// Used by cancelled() and by fetch_link, so a stop reads the same wherever it is noticed.
constexpr std::string_view kCancelledText = "下载失败: request cancelled";

std::unexpected<StoreError> cancelled() { return fail(std::string(kCancelledText)); }

// Visible ASCII and tabs only; anything else counts as no header.
std::optional<std::string> plain_header(const http::Response& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    // Where char is signed, a byte above 0x7f is negative and fails the first test; where it is
    // unsigned, it fails the second.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

// Asks the cache first, then reads the folder page by page and caches the ids it passes on the
// way. A page shorter than kPageSize is the last one: with 2500 entries the third page holds 500
// and ends the search, while with exactly 1000 a second, empty page is needed to report kNotFound.
std::expected<std::int64_t, StoreError> find_fs_id(const BaiduClient& client, const std::string& folder,
                                                    const std::string& key, const std::string& name,
                                                    std::string_view rel_path, const std::stop_token& stop) {
  if (auto cached = client.file_id(key)) return cached->first;
  for (std::uint64_t start = 0;; start += kPageSize) {
    auto page = list_dir(client, folder, start, kPageSize, stop);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const ListItem& item : *page) {
      if (!item.fs_id) continue;
      client.set_file_id(item.path, *item.fs_id, item.size);
      if (item.server_filename == name) return *item.fs_id;
    }
    if (page->size() < kPageSize) return fail(fmt::format("远程文件不存在: {}", rel_path), StoreErrorKind::kNotFound);
  }
}

// The HTTP status is judged before the body, and the errno before the list, because a refused
// request need not carry a usable entry. Only one id is asked for, so the first list entry is the
// file.
std::expected<Link, StoreError> file_link(const BaiduClient& client, std::int64_t fs_id, const std::stop_token& stop) {
  const std::string address = fmt::format("{}?method=filemetas&access_token={}&fsids=%5B{}%5D&dlink=1",
                                          client.multimedia_api_url(), baidu_query_encode(client.access_token()), fs_id);
  auto exchange = send_with_retries(
      client,
      [&] {
        http::Request r = client.request("GET", address, stop);
        r.timeout = client.settings().filemetas_timeout;
        return r;
      },
      stop);
  if (!exchange) return std::unexpected(prefixed("获取文件信息失败: ", std::move(exchange.error())));
  const int status = exchange->status;
  if (status == 401 || status == 403) {
    return fail(fmt::format("获取文件信息失败 (HTTP {})", http::status_text(status)), StoreErrorKind::kAuth);
  }
  if (!exchange->ok()) return fail(fmt::format("文件信息服务异常（状态码 {}）", status));
  auto reply = read_filemetas_response(exchange->body);
  if (!reply) return fail("解析文件信息失败: " + reply.error());
  // These codes give kOther instead of the kind from baidu_errno_kind, so download forgets the id
  // and tries again rather than ending with kNotFound.
  const std::int64_t n = reply->errno_value;
  // A stale id is no proof that the file is gone: the folder is read again.
  if (n == 6 || n == 31066 || n == -9) return fail(std::string(kStale));
  if (auto message = baidu_errno_message(n)) return fail(*message, baidu_errno_kind(n));
  if (!reply->list || reply->list->empty()) return fail("无法获取文件信息");
  const FileMetaItem& item = reply->list->front();
  if (item.size < 0) return fail("文件信息包含无效大小");
  // The link receives the access token: only over https, and only on the store's own hosts.
  if (!item.dlink || !item.dlink->starts_with("https://")) return fail(std::string(kNoLink));
  if (!token_host_allowed(client.settings(), *item.dlink)) {
    const auto parsed = url::parse(*item.dlink);
    log::get("quillora_lib::sync::baidu")
        ->warn("download link on a foreign host refused: {}", parsed ? parsed->host.value_or("") : "(unparsed)");
    return fail(std::string(kForeignLink));
  }
  // A link that already has a query gets "&", so the token becomes one more parameter instead of
  // starting a second query.
  const char joiner = item.dlink->find('?') == std::string::npos ? '?' : '&';
  return Link{fmt::format("{}{}access_token={}", *item.dlink, joiner, baidu_query_encode(client.access_token())),
              static_cast<std::uint64_t>(item.size)};
}

// cancelled tells a stop from a failed link: download returns at once on the first and starts a
// new attempt on the second.
struct LinkOutcome {
  std::expected<std::string, std::string> result;
  bool cancelled = false;
};

// Each turn of the loop sends one request that continues at the buffer's current size, so bytes
// received before an interruption are kept. The loop ends with the full buffer, a refusal by one
// of the callbacks, a stop, kMaxStalls requests in a row without growth, or kMaxLinkRequests in
// total.
LinkOutcome fetch_link(const BaiduClient& client, const Link& link, ActivitySignal* activity,
                       const std::stop_token& stop) {
  const std::uint64_t expected = link.expected_size;
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(expected));
  int requests = 0;
  int stalls = 0;
  std::string link_error;
  for (;;) {
    if (stalls > kMaxStalls - 1) break;
    ++requests;
    // Reached when the last request delivered the final byte but ended in an error that skips the
    // size check. A further range would start past the end of the file. An empty file still needs
    // one request, hence the test for 0.
    if (expected != 0 && buffer.size() == expected) return {std::move(buffer)};
    const std::uint64_t start = buffer.size();
    std::optional<std::string> link_failure;
    bool overflow = false;
    bool read_failure = false;

    http::Request r = client.request("GET", link.url, stop);
    r.timeout = milliseconds{0};
    r.idle_timeout = client.settings().download_silence;
    // The limit for API replies does not suit file content; on_chunk bounds the body by the
    // expected size instead.
    r.max_body_bytes = std::nullopt;
    // This replaces the whole header list. "identity" matters because a compressed body would
    // match neither the expected size nor the range offsets.
    r.headers = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"Connection", "close"}};
    if (start > 0) r.headers.emplace_back("Range", fmt::format("bytes={}-", start));
    r.on_head = [&](const http::Response& head) {
      if (!head.ok()) {
        link_failure = fmt::format("下载服务返回状态码 {}，需要更新下载链接", head.status);
        return false;
      }
      if (head.status == 206 && !content_range_matches(plain_header(head, "Content-Range"), start, expected)) {
        link_failure = "下载续传范围校验失败";
        return false;
      }
      // A success other than 206 means the server ignored the range and sends the file from its
      // first byte, so keeping the old bytes would duplicate the beginning.
      if (start > 0 && head.status != 206) buffer.clear();
      return true;
    };
    r.on_chunk = [&](const http::Response&, std::string_view chunk) {
      // The sum stops at the largest value instead of wrapping round, so an overflow cannot pass
      // the comparison below.
      const std::uint64_t total = buffer.size() > std::numeric_limits<std::uint64_t>::max() - chunk.size()
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : buffer.size() + chunk.size();
      if (total > expected) {
        overflow = true;
        return false;
      }
      if (!chunk.empty() && activity != nullptr && activity->watched.load()) {
        activity->last_chunk_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
      }
      buffer.append(chunk);
      return true;
    };

    bool check_size = true;
    try {
      client.download_http().send(r);
    } catch (const http::HttpError& e) {
      // The callbacks' own refusals come before the error's kind, so the caller gets their text.
      // They end this link at once, without another range request.
      if (link_failure) return {std::unexpected(*link_failure)};
      if (overflow) return {std::unexpected(std::string("下载内容超出预期大小"))};
      if (e.kind() == http::ErrorKind::kCancelled || stop.stop_requested()) {
        return {std::unexpected(std::string(kCancelledText)), true};
      }
      // Failures while reading the body keep check_size on, because all bytes may have arrived
      // before the connection broke. The other kinds go straight on to the stall count.
      switch (e.kind()) {
        case http::ErrorKind::kTimeout:
          link_error = fmt::format("连接下载服务器超时（连续 {} 秒无响应）", kDownloadSilenceSeconds);
          check_size = false;
          break;
        case http::ErrorKind::kStalled:
          link_error = fmt::format("连续 {} 秒未收到数据", kDownloadSilenceSeconds);
          read_failure = true;
          break;
        case http::ErrorKind::kTruncated:
        case http::ErrorKind::kBody:
        case http::ErrorKind::kTooLarge:
          link_error = fmt::format("读取下载内容失败: {}（已接收 {}/{} 字节）", e.short_text(), buffer.size(), expected);
          read_failure = true;
          break;
        default:
          link_error = "下载失败: " + e.short_text();
          check_size = false;
          break;
      }
    }
    if (check_size) {
      const std::uint64_t received = buffer.size();
      // With 100 of 100 bytes a read failure at the end does no harm. With 0 of 0 the result
      // counts only if reading succeeded.
      if (received == expected && (received > 0 || !read_failure)) return {std::move(buffer)};
      if (!read_failure) {
        link_error = fmt::format("下载大小校验失败: 期望 {} 字节，实际 {} 字节", expected, received);
      }
    }
    bool pause = requests < kMaxLinkRequests;
    // Growth is measured against the size before the request. If a restart from zero breaks off at
    // 3 MB where 5 MB were held, it counts as a stall although bytes arrived.
    if (buffer.size() > start) {
      stalls = 0;
    } else {
      ++stalls;
      pause = pause && stalls < kMaxStalls;
    }
    // The wait grows with the request count up to the sixth: 350 ms, 700 ms and so on to 2100 ms
    // in the default settings.
    if (pause && !wait_for(client.settings().pacing_unit * std::min(requests, 6), stop)) {
      return {std::unexpected(std::string(kCancelledText)), true};
    }
    if (requests >= kMaxLinkRequests) break;
  }
  return {std::unexpected(fmt::format("{}（已请求 {} 次，连续 {} 次无进展）", link_error, requests, stalls))};
}

}  // namespace

std::expected<std::string, StoreError> download(const BaiduClient& client, std::string_view rel_path,
                                                 ActivitySignal* activity, const std::stop_token& stop) {
  auto path = checked_relative(rel_path);
  if (!path) return fail(path.error());
  const std::string remote = baidu_app_path(*path);
  const std::size_t slash = remote.rfind('/');
  const std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
  const std::string folder = baidu_parent_dir(remote);
  // Trailing slashes go first, so folder and name are joined by exactly one: "/a/" and "x" give
  // "/a/x".
  std::string key = folder;
  while (!key.empty() && key.back() == '/') key.pop_back();
  key += "/" + name;

  bool link_seen = false;
  std::string last_error;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (stop.stop_requested()) return cancelled();
    auto fs_id = find_fs_id(client, folder, key, name, rel_path, stop);
    auto link = fs_id ? file_link(client, *fs_id, stop) : std::expected<Link, StoreError>(std::unexpect, fs_id.error());
    // A stop during the two calls comes back as an ordinary failure text, so it is tested before
    // the error is examined.
    if (stop.stop_requested()) return cancelled();
    if (!link) {
      const StoreError& error = link.error();
      if (error.kind == StoreErrorKind::kAuth) return std::unexpected(error);
      // Once a link has been obtained the file did exist, so its absence is treated as a change in
      // progress and tried again.
      if (error.kind == StoreErrorKind::kNotFound) {
        if (!link_seen) return std::unexpected(error);
        last_error = std::string(kVanished);
      } else {
        last_error = error.text;
      }
    } else {
      link_seen = true;
      LinkOutcome outcome = fetch_link(client, *link, activity, stop);
      if (outcome.result) return std::move(*outcome.result);
      if (outcome.cancelled) return fail(std::move(outcome.result.error()));
      last_error = outcome.result.error();
    }
    // Otherwise the next attempt would take the same id from the cache instead of reading the
    // folder again.
    client.forget_file_id(remote);
    if (attempt < kDownloadAttempts && !wait_for(client.settings().attempt_pause * attempt, stop)) {
      return cancelled();
    }
  }
  // Only the text of the last error survives; its kind is replaced by kTransient.
  return fail(fmt::format("下载链路暂时不可用 [{}]：{}（已重新获取文件信息 {} 次）", rel_path, last_error,
                          kDownloadAttempts),
              StoreErrorKind::kTransient);
}

}  // namespace quillora::sync::baidu
