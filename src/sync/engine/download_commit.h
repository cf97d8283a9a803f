// The download commit: how remote bytes enter the notes folder.
//
// commit_downloaded_file writes the bytes to ".download.<32 hex>.quillora-
// download" beside the destination (created exclusively, under an exclusive
// flock while it is written, flushed), keeps a
// copy of the file it replaces in the sync backups, moves the new file over
// the destination with one rename(2) (so the destination is never missing,
// not even when the process dies half-way), flushes the folder and checks the
// hash of what now lies there; a wrong hash puts the backup back.
//
// The commit writes only below real folders of the notes folder: it walks the
// destination's folders from the root with openat(O_NOFOLLOW|O_DIRECTORY),
// creating missing ones with mkdirat, and refuses a sync path that is internal,
// holds a NUL or a "\", has an empty, "." or ".." component, does not name the
// end of the destination path, or meets a link on the way (the destination
// itself included). The root is the destination minus the sync path's
// components; a link at the root is followed.
//
// Backups lie in platform::dirs::desktop_data_dir()/sync-backups/<UTC stamp
// "%Y%m%d-%H%M%S-.mmm">/<sync path>, folders 0700, files 0600; they are never
// read back or removed by sync. Neither operation takes a lock: at most one
// round runs, under the local operation lock. Failures throw quillora::Error
// with the user-facing texts below; no temporary file is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quillora::sync::engine {

inline constexpr std::string_view kOutsideLibraryPrefix = "同步路径不属于当前笔记库: ";
inline constexpr std::string_view kCreateFolderFailed = "创建目录失败: ";
inline constexpr std::string_view kCreateTempFailed = "创建下载临时文件失败: ";
inline constexpr std::string_view kWriteTempFailed = "写入下载临时文件失败: ";
inline constexpr std::string_view kBackupDirUnavailable = "获取同步备份目录失败: ";
inline constexpr std::string_view kBackupDirFailed = "创建同步备份目录失败: ";
inline constexpr std::string_view kBackupCopyFailed = "备份本地文件失败，已取消覆盖: ";
inline constexpr std::string_view kCommitRenameFailed = "提交下载文件失败，已尝试恢复原文件: ";
inline constexpr std::string_view kCommitHashMismatch = "下载文件提交后的哈希校验失败，已尝试恢复本地备份";
inline constexpr std::string_view kBackupFolder = "sync-backups";

// Copies dest into the sync backups; nullopt when there is nothing at dest.
// Refuses a dest that is a link, or a sync path that is not a plain one.
std::optional<std::filesystem::path> backup_before_overwrite(const std::filesystem::path& dest,
                                                             std::string_view rel_path);

// A download written beside its destination and not yet in its place: the
// temporary file exists, is locked while this lives, and is not flushed.
// Dropped before put_in_place, it removes the temporary file. For callers
// that flush many downloads together: prepare (the file's bytes flushed, the
// file it will replace copied to the backups), put_in_place (rename and hash
// check; prepares first when prepare was not called) and flush_folder (the
// rename), in that order, before anything records the file. Each throws as
// commit_downloaded_file does.
class StagedDownload {
 public:
  struct Parts;
  explicit StagedDownload(std::unique_ptr<Parts> parts);
  StagedDownload(StagedDownload&&) noexcept;
  StagedDownload& operator=(StagedDownload&&) noexcept;
  ~StagedDownload();

  void prepare();
  void put_in_place(std::string_view expected_hash);
  void flush_folder() const;
  // Device and inode of the destination's folder: one flush serves all files of one folder.
  std::pair<std::uint64_t, std::uint64_t> folder_id() const;

 private:
  void discard() noexcept;
  std::unique_ptr<Parts> parts_;
};

// The first step of commit_downloaded_file: the folders made, the temporary
// file written and locked.
StagedDownload stage_downloaded_file(std::string_view rel_path, const std::filesystem::path& dest,
                                     std::string_view data);

// Replaces dest (the file at rel_path in the notes folder) with data and
// checks the result against expected_hash (compared as text).
void commit_downloaded_file(std::string_view rel_path, const std::filesystem::path& dest, std::string_view data,
                            std::string_view expected_hash);

}  // namespace quillora::sync::engine
