/*
 * Carries out the file operations of a WebDAV store over HTTP: list, make folders, upload,
 * download and delete. webdav_url turns a relative path into a checked address below the client's
 * base, a helper sets the time limits, and send adds what each request needs. MKCOL, PUT and
 * DELETE go through send_retrying, while PROPFIND and GET are sent once. An HttpError is caught in
 * the operation and returned as a StoreError. put first calls ensure_dir, which uses the client's
 * mutex-guarded record of folders made or being made, so that parallel uploads share the work.
 */
#include "sync/webdav.h"

#include <fmt/core.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "core/base64.h"
#include "core/http.h"
#include "sync/store_errors.h"
#include "core/text.h"

namespace quillora::sync::webdav {
namespace {

using remote::RemoteEntry;
using Done = std::expected<void, StoreError>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string failure_text(std::string_view step, const http::HttpError& e) {
  return fmt::format("{}: {}", step, e.short_text());
}

StoreError request_failure(std::string_view step, const http::HttpError& e) {
  return transfer_error(failure_text(step, e), e);
}

// A request bounded as a whole (PROPFIND, MKCOL, DELETE).
http::Request bounded(const WebDavClient& c, std::string method, const url::Url& address) {
  http::Request r;
  r.method = std::move(method);
  r.url = address.href();
  r.timeout = c.settings().webdav_request_timeout;
  return r;
}

// A transfer (PUT, GET): connect in time, then never idle too long.
http::Request transfer(const WebDavClient& c, std::string method, const url::Url& address) {
  http::Request r;
  r.method = std::move(method);
  r.url = address.href();
  r.connect_timeout = c.settings().connect_timeout;
  r.idle_timeout = c.settings().transfer_idle_timeout;
  return r;
}

// Every request of the store goes through here: the authorization, no
// redirects, the trust settings and the stop token. Nothing is sent once
// the token is set.
http::Response send(const WebDavClient& c, http::Request request, const std::stop_token& stop) {
  // A stop seen before sending is thrown as the same HttpError type as a transport failure, so the
  // callers' catch blocks handle both. The error carries the redacted address, or none if it does
  // not parse.
  if (stop.stop_requested()) {
    auto shown = url::parse(request.url);
    throw http::HttpError(http::ErrorKind::kCancelled, "request cancelled", shown ? shown->redacted() : "");
  }
  // Added to the headers already there, so a caller has to set its own list before calling send;
  // propfind_at and put assign theirs whole.
  request.headers.insert(request.headers.begin(), {"Authorization", c.auth_header()});
  request.follow_redirects = false;
  request.redirects = http::RedirectPolicy::kNone;
  request.cancel = stop;
  request.ca_file = c.settings().ca_file;
  return c.http().send(request);
}

// 423 Locked, and the 409 of a folder on the way that another request is
// still making: answers that pass by themselves within moments.
bool passes_soon(int status) { return status == 423 || status == 409; }

// Sends the request again after a short pause while the answer passes_soon,
// kRetryPauses.size() times at most; a set stop token ends the waiting.
http::Response send_retrying(const WebDavClient& c, const http::Request& request, const std::stop_token& stop,
                             bool (*again)(int) = passes_soon) {
  // With n pauses there are at most n + 1 sends: the answer to attempt n is returned whatever its
  // status. The request is copied into each send, so it stays complete for the next one. An
  // HttpError leaves the loop at once and is not retried.
  for (std::size_t attempt = 0;; ++attempt) {
    http::Response response = send(c, request, stop);
    if (!again(response.status) || attempt == kRetryPauses.size()) return response;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this condition variable; it exists so that the stop token can cut the pause
    // short. The predicate is constantly false, so wait_for returns false both on time-out and on
    // stop, and only the second test tells them apart. On stop the caller gets the last 423 or 409
    // answer, not a cancellation error.
    if (cv.wait_for(lock, stop, retry_pause(attempt), [] { return false; }) || stop.stop_requested())
      return response;
  }
}

// The root path "/" takes segments as if it had none.
void push_segment(url::Url& u, std::string_view segment) {
  if (u.path.size() == 1 && u.path[0].empty()) u.path.clear();
  u.append_path_segment(segment);
}

// A collection's address ends with "/", as servers that follow RFC 4918
// want it for MKCOL, PROPFIND and DELETE of a folder.
url::Url as_collection(url::Url u) {
  // An empty last segment is what writes the final "/": {"dav", "notes"} becomes {"dav", "notes",
  // ""}. The root {""} already ends that way and stays. The address must come without a trailing
  // empty segment, as webdav_url returns it, or a second one would be added.
  if (!(u.path.size() == 1 && u.path[0].empty())) u.path.emplace_back();
  return u;
}

// The folder as the server names it: "/a1/b2/vault", decoded.
std::string server_folder_name(const url::Url& u) {
  std::string name;
  for (const std::string& segment : u.path)
    if (!segment.empty()) name += "/" + segment;
  return name.empty() ? std::string("/") : percent_decode_lossy(name);
}

// Used for the first MKCOL of the base collection. A 409 there is taken as a missing parent and
// has to reach ensure_dir at once instead of being waited out.
bool locked(int status) { return status == 423; }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Needs at least one character, since front() is read unchecked; percent_decode_lossy passes
// exactly two. "2F" gives 2 * 16 + 15 = 47, and "+A" gives 10.
std::optional<int> hex_byte(std::string_view two) {
  // Two characters read as a hexadecimal byte; a leading "+" is a sign.
  std::string_view digits = two;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int v = 0;
  for (char c : digits) {
    const int d = text::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Picks a random pause from half the table entry up to the whole of it, so that requests turned
// away together do not all return together: an entry of 400 ms would give 200 to 400 ms. Attempts
// past the end of the table use its last entry. The generator is per thread and needs no lock.
std::chrono::milliseconds retry_pause(std::size_t attempt) {
  thread_local std::mt19937 random(std::random_device{}());
  const auto whole = kRetryPauses[std::min(attempt, kRetryPauses.size() - 1)].count();
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(whole / 2, whole)(random));
}

void reserve_announced(std::string& body, const http::Response& head) {
  const auto length = head.header("Content-Length");
  if (!length) return;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  // Reserves only when the entire header value is one number that fits. Otherwise nothing is
  // reserved and the body grows as chunks are appended.
  if (ec == std::errc() && end == length->data() + length->size()) body.reserve(n);
}

std::string percent_decode_lossy(std::string_view text_in) {
  std::string out;
  out.reserve(text_in.size());
  for (std::size_t i = 0; i < text_in.size(); ++i) {
    // A "%" needs two characters after it. "100%" and "a%2" therefore keep theirs, as does "%zz",
    // whose characters are not hexadecimal digits.
    if (text_in[i] == '%' && text_in.size() - i - 1 >= 2) {
      if (auto byte = hex_byte(text_in.substr(i + 1, 2))) {
        out.push_back(static_cast<char>(*byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text_in[i]);
  }
  // The result is all or nothing: "%41%FF" decodes to bytes that are not UTF-8, so the whole input
  // comes back undecoded, "%41" included.
  if (!text::is_valid_utf8(out)) return std::string(text_in);
  return out;
}

UrlCredentials split_url_credentials(std::string_view address) {
  auto parsed = url::parse(address);
  // An address that does not parse is handed back unchanged with empty credentials; webdav_url
  // reports the problem later.
  if (!parsed) return UrlCredentials{std::string(address), {}, {}};
  UrlCredentials out;
  out.username = percent_decode_lossy(parsed->username);
  out.password = percent_decode_lossy(parsed->password);
  // The credentials are read before this and the address is written after it, so the returned
  // address has no user information.
  parsed->clear_credentials();
  out.url = parsed->href();
  return out;
}

WebDavClient::WebDavClient(std::string_view address, std::string_view username, std::string_view password)
    : settings_(cloud_office::endpoints::current()) {
  UrlCredentials split = split_url_credentials(address);
  // Arguments win over the address's credentials, each on its own: a given name can be combined
  // with the address's password. Only an empty name falls back here, not a blank one.
  username_ = username.empty() ? std::move(split.username) : std::string(username);
  const std::string effective_password = password.empty() ? std::move(split.password) : std::string(password);
  auth_header_ = "Basic " + base64::encode(username_ + ":" + effective_password);
  base_url_ = strip_trailing_slashes(text::trim_white_space(split.url));
}

bool WebDavClient::knows_dir(std::string_view path) const {
  std::lock_guard lock(dirs_mutex_);
  return created_dirs_.find(path) != created_dirs_.end();
}

void WebDavClient::add_dir(std::string path) const {
  std::lock_guard lock(dirs_mutex_);
  created_dirs_.insert(std::move(path));
}

// Runs `make` at most once at a time for each path. The first caller registers a future and does
// the work without holding the mutex; callers arriving meanwhile wait on that future and get the
// same result, a failure included. Only success is remembered, so a later call tries a failed path
// again. `make` must not call this for its own path, because it would wait for itself.
std::expected<void, StoreError> WebDavClient::make_dir_once(
    const std::string& path, const std::function<std::expected<void, StoreError>()>& make) const {
  std::shared_future<std::expected<void, StoreError>> pending;
  std::promise<std::expected<void, StoreError>> mine;
  {
    std::lock_guard lock(dirs_mutex_);
    if (created_dirs_.contains(path)) return {};
    if (auto it = making_dirs_.find(path); it != making_dirs_.end()) {
      pending = it->second;
    } else {
      making_dirs_.emplace(path, mine.get_future().share());
    }
  }
  if (pending.valid()) return pending.get();
  std::expected<void, StoreError> made;
  try {
    made = make();
  } catch (...) {
    // The entry is removed on an exception too, or later callers would keep finding this finished
    // future. Waiters receive the same exception that is rethrown here.
    std::lock_guard lock(dirs_mutex_);
    making_dirs_.erase(path);
    mine.set_exception(std::current_exception());
    throw;
  }
  {
    // Both changes happen under one lock. Between them another caller would find the path neither
    // made nor in progress and would start making it again.
    std::lock_guard lock(dirs_mutex_);
    if (made) created_dirs_.insert(path);
    making_dirs_.erase(path);
  }
  mine.set_value(made);
  return made;
}

std::expected<url::Url, std::string> webdav_url(const WebDavClient& client, std::string_view path) {
  auto u = url::parse(client.base_url());
  if (!u) return fail("WebDAV 地址无效");
  if ((u->scheme != "http" && u->scheme != "https") || u->query || u->fragment) {
    return fail("请填写不含查询参数的 HTTP(S) WebDAV 目录地址");
  }
  if (u->opaque_path || !u->host) return fail("WebDAV 地址无法包含路径");
  // Drops the empty segment of a trailing "/", so that appended names do not follow an empty one.
  // The root's single empty segment is left for push_segment to clear.
  if (u->path.size() > 1 && u->path.back().empty()) u->path.pop_back();
  std::string relative(path);
  for (char& c : relative) {
    // Done before the split, so that "a\..\b" is also cut into segments and refused for its "..".
    if (c == '\\') c = '/';
  }
  std::size_t start = 0;
  // "a//b/" yields "a" and "b", as empty segments are skipped. An empty path makes one pass, adds
  // nothing and gives the base itself.
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string_view segment = std::string_view(relative).substr(start, slash - start);
    if (segment == "." || segment == "..") return fail("WebDAV 路径包含非法目录");
    if (!segment.empty()) push_segment(*u, segment);
    start = slash + 1;
  }
  return u;
}

// The password takes no part, so clients that differ only in password or in a trailing "/" of the
// address have the same identity. A different user name gives a different one.
std::expected<std::string, std::string> webdav_remote_identity(const WebDavClient& client) {
  auto base = webdav_url(client, "");
  if (!base) return std::unexpected(base.error());
  return strip_trailing_slashes(base->href()) + "\n" + client.username();
}

namespace {

// Depth "1" lists the members; depth "0" reads the folder's own response
// only, which must be a collection.
std::expected<std::vector<RemoteEntry>, StoreError> propfind_at(const WebDavClient& client, std::string_view folder,
                                                                 std::string_view depth, const std::stop_token& stop,
                                                                 std::string_view body = kPropfindBody) {
  auto address = webdav_url(client, folder);
  if (!address) return std::unexpected(address.error());
  const url::Url listed = as_collection(std::move(*address));
  http::Request request = bounded(client, "PROPFIND", listed);
  request.headers = {{"Depth", std::string(depth)}, {"Content-Type", "application/xml"}};
  request.body = std::string(body);
  http::Response response;
  try {
    response = send(client, std::move(request), stop);
  } catch (const http::HttpError& e) {
    return std::unexpected(request_failure(e.is_body_failure() ? "读取响应失败" : "PROPFIND 失败", e));
  }
  if (!response.ok()) return std::unexpected(status_error("列出目录失败", response.status));
  auto members = parse_propfind_depth1(text::lossy_utf8(response.body), listed);
  if (!members) return std::unexpected(StoreError(std::move(members.error())));
  return std::move(*members);
}

}  // namespace

std::expected<std::vector<RemoteEntry>, StoreError> propfind(const WebDavClient& client, std::string_view folder,
                                                              std::stop_token stop, std::string_view body) {
  return propfind_at(client, folder, "1", stop, body);
}

namespace {

// One MKCOL of a collection address: its status, or the transport failure.
std::expected<int, StoreError> mkcol(const WebDavClient& client, const url::Url& folder, const std::stop_token& stop,
                                     bool (*again)(int)) {
  try {
    return send_retrying(client, bounded(client, "MKCOL", folder), stop, again).status;
  } catch (const http::HttpError& e) {
    return std::unexpected(request_failure("创建远程目录失败", e));
  }
}

StoreError mkcol_failure(std::string_view folder, int status) {
  return StoreError{status_kind(status),
                    fmt::format("创建远程目录 {} 失败 (HTTP {})", folder, http::status_text(status))};
}

// MKCOL for each folder above the base collection, from the top; one that
// exists answers 405 (or 403 on servers that keep the levels above a share
// closed) and counts.
Done make_parents(const WebDavClient& client, const url::Url& base, const std::stop_token& stop) {
  url::Url parent = base;
  parent.path.clear();
  std::vector<std::string> segments;
  // The base arrives as a collection, so its trailing empty segment is filtered out first; the pop
  // then removes the base's own name. For "/a/b/c/" this leaves "a" and "b", and the loop makes
  // "/a/" and "/a/b/". A base of one segment or none has nothing above it, and the result is
  // success.
  for (const std::string& segment : base.path)
    if (!segment.empty()) segments.push_back(segment);
  if (!segments.empty()) segments.pop_back();
  for (const std::string& segment : segments) {
    parent.path.push_back(segment);
    // The final "/" goes on a copy, because `parent` is extended by the next segment.
    url::Url folder = parent;
    folder.path.emplace_back();
    auto answer = mkcol(client, folder, stop, passes_soon);
    if (!answer) return std::unexpected(answer.error());
    if ((*answer >= 200 && *answer < 300) || *answer == 405 || *answer == 403) continue;
    return std::unexpected(mkcol_failure(server_folder_name(parent), *answer));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> ensure_dir(const WebDavClient& client, std::string_view path, std::stop_token stop) {
  std::string relative(path);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  // The steps run from the base downwards: "a//b/" gives "", "a" and "a/b", where "" stands for
  // the base collection. Each folder is thus handled after its parent.
  std::vector<std::string> steps{""};
  std::string current;
  std::size_t start = relative.find_first_not_of('/');
  while (start != std::string::npos && start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) {
      const std::string segment = relative.substr(start, slash - start);
      current = current.empty() ? segment : current + "/" + segment;
      steps.push_back(current);
    }
    start = slash + 1;
  }
  for (const std::string& step : steps) {
    auto address = webdav_url(client, step);
    if (!address) return std::unexpected(address.error());
    // Skips the promise and future that make_dir_once sets up for each call. That function checks
    // again under its lock, so a folder recorded in between is still not made twice.
    if (client.knows_dir(step)) continue;
    auto made = client.make_dir_once(step, [&]() -> Done {
      // A folder that exists costs one request: its own PROPFIND. Any other
      // answer leaves it to MKCOL, whose answer and texts then stand.
      if (propfind_at(client, step, "0", stop, kPropfindSizesBody)) return {};
      const url::Url folder = as_collection(std::move(*address));
      // For a step below the base the parent has already been handled, so a 409 is worth a pause
      // and another try. For the base it leads to make_parents below.
      auto answer = mkcol(client, folder, stop, step.empty() ? locked : passes_soon);
      if (!answer) return std::unexpected(answer.error());
      // The base collection's parent is missing: make the folders above it
      // from the top, then the base again.
      if (step.empty() && *answer == 409) {
        if (auto parents = make_parents(client, folder, stop); !parents) return parents;
        // The folders above have now been handled, so this time a 409 is waited out like any
        // other, and one that persists is reported as the failure.
        answer = mkcol(client, folder, stop, passes_soon);
        if (!answer) return std::unexpected(answer.error());
      }
      if (*answer >= 200 && *answer < 300) return {};
      // The name exists: a folder once its own PROPFIND says so. Its
      // members are not read, so a folder of many files costs no more.
      if (*answer == 405) {
        auto confirmed = propfind_at(client, step, "0", stop, kPropfindSizesBody);
        if (!confirmed) return std::unexpected(confirmed.error());
        return {};
      }
      return std::unexpected(mkcol_failure(step.empty() ? server_folder_name(folder) : step, *answer));
    });
    if (!made) return made;
  }
  return {};
}

std::expected<void, StoreError> put(const WebDavClient& client, std::string_view path, std::string content,
                                     std::stop_token stop) {
  // "a/b.md" has folder "a" ensured, and with it the base. A path without "/" asks for no folder
  // at all, not even the base.
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    if (auto made = ensure_dir(client, path.substr(0, slash), stop); !made) return made;
  }
  auto address = webdav_url(client, path);
  if (!address) return std::unexpected(address.error());
  http::Request request = transfer(client, "PUT", *address);
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = std::move(content);
  http::Response response;
  try {
    response = send_retrying(client, request, stop);
  } catch (const http::HttpError& e) {
    return std::unexpected(request_failure("上传失败", e));
  }
  if (!response.ok()) return std::unexpected(status_error("上传失败", response.status));
  return {};
}

std::expected<std::string, StoreError> get(const WebDavClient& client, std::string_view path,
                                            std::optional<std::size_t> max_bytes, std::stop_token stop) {
  auto address = webdav_url(client, path);
  if (!address) return std::unexpected(StoreError{StoreErrorKind::kOther, address.error()});
  http::Request request = transfer(client, "GET", *address);
  request.max_body_bytes = max_bytes;
  std::string body;
  int status = 0;
  // A failure status stops the read at once; a known length is reserved so
  // the body is held once.
  request.on_head = [&](const http::Response& head) {
    // Kept outside the callback because a refused read ends in an exception, and the kRefused
    // branch below needs the status for its error.
    status = head.status;
    if (!head.ok()) return false;
    reserve_announced(body, head);
    return true;
  };
  request.on_chunk = [&](const http::Response&, std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  try {
    // Sent without send_retrying: a 423 or 409 makes on_head return false and surfaces as an
    // exception, so there would be no response to test. On failure the part of the body already
    // received is dropped.
    send(client, std::move(request), stop);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::kRefused) {
      return std::unexpected(status_error("下载失败", status));
    }
    return std::unexpected(request_failure(e.is_body_failure() ? "读取响应失败" : "下载失败", e));
  }
  return body;
}

std::expected<void, StoreError> remove(const WebDavClient& client, std::string_view path, std::stop_token stop) {
  auto address = webdav_url(client, path);
  if (!address) return std::unexpected(address.error());
  http::Response response;
  try {
    response = send_retrying(client, bounded(client, "DELETE", *address), stop);
  } catch (const http::HttpError& e) {
    return std::unexpected(request_failure("删除失败", e));
  }
  // An entry that is already gone counts as deleted, so repeating a delete succeeds.
  if (response.ok() || response.status == 404) return {};
  return std::unexpected(status_error("删除失败", response.status));
}

}  // namespace quillora::sync::webdav
