/*
 * Carries out the store's file and folder operations on OneDrive by sending Graph requests with
 * one client's token and settings. Each operation turns a relative path into an address with
 * onedrive_item_url or onedrive_children_url, passes it to send(), and then sorts the outcome: a
 * thrown HttpError and an unwanted status take separate routes into the returned error. ensure_dir
 * calls ensure_root first and then walks downwards, so a parent exists before its child is
 * created. list_children feeds each reply through read_drive_items and keeps going while a page
 * names a next one.
 */
#include "sync/onedrive.h"

#include <fmt/core.h>

#include <cstdio>
#include <functional>
#include <set>
#include <utility>

#include "core/http.h"
#include "sync/store_errors.h"
#include "core/text.h"
#include "core/url.h"
#include "lock/secret.h"
#include "sync/webdav.h"

namespace quillora::sync::onedrive {
namespace {

using Done = std::expected<void, StoreError>;

constexpr std::string_view kBadNextLink = "列出目录失败: 分页地址无效";

// For failures with neither a status nor an HttpError behind them, such as a listing that does not
// parse or a file found where a folder is needed.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string failure_text(std::string_view step, const http::HttpError& e) {
  return fmt::format("{}: {}", step, e.what());
}

// Hands over e as well as the text, so the kind can come from the failure itself; the text
// contains the address and is no basis for a decision.
std::unexpected<StoreError> request_failure(std::string_view step, const http::HttpError& e) {
  return std::unexpected(transfer_error(failure_text(step, e), e));
}

std::unexpected<StoreError> status_failed(std::string_view step, int status) {
  return std::unexpected(status_error(step, status));
}

// A failure text with the kind of the status it reports.
std::unexpected<StoreError> fail_status(int status, std::string text) {
  return std::unexpected(StoreError{status_kind(status), std::move(text)});
}

// The result is a view into the caller's buffer and must not outlive it. "/a/b/" gives "a/b"; a
// string of slashes alone gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty parts are dropped: "a//b" has slashes at 1 and 2, so the pass starting at 2 finds
  // nothing to add and the result is "a", "b". An empty path gives no segments.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Every request of the store goes through here: the bearer token, the
// time-outs, redirects and the stop token. Nothing is sent once the token
// is set.
http::Response send(const OneDriveClient& c, std::string method, std::string address, const std::stop_token& stop,
                    std::function<void(http::Request&)> adjust = {}) {
  // Reported as an HttpError so that a stop reaches callers through the same catch as a transport
  // failure. Multi-step work such as ensure_dir or list_children therefore ends before its next
  // request.
  if (stop.stop_requested()) {
    auto shown = url::parse(address);
    throw http::HttpError(http::ErrorKind::kCancelled, "request cancelled", shown ? shown->redacted() : "");
  }
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(address);
  r.headers = {{"Authorization", "Bearer " + c.access_token()}};
  r.connect_timeout = c.settings().connect_timeout;
  r.idle_timeout = c.settings().transfer_idle_timeout;
  r.follow_redirects = true;
  // Graph answers a ":/content" download with a redirect to a storage host, so a same-origin
  // policy would break get().
  r.redirects = http::RedirectPolicy::kAny;
  r.max_redirects = http::kDefaultMaxRedirects;
  r.cancel = stop;
  r.ca_file = c.settings().ca_file;
  // Runs last, so a caller's changes add to or override the defaults above. It runs before send()
  // returns, which is why callers can capture locals by reference.
  if (adjust) adjust(r);
  return c.http().send(r);
}

std::string creation_body(std::string_view name) {
  Json body = Json::object();
  // With "fail", Graph reports a name that is already taken instead of renaming or replacing.
  // ensure_root and ensure_dir depend on that answer to recognise a folder that appeared after
  // their check.
  body["@microsoft.graph.conflictBehavior"] = "fail";
  body["folder"] = Json::object();
  body["name"] = std::string(name);
  return body.dump();
}

// True when a 2xx item reply describes a folder.
bool describes_folder(std::string_view body) {
  // A body that is not valid JSON counts as no folder, so the callers stop with an error instead
  // of creating anything beneath an unknown item.
  try {
    const Json item = json::parse_strict(body);
    if (!item.is_object()) return false;
    const auto it = item.find("folder");
    return it != item.end() && !it->is_null();
  } catch (const json::ParseError&) {
    return false;
  }
}

// The "error"."code" of a Graph error reply; empty when there is none.
std::string error_code(std::string_view body) {
  // An unreadable or oddly shaped reply gives an empty code, which matches no known code, so
  // ensure_dir goes on to report the original status.
  try {
    const Json reply = json::parse_strict(body);
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    if (error == reply.end() || !error->is_object()) return {};
    const auto code = error->find("code");
    return code != error->end() && code->is_string() ? code->get<std::string>() : std::string();
  } catch (const json::ParseError&) {
    return {};
  }
}

// Success means only that an answer arrived. The caller must still check the status in response,
// because the two callers recognise an existing folder in different ways.
Done create_folder(const OneDriveClient& c, std::string address, std::string_view name, const std::stop_token& stop,
                   std::string_view send_step, http::Response& response) {
  try {
    response = send(c, "POST", std::move(address), stop, [&](http::Request& r) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = creation_body(name);
    });
  } catch (const http::HttpError& e) {
    return request_failure(send_step, e);
  }
  return {};
}

}  // namespace

OneDriveClient::OneDriveClient(std::string_view access_token, std::string_view cloud, std::string_view root_mode)
    : access_token_(access_token), settings_(cloud_office::endpoints::current()) {
  const bool china = secret::is_china_cloud(cloud);
  // Any other root mode, a misspelt one included, falls back to the drive root. onedrive_scope
  // applies the same rule, and the two must agree or the token's scope will not fit the addresses
  // used here.
  app_folder_ = root_mode == "appFolder" && !china;
  cloud_ = china ? "china" : "global";
  root_label_ = std::string(app_folder_ ? kAppFolderLabel : kDriveRootLabel);
  // Set in the body because graph_base_ is declared before settings_: in the initializer list it
  // would read settings_ before that was constructed.
  graph_base_ = cloud_office::endpoints::graph_base(settings_, china);
}

// Expects one raw name, not a path or an already encoded text: "a:b 1" becomes "a%3Ab%201", while
// "%20" becomes "%2520". The colon matters because Graph uses it to mark where a path begins and
// ends. UTF-8 bytes pass through unchanged.
std::string onedrive_encode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '/': out += "%2F"; break;
      case ':': out += "%3A"; break;
      case '=': out += "%3D"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// In app-folder mode "/notes//a b.md/" ends in "approot:/notes/a%20b.md". An empty path gives the
// root itself, which has no colon in app-folder mode but is "root:/Quillora" in drive-root mode;
// code that appends ":/..." has to allow for that.
std::string onedrive_item_url(const OneDriveClient& client, std::string_view path) {
  std::string encoded;
  for (const std::string& segment : segments(trim_slashes(path))) {
    if (!encoded.empty()) encoded.push_back('/');
    encoded += onedrive_encode_segment(segment);
  }
  if (client.app_folder()) {
    return encoded.empty() ? client.graph_base() + "/me/drive/special/approot"
                           : client.graph_base() + "/me/drive/special/approot:/" + encoded;
  }
  return encoded.empty() ? client.graph_base() + "/me/drive/root:/Quillora"
                         : client.graph_base() + "/me/drive/root:/Quillora/" + encoded;
}

std::string onedrive_children_url(const OneDriveClient& client, std::string_view folder) {
  const std::string_view trimmed = trim_slashes(folder);
  // The bare approot address opens no colon path, so there is none to close and the plain
  // "/children" form is needed.
  if (client.app_folder() && trimmed.empty()) return client.graph_base() + "/me/drive/special/approot/children";
  return onedrive_item_url(client, trimmed) + ":/children";
}

DriveItemsResponse read_drive_items(std::string_view json_text) {
  const json::Document doc = json::parse_document(json_text);
  return doc.read([](const Json& root) {
    if (!root.is_object()) throw json::invalid_type(root, "struct DriveItemsResponse");
    DriveItemsResponse out;
    const auto value = root.find("value");
    if (value == root.end()) throw json::ParseError("missing field `value`", &root, json::Anchor::kValueEnd);
    if (!value->is_array()) throw json::invalid_type(*value, "a sequence");
    for (const Json& item : *value) {
      if (!item.is_object()) throw json::invalid_type(item, "struct DriveItem");
      DriveItem d;
      const auto name = item.find("name");
      if (name == item.end()) throw json::ParseError("missing field `name`", &item, json::Anchor::kValueEnd);
      d.name = json::as_string(*name);
      d.size = json::get_optional_u64(item, "size");
      d.last_modified = json::get_optional_string(item, "lastModifiedDateTime");
      const auto folder = item.find("folder");
      // The mere presence of the member decides, not its content: an empty object still marks a
      // folder, while null does not.
      d.folder = folder != item.end() && !folder->is_null();
      d.download_url = json::get_optional_string(item, "@microsoft.graph.downloadUrl");
      out.value.push_back(std::move(d));
    }
    out.next_link = json::get_optional_string(root, "@odata.nextLink");
    return out;
  });
}

void to_json(Json& j, const OneDriveMigrationSummary& s) {
  j = Json::object();
  j["copied"] = s.copied;
  j["skipped"] = s.skipped;
  j["failed"] = s.failed;
}

// The content is moved into the request, so it is gone after a failure; a caller that wants to try
// again needs its own copy.
std::expected<void, StoreError> upload(const OneDriveClient& client, std::string_view path, std::string content,
                                        std::stop_token stop) {
  http::Response response;
  try {
    response = send(client, "PUT", onedrive_item_url(client, path) + ":/content", stop, [&](http::Request& r) {
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body = std::move(content);
    });
  } catch (const http::HttpError& e) {
    return request_failure("上传失败", e);
  }
  if (!response.ok()) return status_failed("上传失败", response.status);
  return {};
}

std::expected<void, StoreError> ensure_root(const OneDriveClient& client, std::stop_token stop) {
  http::Response response;
  if (client.app_folder()) {
    try {
      response = send(client, "GET", onedrive_item_url(client, ""), stop);
    } catch (const http::HttpError& e) {
      return request_failure("创建或读取 OneDrive App Folder 失败", e);
    }
    if (response.ok()) return {};
    return fail_status(response.status, fmt::format("创建或读取 OneDrive App Folder 失败 (HTTP {}): {}",
                                                    http::status_text(response.status), text::lossy_utf8(response.body)));
  }
  try {
    response = send(client, "GET", onedrive_item_url(client, ""), stop);
  } catch (const http::HttpError& e) {
    return request_failure("检查根目录失败", e);
  }
  if (response.ok()) {
    // A file of that name would make every later path below it fail, so it is reported here, where
    // the cause is still plain.
    if (!describes_folder(response.body)) return fail(fmt::format("检查根目录失败: {} 不是文件夹", kDriveRootLabel));
    return {};
  }
  // Only 404 leads to creation. Statuses such as 401 or 503 say nothing about whether the folder
  // exists.
  if (response.status != 404) return status_failed("检查根目录失败", response.status);
  http::Response created;
  if (auto sent = create_folder(client, client.graph_base() + "/me/drive/root/children", kDriveRootFolder, stop,
                                "创建根目录失败", created);
      !sent) {
    return sent;
  }
  // 409 means the name was taken between the read and the creation, for example by another device,
  // and counts as success.
  if (created.ok() || created.status == 409) return {};
  return fail_status(created.status,
                     fmt::format("创建目录 {} 失败 (HTTP {})", kDriveRootFolder, http::status_text(created.status)));
}

// Folders created before a failure are left in place. Calling again is harmless, since they are
// then found by the read and passed over.
std::expected<void, StoreError> ensure_dir(const OneDriveClient& client, std::string_view path,
                                            std::stop_token stop) {
  if (auto root = ensure_root(client, stop); !root) return root;
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string current;
  for (const std::string& segment : segments(rest)) {
    // parent is the path before this segment is added. For "notes/2024" the passes are "" with
    // "notes", then "notes" with "notes/2024"; an empty parent means the store's root.
    const std::string parent = current;
    current = current.empty() ? segment : current + "/" + segment;
    http::Response response;
    try {
      response = send(client, "GET", onedrive_item_url(client, current), stop);
    } catch (const http::HttpError& e) {
      return request_failure("检查目录失败", e);
    }
    if (response.ok()) {
      if (!describes_folder(response.body)) return fail(fmt::format("检查目录失败: {} 不是文件夹", current));
      continue;
    }
    if (response.status != 404) return status_failed("检查目录失败", response.status);
    http::Response created;
    if (auto sent = create_folder(client, onedrive_children_url(client, parent), segment, stop, "创建目录失败", created);
        !sent) {
      return sent;
    }
    if (created.ok()) continue;
    const std::string body = text::lossy_utf8(created.body);
    // The error code decides here, not the status, so a conflict for another reason still ends the
    // walk.
    if (error_code(body) == "nameAlreadyExists") continue;
    return fail_status(created.status,
                       fmt::format("创建目录 {} 失败 (HTTP {}): {}", segment, http::status_text(created.status), body));
  }
  return {};
}

std::expected<std::vector<DriveItem>, StoreError> list_children(const OneDriveClient& client,
                                                                std::string_view folder, std::stop_token stop) {
  const auto base = url::parse(client.graph_base());
  std::vector<DriveItem> items;
  std::set<std::string> seen;
  std::string address = onedrive_children_url(client, folder);
  for (;;) {
    http::Response response;
    try {
      response = send(client, "GET", address, stop);
    } catch (const http::HttpError& e) {
      // A failure while reading the body comes after the server has answered, so it is reported as
      // a bad reply and not as a failed listing request.
      if (e.is_body_failure()) return request_failure("解析列表响应失败", e);
      return request_failure("列出目录失败", e);
    }
    if (!response.ok()) return status_failed("列出目录失败", response.status);
    DriveItemsResponse page;
    try {
      page = read_drive_items(response.body);
    } catch (const json::ParseError& e) {
      return fail(fmt::format("解析列表响应失败: {}", e.what()));
    }
    for (DriveItem& item : page.value) items.push_back(std::move(item));
    if (!page.next_link) return items;
    // The link is followed unchanged, with the token: only to the Graph base's
    // own origin, and never twice for one folder.
    seen.insert(address);
    const auto next = url::parse(*page.next_link);
    // The current address is already in seen, so a page linking to itself is caught too. An
    // unreadable Graph base is rejected only here, which lets a single-page listing succeed. On
    // failure the items gathered so far are dropped.
    if (!base || !next || !url::same_origin(*base, *next) || seen.contains(*page.next_link)) {
      return fail(std::string(kBadNextLink));
    }
    address = *page.next_link;
  }
}

std::expected<std::string, StoreError> get(const OneDriveClient& client, std::string_view path,
                                            std::optional<std::size_t> max_bytes, std::stop_token stop) {
  std::string body;
  // Kept outside the callbacks because a refused reply surfaces as an exception, which leaves no
  // response to read the status from.
  int status = 0;
  try {
    send(client, "GET", onedrive_item_url(client, path) + ":/content", stop, [&](http::Request& r) {
      r.max_body_bytes = max_bytes;
      r.on_head = [&](const http::Response& head) {
        status = head.status;
        // Refusing a non-2xx reply at its head keeps an error page from being collected as file
        // content.
        if (!head.ok()) return false;
        webdav::reserve_announced(body, head);
        return true;
      };
      r.on_chunk = [&](const http::Response&, std::string_view chunk) {
        body.append(chunk);
        return true;
      };
    });
  } catch (const http::HttpError& e) {
    // This is the refusal made in on_head, so it is reported by its status and not as a transport
    // failure.
    if (e.kind() == http::ErrorKind::kRefused) {
      return status_failed("下载失败", status);
    }
    return request_failure(e.is_body_failure() ? "读取下载内容失败" : "下载失败", e);
  }
  return body;
}

// A 404 or any other status is a normal result here, not an error. The error side is plain text
// and carries no failure kind.
std::expected<int, std::string> item_status(const OneDriveClient& client, std::string_view path,
                                            std::string_view step, std::stop_token stop) {
  try {
    return send(client, "GET", onedrive_item_url(client, path), stop).status;
  } catch (const http::HttpError& e) {
    return std::unexpected(failure_text(step, e));
  }
}

std::expected<void, StoreError> remove(const OneDriveClient& client, std::string_view path, std::stop_token stop) {
  http::Response response;
  try {
    response = send(client, "DELETE", onedrive_item_url(client, path), stop);
  } catch (const http::HttpError& e) {
    return request_failure("删除失败", e);
  }
  // Accepting 404 lets a delete be repeated after an unclear failure without turning into an
  // error.
  if (response.ok() || response.status == 404) return {};
  return status_failed("删除失败", response.status);
}

}  // namespace quillora::sync::onedrive
