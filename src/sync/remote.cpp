/*
 * Offers one set of file operations over WebDAV, OneDrive and Baidu stores. Each operation visits
 * the RemoteBackend variant and forwards to the client it holds, with the Baidu branches adding
 * separator and size handling of their own. Recursive listing runs the folder walks defined here
 * for WebDAV and OneDrive and calls Baidu's own walk. Nothing is kept between calls, and failures
 * come back as error values. format_remote_mtime is separate: it turns seconds since 1970 into UTC
 * text by integer arithmetic.
 */
#include "sync/remote.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <cerrno>
#include <set>
#include <utility>

#include "core/error_text.h"
#include "sync/baidu/listing.h"
#include "sync/baidu/store.h"
#include "sync/baidu/upload.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::sync::remote {
namespace {

constexpr std::string_view kWalkBound = "WebDAV 目录层级或数量异常，已中止扫描，请检查服务目录配置";

// Merges several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the one for the client type held. A type added to the variant without a matching lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Counts slashes plus one, so "a/b/c" is 3 and the empty root folder is 1; it expects a path
// without outer slashes.
std::size_t segment_count(std::string_view folder) {
  std::size_t n = 1;
  for (char c : folder) n += c == '/' ? 1 : 0;
  return n;
}

// The root is the empty string, so its children get "x" and not "/x"; below it, "a" and "x" give
// "a/x".
std::string child_path(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// Reads the whole file, or the system's text for why it cannot be read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
  const platform::Fd fd = platform::open_path(file, O_RDONLY);
  if (!fd.ok()) return std::unexpected(error_text::io_errno(errno));
  auto content = platform::read_to_end(fd.get());
  if (!content) return std::unexpected(error_text::io_errno(content.error()));
  return std::move(*content);
}

// Walks with an explicit stack instead of recursion. The first failed request ends the walk and
// drops what was gathered, so a caller gets either the complete result or an error.
std::expected<std::vector<RemoteEntry>, StoreError> walk_webdav(const webdav::WebDavClient& client,
                                                                 std::string root, const std::stop_token& stop,
                                                                 ListingDetail detail) {
  const std::string_view body =
      detail == ListingDetail::kNamesAndSizes ? webdav::kPropfindSizesBody : webdav::kPropfindBody;
  std::vector<RemoteEntry> result;
  std::vector<std::string> pending{std::move(root)};
  std::set<std::string> visited;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    // A folder reached a second time is skipped before any request, which ends loops where a
    // server lists a folder as its own descendant.
    if (!visited.insert(folder).second) continue;
    // Checked after the insert and before the request: exactly kMaxWalkFolders distinct folders
    // may be listed, and the next one ends the walk with an error.
    if (visited.size() > kMaxWalkFolders || segment_count(folder) > kMaxWalkDepth) {
      return std::unexpected(std::string(kWalkBound));
    }
    auto members = webdav::propfind(client, folder, stop, body);
    if (!members) return std::unexpected(members.error());
    for (RemoteEntry& member : *members) {
      std::string relative = child_path(folder, member.path);
      // Results carry a leading slash, while pending holds the same path without one. This must
      // come before the push below, which moves relative away.
      member.path = "/" + relative;
      if (member.is_dir) pending.push_back(std::move(relative));
      result.push_back(std::move(member));
    }
  }
  return result;
}

std::expected<std::vector<RemoteEntry>, StoreError> walk_onedrive(const onedrive::OneDriveClient& client,
                                                                   std::string root, const std::stop_token& stop) {
  std::vector<RemoteEntry> result;
  std::vector<std::string> pending{std::move(root)};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    auto items = onedrive::list_children(client, folder, stop);
    if (!items) return std::unexpected(items.error());
    for (onedrive::DriveItem& item : *items) {
      // Leading slashes are dropped from the name so that joining it to the folder cannot produce
      // a double slash.
      std::string_view name = item.name;
      while (!name.empty() && name.front() == '/') name.remove_prefix(1);
      std::string relative = child_path(folder, name);
      // An item without a size is listed as 0, the same as an empty file. The entry copies
      // relative before the push below moves it.
      RemoteEntry entry{"/" + relative, std::move(item.last_modified), std::nullopt, item.size.value_or(0),
                        item.folder};
      if (item.folder) pending.push_back(std::move(relative));
      result.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace

std::string_view name(const RemoteBackend& backend) {
  return std::visit(Overloaded{[](const webdav::WebDavClient&) { return std::string_view("webdav"); },
                               [](const onedrive::OneDriveClient&) { return std::string_view("onedrive"); },
                               [](const baidu::BaiduClient&) { return std::string_view("baidu"); }},
                    backend);
}

std::expected<std::string, std::string> remote_identity(const RemoteBackend& backend) {
  return std::visit(
      Overloaded{[](const webdav::WebDavClient& c) { return webdav::webdav_remote_identity(c); },
                 [](const onedrive::OneDriveClient& c) -> std::expected<std::string, std::string> {
                   return c.root_label();
                 },
                 [](const baidu::BaiduClient& c) { return baidu::account_identity(c); }},
      backend);
}

std::expected<void, StoreError> upload(const RemoteBackend& backend, std::string_view path, std::string content,
                                       std::stop_token stop) {
  // Only one branch runs, so each can move content without leaving another branch an empty string.
  return std::visit(Overloaded{[&](const webdav::WebDavClient& c) {
                                 return webdav::put(c, path, std::move(content), stop);
                               },
                               [&](const onedrive::OneDriveClient& c) {
                                 return onedrive::upload(c, path, std::move(content), stop);
                               },
                               [&](const baidu::BaiduClient& c) {
                                 return baidu::upload(c, path, std::move(content), stop);
                               }},
                    backend);
}

std::expected<void, StoreError> upload_file(const RemoteBackend& backend, std::string_view path,
                                            const std::filesystem::path& local_file, std::stop_token stop) {
  // The file is read into memory in full before anything is sent, so an unreadable file fails
  // without a request to the store.
  auto content = read_whole_file(local_file);
  if (!content) return std::unexpected("读取文件失败: " + content.error());
  return upload(backend, path, std::move(*content), std::move(stop));
}

std::expected<void, StoreError> ensure_dir(const RemoteBackend& backend, std::string_view path,
                                           std::stop_token stop) {
  return std::visit(Overloaded{[&](const webdav::WebDavClient& c) { return webdav::ensure_dir(c, path, stop); },
                               [&](const onedrive::OneDriveClient& c) { return onedrive::ensure_dir(c, path, stop); },
                               [&](const baidu::BaiduClient& c) {
                                 // Only the Baidu branch turns backslashes into slashes here, so
                                 // "a\b" becomes "a/b"; the other two clients receive the path as
                                 // given.
                                 std::string folder(path);
                                 for (char& ch : folder) ch = ch == '\\' ? '/' : ch;
                                 return baidu::ensure_app_dir(c, folder, stop);
                               }},
                    backend);
}

std::expected<std::string, StoreError> download(const RemoteBackend& backend, std::string_view path,
                                                std::optional<std::size_t> max_bytes, std::stop_token stop) {
  return std::visit(
      Overloaded{[&](const webdav::WebDavClient& c) { return webdav::get(c, path, max_bytes, stop); },
                 [&](const onedrive::OneDriveClient& c) { return onedrive::get(c, path, max_bytes, stop); },
                 [&](const baidu::BaiduClient& c) -> std::expected<std::string, StoreError> {
                   auto content = baidu::watched_download(c, path, stop);
                   // The Baidu download takes no limit argument, so the size is compared once the
                   // content has arrived. Content of exactly max_bytes passes, and without a limit
                   // nothing is compared.
                   if (content && max_bytes && content->size() > *max_bytes) {
                     return std::unexpected(
                         StoreError{StoreErrorKind::kTooLarge, "读取下载内容失败: response body too large"});
                   }
                   return content;
                 }},
      backend);
}

std::expected<void, StoreError> delete_file(const RemoteBackend& backend, std::string_view path,
                                            std::stop_token stop) {
  // A WebDAV DELETE of a collection is recursive and the OneDrive root item
  // is the whole store: a path that names the sync root is never sent.
  std::string normalised(path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  // Trimming follows the separator change, so "", "/" and "\/" all end up empty and are refused,
  // while "/a/" leaves "a" and goes on. The trimmed text serves only this test: WebDAV and
  // OneDrive get the original path, Baidu the one with forward slashes.
  if (trim_slashes(normalised).empty()) return std::unexpected(std::string(kRefuseRootDelete));
  return std::visit(Overloaded{[&](const webdav::WebDavClient& c) { return webdav::remove(c, path, stop); },
                               [&](const onedrive::OneDriveClient& c) { return onedrive::remove(c, path, stop); },
                               [&](const baidu::BaiduClient& c) { return baidu::delete_file(c, normalised, stop); }},
                    backend);
}

std::expected<std::vector<RemoteEntry>, StoreError> list_recursive(const RemoteBackend& backend,
                                                                   std::string_view root, std::stop_token stop,
                                                                   ListingDetail detail) {
  // The walks join children with a slash of their own, so "/notes/" has to start as "notes"; "/"
  // becomes the empty string, which stands for the root. The detail argument affects only the
  // WebDAV request.
  std::string start(trim_slashes(root));
  return std::visit(
      Overloaded{[&](const webdav::WebDavClient& c) { return walk_webdav(c, std::move(start), stop, detail); },
                 [&](const onedrive::OneDriveClient& c) { return walk_onedrive(c, std::move(start), stop); },
                 [&](const baidu::BaiduClient& c) { return baidu::walk(c, start, stop); }},
      backend);
}

std::string format_remote_mtime(std::int64_t seconds) {
  // Days and the second of the day, rounding towards negative infinity.
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  // C++ division truncates towards zero, so times before 1970 need a correction: -1 gives day 0
  // and second -1, which become day -1 and second 86399, that is 1969-12-31T23:59:59Z.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 from a negative z makes the division
  // round down: z = -1 gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, giving a year of the era from 0 to 399. For
  // 1970-01-01, doe is 135080 and yoe is 369, so year starts as 1969.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five-month run from March has 153 days. For 1970-01-01,
  // doy is 306, which gives mp 10 and day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: mp 10
  // is month 1, and 1969 becomes 1970.
  if (month <= 2) ++year;
  // Keeps the year at four digits. Outside 1 to 9999 the result is the epoch text, which a caller
  // cannot tell from an input of 0.
  if (year < 1 || year > 9999) return "1970-01-01T00:00:00Z";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace quillora::sync::remote
