// The OneDrive store: the signed-in user's drive through Graph v1.0, in the
// global or the China cloud, rooted at the App Folder or at "/Quillora".
//
// Every request carries "Bearer " and the access token; none is retried and
// no token is refreshed, so an expired token shows as its status. Requests
// connect within the connect time-out and fail after the inactivity limit
// without a byte; redirects are followed (at most 10) and the authorization
// is not carried to another scheme, host or port. Failure texts carry the
// HTTP client's full description, which names the address without
// credentials. A client is read-only after construction and may be used by
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "cloud_office/endpoints.h"
#include "sync/store_errors.h"

namespace quillora::sync::onedrive {

inline constexpr std::string_view kAppFolderLabel = "App Folder (approot)";
inline constexpr std::string_view kDriveRootLabel = "/Quillora";
inline constexpr std::string_view kDriveRootFolder = "Quillora";

class OneDriveClient {
 public:
  // App-folder mode only for the root mode "appFolder" on the global cloud.
  // Never fails; nothing is validated.
  OneDriveClient(std::string_view access_token, std::string_view cloud, std::string_view root_mode);
  OneDriveClient(const OneDriveClient&) = delete;
  OneDriveClient& operator=(const OneDriveClient&) = delete;

  const std::string& access_token() const { return access_token_; }
  const std::string& cloud() const { return cloud_; }  // "global" or "china"
  const std::string& root_label() const { return root_label_; }
  bool app_folder() const { return app_folder_; }
  const std::string& graph_base() const { return graph_base_; }
  const cloud_office::endpoints::Endpoints& settings() const { return settings_; }
  // The client's connections, reused across requests and threads.
  http::Client& http() const { return http_; }

 private:
  std::string access_token_;
  std::string cloud_;
  std::string root_label_;
  bool app_folder_ = false;
  std::string graph_base_;
  cloud_office::endpoints::Endpoints settings_;
  mutable http::Client http_;
};

// Space # % & / : = ? become "%20" … "%3F"; everything else stays.
std::string onedrive_encode_segment(std::string_view segment);
// The item address of a relative path (leading, trailing and doubled "/" ignored).
std::string onedrive_item_url(const OneDriveClient& client, std::string_view path);
// The address of a folder's children collection.
std::string onedrive_children_url(const OneDriveClient& client, std::string_view folder);

struct DriveItem {
  std::string name{};
  std::optional<std::uint64_t> size{};
  std::optional<std::string> last_modified{};
  bool folder = false;  // "folder" present and not null
  std::optional<std::string> download_url{};
};

struct DriveItemsResponse {
  std::vector<DriveItem> value{};
  std::optional<std::string> next_link{};
};

// Strict: a missing "value" or "name", a member of the wrong type or given
// twice throws json::ParseError.
DriveItemsResponse read_drive_items(std::string_view json_text);

struct OneDriveMigrationSummary {
  std::uint32_t copied = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> failed{};
};
void to_json(Json& j, const OneDriveMigrationSummary& s);

// One PUT of the whole content to the item's ":/content".
std::expected<void, StoreError> upload(const OneDriveClient& client, std::string_view path, std::string content,
                                        std::stop_token stop = {});

// App Folder: one read (Graph creates it). Drive root: the folder
// "Quillora" is read and, on 404, created; an item there that is not a
// folder fails.
std::expected<void, StoreError> ensure_root(const OneDriveClient& client, std::stop_token stop = {});

// The root, then each folder of the path in turn: read, created on 404;
// a creation answered with the error code "nameAlreadyExists" counts as existing; an item
// that is not a folder fails.
std::expected<void, StoreError> ensure_dir(const OneDriveClient& client, std::string_view path,
                                            std::stop_token stop = {});

// Every page of one folder's children, in order. Next-page links must keep
// the Graph base's origin and never repeat.
std::expected<std::vector<DriveItem>, StoreError> list_children(const OneDriveClient& client,
                                                                 std::string_view folder,
                                                                 std::stop_token stop = {});

// GET of ":/content" through the redirect; past max_bytes the read stops with
// "读取下载内容失败: response body too large". The failure's kind comes from
// the status (status_kind), of a failed transfer from the client's failure
// (http_error_kind), whatever its text, which names the address and so the
// note's path. The other operations carry kinds the same way.
std::expected<std::string, StoreError> get(const OneDriveClient& client, std::string_view path,
                                            std::optional<std::size_t> max_bytes = std::nullopt,
                                            std::stop_token stop = {});

// One GET of the item's address, for its status alone; a request that gets
// no answer fails with "{step}: " and the client's text.
std::expected<int, std::string> item_status(const OneDriveClient& client, std::string_view path,
                                            std::string_view step, std::stop_token stop = {});

// One DELETE of the item; 404 counts as deleted.
std::expected<void, StoreError> remove(const OneDriveClient& client, std::string_view path,
                                        std::stop_token stop = {});

}  // namespace quillora::sync::onedrive
