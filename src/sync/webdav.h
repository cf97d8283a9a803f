// The WebDAV store: one client for one collection on the user's server.
//
// Every request carries the client's Basic authorization, follows no
// redirect (credentials and bodies never go to another address) and answers
// no challenge. Addresses come from webdav_url, which refuses a base address
// that is not plain http(s) without query or fragment and any "." or ".."
// segment, before anything is sent. PROPFIND, MKCOL and DELETE have a
// whole-request time-out; PUT and GET a connect time-out and an inactivity
// limit, so a large file on a slow link still goes through. Failure texts
// carry the HTTP client's short description, never the address.
//
// A client is shared by reference between threads. Its only mutable parts
// are the set of folders known to exist and the folders being made, guarded
// by a lock held for one look-up or insert and never across a request; the
// set holds only folders the server confirmed. A set stop token makes an
// operation send nothing more and end with its step's failure text.
//
// PUT, MKCOL and DELETE answered 423 Locked, or 409 Conflict (a folder on the
// way still being made by a concurrent request), are sent again after pauses
// of kRetryPauses, each drawn at random between its half and its whole so
// that requests which collided do not collide again in step, so about 1.5 s
// at most; then the answer stands.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/url.h"
#include "cloud_office/endpoints.h"
#include "sync/remote_entry.h"
#include "sync/store_errors.h"
#include "sync/webdav_propfind.h"

namespace quillora::sync::webdav {

inline constexpr std::array<std::chrono::milliseconds, 5> kRetryPauses{
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

// The pause before the retry after `attempt` (0 first): between half of
// kRetryPauses[attempt] and all of it, at random.
std::chrono::milliseconds retry_pause(std::size_t attempt);

// The fixed PROPFIND body: resourcetype, getcontentlength, getlastmodified,
// getetag and displayname in the "DAV:" namespace.
inline constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/><D:getetag/><D:displayname/></D:prop></D:propfind>";
// The body of a listing that needs names, sizes and kinds only.
inline constexpr std::string_view kPropfindSizesBody =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "</D:prop></D:propfind>";

// Every "%" followed by two characters that read as a hexadecimal byte
// becomes that byte; the input comes back unchanged when the result is not
// UTF-8.
std::string percent_decode_lossy(std::string_view text);

struct UrlCredentials {
  std::string url{};  // without user name and password, as the URL parser writes it
  std::string username{};
  std::string password{};
};
// The user name and password written into an address, decoded, and the
// address without them; an address that does not parse comes back unchanged.
UrlCredentials split_url_credentials(std::string_view address);

class WebDavClient {
 public:
  // Never fails: a bad address is kept and refused by every operation.
  // Non-empty user name and password arguments win over those in the address.
  WebDavClient(std::string_view address, std::string_view username, std::string_view password);
  WebDavClient(const WebDavClient&) = delete;
  WebDavClient& operator=(const WebDavClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& auth_header() const { return auth_header_; }
  const std::string& username() const { return username_; }
  const cloud_office::endpoints::Endpoints& settings() const { return settings_; }

  // The folder cache; false when the lock cannot be used.
  bool knows_dir(std::string_view path) const;
  void add_dir(std::string path) const;
  // Runs make for a folder not known yet; threads asking for the same folder
  // meanwhile wait for that one attempt and share its outcome, so one folder
  // costs one request however many uploads need it at once.
  std::expected<void, StoreError> make_dir_once(const std::string& path,
                                                const std::function<std::expected<void, StoreError>()>& make) const;

  // The client's connections, reused across requests and threads.
  http::Client& http() const { return http_; }

 private:
  std::string base_url_;
  std::string auth_header_;  // "Basic " + Base64(user ":" password); the password lives only here
  std::string username_;
  cloud_office::endpoints::Endpoints settings_;
  mutable std::mutex dirs_mutex_;
  mutable std::set<std::string, std::less<>> created_dirs_;
  mutable std::map<std::string, std::shared_future<std::expected<void, StoreError>>, std::less<>> making_dirs_;
  mutable http::Client http_;
};

// The address of a relative path ("\" read as "/", empty segments skipped;
// the empty path is the base collection).
std::expected<url::Url, std::string> webdav_url(const WebDavClient& client, std::string_view path);

// The base address without trailing "/", a line feed and the user name.
std::expected<std::string, std::string> webdav_remote_identity(const WebDavClient& client);

// One PROPFIND of depth 1 of a folder: its members, names as `path`.
std::expected<std::vector<remote::RemoteEntry>, StoreError> propfind(const WebDavClient& client,
                                                                      std::string_view folder,
                                                                      std::stop_token stop = {},
                                                                      std::string_view body = kPropfindBody);

// Makes the parent folder (when the path has one), then one PUT of the content.
std::expected<void, StoreError> put(const WebDavClient& client, std::string_view path, std::string content,
                                     std::stop_token stop = {});

// For the base collection and each prefix of the path not yet known: a
// PROPFIND of depth 0 that finds a collection, else MKCOL, where 405 counts
// once such a PROPFIND succeeds. A base whose
// parent is missing (409) has the folders above it made first, from the top;
// a failure names the folder ("/a1/b2" above the base, the relative path below).
std::expected<void, StoreError> ensure_dir(const WebDavClient& client, std::string_view path,
                                            std::stop_token stop = {});

// One GET; past max_bytes the read stops with "读取响应失败: response body too large".
// The failure's kind comes from the status (status_kind).
std::expected<std::string, StoreError> get(const WebDavClient& client, std::string_view path,
                                            std::optional<std::size_t> max_bytes = std::nullopt,
                                            std::stop_token stop = {});

// One DELETE; 404 counts as deleted.
std::expected<void, StoreError> remove(const WebDavClient& client, std::string_view path, std::stop_token stop = {});

// Reserves the body's announced Content-Length (the caller has checked it
// against any limit).
void reserve_announced(std::string& body, const http::Response& head);

}  // namespace quillora::sync::webdav
