/*
 * Reads folder pages, creates missing folders and reads the account's identity, all through
 * send_with_retries. A reply is judged in a fixed order: transport, HTTP status, parsing, then the
 * service's errno, and its content is used only after all four. create_dir relies on list_dir both
 * to find out whether a folder is missing and to prove that it was made, and ensure_app_dir calls
 * create_dir from the root downwards. The client carries the shared state: list_dir fills its
 * file-id cache and create_dir its set of known folders.
 */
#include "sync/baidu/listing.h"

#include <fmt/core.h>

#include "core/url.h"
#include "sync/baidu_auth.h"
#include "sync/baidu/query.h"

namespace quillora::sync::baidu {
namespace {

std::string status_with_phrase(int status) { return http::status_text(status); }

}  // namespace

// The caller does the paging: start is an offset in entries, not a page number, so with a limit of
// 1000 the second page starts at 1000. dir is percent-encoded, since it may hold slashes and
// non-ASCII names.
std::expected<std::vector<ListItem>, StoreError> list_dir(const BaiduClient& client, std::string_view dir,
                                                          std::uint64_t start, std::uint64_t limit,
                                                          const std::stop_token& stop) {
  auto fail = [](StoreErrorKind kind, std::string text) { return std::unexpected(StoreError{kind, std::move(text)}); };
  const std::string address =
      fmt::format("{}?method=list&access_token={}&dir={}&start={}&limit={}", client.file_api_url(),
                  baidu_query_encode(client.access_token()), baidu_query_encode(dir), start, limit);
  auto exchange = send_with_retries(client, [&] { return client.request("GET", address, stop); }, stop);
  if (!exchange) return std::unexpected(prefixed("列出目录失败: ", std::move(exchange.error())));
  const http::Response& response = *exchange;
  // A 404 of the listing service says nothing about the folder.
  if (response.status == 404) return fail(StoreErrorKind::kOther, std::string(kList404));
  if (!response.ok()) {
    return fail(status_kind(response.status),
                fmt::format("列出目录失败 (HTTP {})", status_with_phrase(response.status)));
  }
  auto reply = read_list_response(response.body);
  if (!reply) return fail(StoreErrorKind::kOther, "解析列表响应失败: " + reply.error());
  if (auto message = baidu_errno_message(reply->errno_value)) {
    return fail(baidu_errno_kind(reply->errno_value), fmt::format("百度列出目录 {}: {}", dir, *message));
  }
  // A missing list is an error, not an empty folder; otherwise a caller would conclude that the
  // files are gone.
  if (!reply->list) return fail(StoreErrorKind::kOther, std::string(kListWithoutList));
  // Folders and entries without a positive id stay out of the cache, so a later download of a
  // listed file can skip its own listing.
  for (const ListItem& item : *reply->list) {
    if (item.isdir == 0 && item.fs_id && *item.fs_id > 0) client.set_file_id(item.path, *item.fs_id, item.size);
  }
  return std::move(*reply->list);
}

// A folder in the client's set costs no request. One that exists costs a single listing, and a
// missing one a listing, a creation and a second listing.
std::expected<void, StoreError> create_dir(const BaiduClient& client, const std::string& path,
                                            const std::stop_token& stop) {
  if (client.dir_known(path)) return {};
  auto probe = list_dir(client, path, 0, 1, stop);
  if (!probe) {
    // Only a clear "not found" leads to creation. After any other failure the folder's state is
    // unknown, and that failure is returned.
    if (!is_not_found(probe.error())) return std::unexpected(std::move(probe.error()));
    const std::string address = fmt::format("{}?method=create&access_token={}", client.file_api_url(),
                                            baidu_query_encode(client.access_token()));
    const url::QueryPairs form = {{"path", path}, {"isdir", "1"}, {"size", "0"}, {"block_list", "[]"}, {"rtype", "0"}};
    auto exchange = send_with_retries(
        client,
        [&] {
          http::Request r = client.request("POST", address, stop);
          r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
          r.body = url::form_urlencode(form);
          return r;
        },
        stop);
    if (!exchange) return std::unexpected(prefixed("创建百度目录失败: ", std::move(exchange.error())));
    if (!exchange->ok()) {
      return std::unexpected(StoreError{status_kind(exchange->status),
                                        fmt::format("创建百度目录失败 (HTTP {})", status_with_phrase(exchange->status))});
    }
    auto reply = read_create_response(exchange->body);
    if (!reply) return std::unexpected(std::string(kCreateDirInvalid));
    const std::int64_t n = reply->errno_value;
    // -8 and 10 pass like 0, and the listing below settles whether the folder is there. For the
    // remaining codes n is not 0, so baidu_errno_message yields a text and the dereference has a
    // value.
    if (n != 0 && n != -8 && n != 10)
      return std::unexpected(StoreError{baidu_errno_kind(n), *create_dir_error(path, baidu_errno_message(n))});
    auto confirm = list_dir(client, path, 0, 1, stop);
    if (!confirm) return std::unexpected(std::move(confirm.error()));
  }
  // Reached only after a successful listing, so a remembered folder has been seen to exist.
  client.remember_dir(path);
  return {};
}

// Parents come before children: "a/b" leads to "/apps/Quillora", then "sync-v3", "a" and "b" below
// it. Segments are checked during the walk, so with "a/../b" the folders down to "a" are made
// before kInvalidPath is returned.
std::expected<void, StoreError> ensure_app_dir(const BaiduClient& client, std::string_view relative,
                                                const std::stop_token& stop) {
  std::string current(kAppRoot);
  if (auto made = create_dir(client, current, stop); !made) return made;
  std::vector<std::string_view> segments{"sync-v3"};
  std::size_t start = 0;
  // "<=" lets an empty path through once; it yields one empty segment, as do doubled and trailing
  // slashes, and the walk skips those. The segments are views into relative and stay valid for
  // this call only.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    segments.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string_view segment : segments) {
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find(':') != std::string_view::npos) {
      return std::unexpected(std::string(kInvalidPath));
    }
    current += "/";
    current += segment;
    if (auto made = create_dir(client, current, stop); !made) return made;
  }
  return {};
}

// A reply without an integer errno is refused instead of being taken as success.
std::expected<std::string, std::string> account_identity(const BaiduClient& client, const std::stop_token& stop) {
  const std::string address = fmt::format("{}?method=uinfo&access_token={}", client.api_url(kNasPath),
                                          baidu_query_encode(client.access_token()));
  auto exchange = send_with_retries(client, [&] { return client.request("GET", address, stop); }, stop);
  if (!exchange) return std::unexpected("读取百度账号失败: " + exchange.error().text);
  if (!exchange->ok()) {
    return std::unexpected(fmt::format("读取百度账号失败 (HTTP {})", status_with_phrase(exchange->status)));
  }
  auto reply = read_json_value(exchange->body);
  if (!reply || !reply->is_object()) return std::unexpected(std::string("读取百度账号响应失败"));
  const auto errno_it = reply->find("errno");
  if (errno_it == reply->end() || !errno_it->is_number_integer()) {
    return std::unexpected(std::string("百度账号响应缺少状态"));
  }
  if (auto message = baidu_errno_message(errno_it->get<std::int64_t>())) return std::unexpected(*message);
  const auto uk = reply->find("uk");
  std::string id;
  // The id may arrive as a number or a string; 123 and "123" give the same identity. Any other
  // type leaves id empty and fails below.
  if (uk != reply->end() && uk->is_number_integer()) id = uk->dump();
  if (uk != reply->end() && uk->is_string()) id = uk->get<std::string>();
  if (id.empty()) return std::unexpected(std::string("百度账号响应缺少身份"));
  std::string identity = id + "\n" + baidu_app_path("");
  // Cached only once every check has passed, so a failed call leaves the cached identity as it
  // was.
  baidu_auth::cache_baidu_identity(identity);
  return identity;
}

}  // namespace quillora::sync::baidu
