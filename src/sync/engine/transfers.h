// Single-file transfers of the legacy protocol and the checks around them.
//
// download_remote_file fetches a remote file and commits it through the
// download commit, or records a conflict. A verified download replaces what
// the local file holds, so unless overwrite_local is set it hashes the local
// file once more just before the commit and compares it with what the round's
// scan saw (scan_hash; nullopt: no file then): a note saved since the scan,
// or a file that appeared or went away, is kept and the download fails with
// kLocalChangedPrefix. Remote overwrites and deletes pass the overwrite guard
// first, which re-reads the manifest and refuses a remote file another device
// changed since the round read it. resolve_remote_deletion_target checks a
// remote deletion record against the notes folder before a local file is
// touched: plain components only, and the real path strictly inside the real
// notes root, compared by exact components without case folding.
//
// Store operations run inside RoundFrame::wait; local reads, the commit and
// the conflict record run under the local operation lock between waits.
// Failures throw quillora::Error with the store's text unchanged or the texts
// below; a failed store call throws StoreFailed, which keeps the store's
// kind (a missing file, refused credentials, ...). The round decides what to
// log.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "sync/engine/round_context.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kRemoteChangedPrefix = "云端文件已被另一台设备修改，已取消覆盖并保留双方: ";
inline constexpr std::string_view kReadFileFailedPrefix = "读取文件失败: ";
inline constexpr std::string_view kLocalChangedPrefix = "本地文件在同步期间已修改，已保留本地版本: ";
inline constexpr std::string_view kDeletionPathInvalid = "云端删除记录路径无效，已取消本地删除";
inline constexpr std::string_view kDeletionOutsideLibrary = "云端删除目标不属于当前笔记库";
inline constexpr std::string_view kBaiduSyncRoot = "/apps/Quillora/sync-v3";

// The downloaded content had the expected hash and was written.
struct Verified {
  std::string hash;
  bool operator==(const Verified&) const = default;
};
// The content's hash differs from the expected one; written is false when
// the local file already held exactly that content.
struct Corrected {
  std::string hash;
  bool written = false;
  bool operator==(const Corrected&) const = default;
};
// The content differs from the expected hash and from the local file: a
// pending conflict holds both texts and nothing was written.
struct Conflict {
  std::string hash;
  bool operator==(const Conflict&) const = default;
};
using DownloadOutcome = std::variant<Verified, Corrected, Conflict>;

// A store call failed; what() is the store's text.
class StoreFailed : public Error {
 public:
  explicit StoreFailed(const StoreError& e) : Error(e.text), kind_(e.kind) {}
  StoreErrorKind kind() const { return kind_; }

 private:
  StoreErrorKind kind_;
};

// notes_root without trailing "/", one "/", rel_path without leading "/".
std::string join_local_path(std::string_view notes_root, std::string_view rel_path);
std::optional<std::string> text_if_utf8(std::string_view bytes);

DownloadOutcome download_remote_file(local_operation::RoundFrame& frame, const RoundContext& ctx,
                                     const remote::RemoteBackend& backend, std::string_view rel_path,
                                     const std::filesystem::path& local_path, std::string_view expected_hash,
                                     const std::optional<std::string>& scan_hash, bool overwrite_local);

// expected_hash nullopt: the round believes the manifest has no entry.
void ensure_remote_unchanged(local_operation::RoundFrame& frame, const remote::RemoteBackend& backend,
                             std::string_view rel_path, const std::optional<std::string>& expected_hash);
// Reads the local file under the lock (a link is not followed), then uploads
// it through RemoteBackend's upload, which makes missing folders.
void upload_local_file(local_operation::RoundFrame& frame, const remote::RemoteBackend& backend,
                       const std::filesystem::path& local_path, std::string_view rel_path,
                       const std::optional<std::string>& expected_hash);
void delete_remote_file(local_operation::RoundFrame& frame, const remote::RemoteBackend& backend,
                        std::string_view rel_path, const std::optional<std::string>& expected_hash);

// The local path to remove, or the reason to leave the local file alone.
std::expected<std::filesystem::path, std::string> resolve_remote_deletion_target(
    const std::filesystem::path& notes_root, std::string_view rel_path);

// The readable remote location: "/" + path for WebDAV, the root label and the
// path for OneDrive.
std::string remote_display_path(const remote::RemoteBackend& backend, std::string_view rel_path);

}  // namespace quillora::sync::engine
