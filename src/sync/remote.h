// RemoteBackend: the one way the sync engine and the ledger reach a remote
// folder (the sync root), over WebDAV, OneDrive or Baidu netdisk.
//
// A RemoteBackend is built in place by whoever starts a round or a self-test
// (std::in_place_type<webdav::WebDavClient>, <onedrive::OneDriveClient> or
// <baidu::BaiduClient> with the client's arguments), owned by it for that work and lent to the
// operations below by const reference; several operations may run on one
// value at once, from different threads. Each operation runs exactly one
// store's branch and returns the store's user-facing text unchanged (no
// retry, no fallback, no prefix) with the failure's kind (store_errors.h):
// callers decide by the kind, since the text may hold the note's path. Paths are relative to the sync root, "/"
// separated, without a leading "/"; the empty path names the root itself.
//
// Every operation but name takes an optional stop token: once it is set the
// operation sends nothing more and the transfer under way ends within the
// HTTP client's cancellation delay, with the store's failure text for the
// step. delete_file refuses a path that names the sync root before anything
// is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/baidu/client.h"
#include "sync/onedrive.h"
#include "sync/remote_entry.h"
#include "sync/store_errors.h"
#include "sync/webdav.h"

namespace quillora::sync::remote {

using RemoteBackend = std::variant<webdav::WebDavClient, onedrive::OneDriveClient, baidu::BaiduClient>;

// A walk of WebDAV folders stops past this many folders or this depth.
inline constexpr std::size_t kMaxWalkFolders = 10000;
inline constexpr std::size_t kMaxWalkDepth = 100;

inline constexpr std::string_view kRefuseRootDelete = "拒绝删除远程同步根目录";

// "webdav", "onedrive" or "baidu".
std::string_view name(const RemoteBackend& backend);

// WebDAV: the base address without trailing "/", a line feed and the user
// name. OneDrive: the root label. Baidu: the account's "uk", a line feed and
// the application folder (also cached process-wide). The same remote gives the same text in
// every round.
std::expected<std::string, std::string> remote_identity(const RemoteBackend& backend);

// After success the remote file holds exactly the content. WebDAV makes the
// missing parent folders first; OneDrive sends the one PUT.
std::expected<void, StoreError> upload(const RemoteBackend& backend, std::string_view path, std::string content,
                                       std::stop_token stop = {});

// upload with the local file's content, read at the time of the call
// ("读取文件失败: {}" before any request when it cannot be read).
std::expected<void, StoreError> upload_file(const RemoteBackend& backend, std::string_view path,
                                            const std::filesystem::path& local_file, std::stop_token stop = {});

// The folder and every folder above it exist afterwards.
std::expected<void, StoreError> ensure_dir(const RemoteBackend& backend, std::string_view path,
                                           std::stop_token stop = {});

// The whole file. A file the store reports missing fails with kNotFound, a
// body longer than max_bytes with kTooLarge and the text
// "读取响应失败: response body too large" (OneDrive and Baidu: "读取下载内容失败: …").
// Callers decide by the kind: the text may hold the path.
std::expected<std::string, StoreError> download(const RemoteBackend& backend, std::string_view path,
                                                 std::optional<std::size_t> max_bytes = std::nullopt,
                                                 std::stop_token stop = {});

// One attempt; a file that is already missing counts as deleted. A path
// that trims to nothing fails with kRefuseRootDelete and sends nothing.
std::expected<void, StoreError> delete_file(const RemoteBackend& backend, std::string_view path,
                                            std::stop_token stop = {});

// What a listing needs of each entry: everything, or its name, size and
// kind only (a WebDAV store then asks for no tag, time or display name,
// which cuts a large folder's answer by a third to a half; other stores
// give everything).
enum class ListingDetail { kFull, kNamesAndSizes };

// Every file and folder below the folder (the empty text for the sync root),
// each with `path` "/" + its path relative to the sync root, in walk order:
// depth first, the last subfolder found listed next. The whole list or an
// error text, never a part of it.
std::expected<std::vector<RemoteEntry>, StoreError> list_recursive(const RemoteBackend& backend,
                                                                   std::string_view root,
                                                                   std::stop_token stop = {},
                                                                   ListingDetail detail = ListingDetail::kFull);

// Seconds since 1970 as "%Y-%m-%dT%H:%M:%SZ" in UTC; out of range gives
// "1970-01-01T00:00:00Z".
std::string format_remote_mtime(std::int64_t seconds);

}  // namespace quillora::sync::remote
