/*
 * Walks the remote folder tree, downloads under an inactivity watchdog and deletes single files,
 * all through a BaiduClient. The walk keeps a stack of relative folders and pages through each
 * one, checking returned paths before it records them. The download runs on its own thread while
 * the caller polls the time of the last chunk in a shared ActivitySignal. A deletion counts as
 * done only when the reply body says so, not on the HTTP status alone. Failures come back as
 * StoreError, with no partial result.
 */
#include "sync/baidu/store.h"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/url.h"
#include "sync/baidu/download.h"
#include "sync/baidu/listing.h"
#include "sync/baidu/query.h"
#include "sync/baidu/records.h"
#include "sync/engine/sync_paths.h"
#include "sync/remote.h"

namespace quillora::sync::baidu {
namespace {

std::size_t segment_count(std::string_view folder) {
  std::size_t n = 1;
  for (char c : folder) n += c == '/' ? 1 : 0;
  return n;
}

bool plain_item_path(std::string_view relative) {
  if (relative.find(':') != std::string_view::npos || relative.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // With <= a trailing slash still yields an empty last segment: "a/" fails on its second turn,
  // and the empty path on its first.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::int64_t> integer_errno(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find("errno");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// Codes the deletion check accepts as success, for the whole reply and for single items.
bool counts_as_deleted(std::int64_t n) { return n == -9 || n == 6 || n == 31066; }

}  // namespace

std::expected<std::vector<remote::RemoteEntry>, StoreError> walk(const BaiduClient& client, std::string_view root,
                                                                  const std::stop_token& stop) {
  std::string_view trimmed = root;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Internal folders are left unentered only when walking from the top; they are still listed in
  // the result.
  const bool whole_root = trimmed.empty();
  const std::string prefix(kAppDir);
  std::vector<remote::RemoteEntry> result;
  std::vector<std::string> pending{std::string(trimmed)};
  std::set<std::string> visited;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    // A folder queued twice is listed once, so a repeated entry cannot keep the walk going.
    if (!visited.insert(folder).second) continue;
    // The set already holds this folder, so exactly kMaxWalkFolders folders pass and the next one
    // fails the whole walk.
    if (visited.size() > remote::kMaxWalkFolders || segment_count(folder) > remote::kMaxWalkDepth) {
      return std::unexpected(std::string(kWalkBound));
    }
    const std::string netdisk = baidu_app_path(folder);
    // Trailing slashes go so that the folder's own entry, if the listing contains one, compares
    // equal and is skipped.
    std::string self = netdisk;
    while (!self.empty() && self.back() == '/') self.pop_back();
    for (std::uint64_t start = 0;; start += kPageSize) {
      auto page = list_dir(client, netdisk, start, kPageSize, stop);
      if (!page) return std::unexpected(std::move(page.error()));
      for (ListItem& item : *page) {
        if (item.path == self) continue;
        if (!item.path.starts_with(prefix)) return std::unexpected(std::string(kOutsideAppDir));
        std::string relative = item.path.substr(prefix.size());
        if (!plain_item_path(relative)) return std::unexpected(std::string(kBadItemPath));
        const bool is_dir = item.isdir == 1;
        if (is_dir && !(whole_root && engine::is_internal_sync_path(relative))) pending.push_back(relative);
        // A negative size becomes 0 first; cast directly, -1 would turn into the largest unsigned
        // value.
        result.push_back(remote::RemoteEntry{"/" + relative, remote::format_remote_mtime(item.server_mtime),
                                             std::move(item.md5), static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0)),
                                             is_dir});
      }
      // A short page is the last one: with 1000 per page, 2300 entries take starts 0, 1000 and
      // 2000, and the 300 of the third end the loop.
      if (page->size() < kPageSize) break;
    }
  }
  return result;
}

std::expected<std::string, StoreError> watched_download(const BaiduClient& client, std::string_view path,
                                                         const std::stop_token& stop) {
  ActivitySignal activity;
  // Starts the clock at the launch, so silence before the first chunk counts towards the limit as
  // well.
  activity.last_chunk_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  std::stop_source stop_transfer;
  std::stop_callback forward(stop, [&] { stop_transfer.request_stop(); });
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<std::string, StoreError>> outcome;
  std::jthread transfer([&] {
    auto result = download(client, path, &activity, stop_transfer.get_token());
    std::lock_guard guard(mutex);
    outcome = std::move(result);
    done.notify_all();
  });
  const auto limit = client.settings().download_watchdog;
  const auto poll = std::min<milliseconds>(limit, milliseconds(100));
  bool abandoned = false;
  {
    std::unique_lock guard(mutex);
    while (!done.wait_for(guard, poll, [&] { return outcome.has_value(); })) {
      const auto last = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(activity.last_chunk_ns.load()));
      // Measured from the last chunk and not from the start, so a long transfer that keeps
      // receiving data goes on.
      if (std::chrono::steady_clock::now() - last >= limit) {
        abandoned = true;
        stop_transfer.request_stop();
        break;
      }
    }
  }
  // The thread uses these locals and needs the mutex to store its outcome, so it is joined here,
  // outside the lock.
  transfer.join();
  activity.watched = false;
  if (abandoned) {
    return std::unexpected(StoreError{
        StoreErrorKind::kTransient,
        fmt::format("请求超时：下载连续 {} 秒未收到有效数据，已停止等待；已完成的文件保留，可重新同步", kWatchdogSeconds)});
  }
  return std::move(*outcome);
}

std::expected<void, StoreError> check_baidu_delete_result(std::string_view body) {
  Json reply;
  try {
    reply = json::parse_strict(body, {.reject_duplicates = false, .max_depth = kReadDepth});
  } catch (const json::ParseError&) {
    return std::unexpected(std::string("百度删除响应无效"));
  }
  // Empty for a non-object too, so the lookup of info below runs on an object.
  const auto top = integer_errno(reply);
  if (!top) return std::unexpected(std::string("百度删除响应缺少状态"));
  if (counts_as_deleted(*top)) return {};
  if (auto message = baidu_errno_message(*top)) return std::unexpected(StoreError{baidu_errno_kind(*top), *message});
  // A top status without an error message is not yet a confirmation: info must be a non-empty
  // array, and each element must carry a status of 0 or an accepted code.
  // [{"errno":0},{"errno":-9}] passes, [{}] fails.
  const auto info = reply.find("info");
  if (info == reply.end() || !info->is_array()) return std::unexpected(std::string("百度删除响应缺少逐项结果，未确认删除"));
  if (info->empty()) return std::unexpected(std::string("百度删除未返回文件结果"));
  for (const Json& element : *info) {
    const auto n = integer_errno(element);
    if (!n) return std::unexpected(std::string("百度删除逐项结果缺少状态"));
    if (*n == 0 || counts_as_deleted(*n)) continue;
    return std::unexpected(StoreError{baidu_errno_kind(*n), *baidu_errno_message(*n)});
  }
  return {};
}

std::expected<void, StoreError> delete_file(const BaiduClient& client, std::string_view path,
                                             const std::stop_token& stop) {
  auto checked = checked_relative(path);
  if (!checked) return std::unexpected(checked.error());
  const std::string address = fmt::format("{}?method=filemanager&access_token={}&opera=delete", client.file_api_url(),
                                          baidu_query_encode(client.access_token()));
  http::Request r = client.request("POST", address, stop);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // filelist is itself JSON text, an array with one path, so it is dumped first, which escapes
  // quotes in the path, and then form-encoded.
  r.body = url::form_urlencode({{"async", "0"}, {"filelist", Json::array({baidu_app_path(*checked)}).dump()}});
  http::Response response;
  try {
    response = client.http().send(r);
  } catch (const http::HttpError& e) {
    // These kinds get the text about reading the reply; the rest are reported as a failed
    // deletion.
    const bool body = e.kind() == http::ErrorKind::kStalled || e.kind() == http::ErrorKind::kTruncated ||
                      e.kind() == http::ErrorKind::kBody || e.kind() == http::ErrorKind::kTooLarge;
    if (body) return std::unexpected(StoreError{http_error_kind(e), "删除响应读取失败"});
    return std::unexpected(StoreError{http_error_kind(e), "删除失败: " + e.short_text()});
  }
  if (!response.ok()) {
    return std::unexpected(
        StoreError{status_kind(response.status), fmt::format("删除失败 (HTTP {})", http::status_text(response.status))});
  }
  return check_baidu_delete_result(response.body);
}

}  // namespace quillora::sync::baidu
