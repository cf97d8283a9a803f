// Repository errors and atomic file replacement for the notes library.
//
// Every library failure is a RepositoryError: a fixed kind plus the message
// for the user; what() is the text form "message [kind]".
//
// write_file_atomically saves a note's bytes through the platform's undoable
// replace (durable_file::replace_file, mode 0644), making the folders on the
// way; its failures become RepositoryErrors. The returned AtomicWrite keeps
// the backup until committed; destroying it uncommitted puts the old file
// back (or removes a new one). No lock is taken here: callers hold the local
// operation lock and the writer connection.
//
// recover_interrupted_writes / remove_stale_downloads are the start-up passes
// over side files left by a crash. They leave side files younger than
// kLeftoverMinAge alone, since the other program sharing the notes folder may
// be in the middle of a save.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "platform/durable_file.h"

namespace quillora::note_repository {

enum class ErrorKind { validation, conflict, io, database, serialization, storage_full };

std::string_view kind_text(ErrorKind kind);

class RepositoryError : public Error {
 public:
  RepositoryError(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  static RepositoryError validation(std::string message);
  static RepositoryError conflict(std::string message);
  static RepositoryError io(const std::error_code& ec);
  static RepositoryError io(std::string_view error_text);
  static RepositoryError database(std::string_view sqlite_text);
  static RepositoryError serialization(std::string_view json_text);
  static RepositoryError io_with_context(std::string_view context, const std::error_code& ec);

 private:
  ErrorKind kind_;
  std::string message_;
};

inline constexpr std::string_view kTempSuffix = platform::durable_file::kSideSuffix;
inline constexpr std::string_view kBackupSuffix = platform::durable_file::kBackupSuffix;
inline constexpr std::string_view kDownloadSuffix = ".quillora-download";
inline constexpr std::string_view kStorageFullTail =
    "：磁盘空间不足；当前编辑仍保留在内存中，请释放空间后重试";
inline constexpr std::chrono::seconds kLeftoverMinAge{60};

// ENOSPC and EDQUOT.
bool is_storage_full(const std::error_code& ec);

using AtomicWrite = platform::durable_file::Replacement;

// Commits: removes the backup. Never fails.
void atomic_write_cleanup(AtomicWrite& write) noexcept;

// Commits (or, when dropped, rolls back) every write of one operation.
using PendingWrites = std::vector<AtomicWrite>;
void commit_all(PendingWrites& writes) noexcept;

// Side file names: "." + name + "." + uuid + suffix, name "note.md" when the
// target has no UTF-8 file name. A name longer than kSideNameBytes is cut at
// a character boundary, so that the side file of a note whose own name is
// near the 255-byte limit still fits.
inline constexpr std::size_t kSideNameBytes = platform::durable_file::kSideNameBytes;
static_assert(kSideNameBytes == 255 - 2 - 36 - kDownloadSuffix.size());
std::string side_file_base_name(const std::filesystem::path& target);

// `placed`, when given, runs once the new text is under the target's name,
// before the folder is flushed; nothing fails after it.
AtomicWrite write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                  const std::function<void()>& placed = {});
void write_file_committed(const std::filesystem::path& target, std::string_view content,
                          const std::function<void()>& placed = {});

// Start-up passes; an error text when a rename stops the walk.
std::expected<std::size_t, std::string> recover_interrupted_writes(
    const std::filesystem::path& notes_root, const std::filesystem::path& recovery_dir,
    std::chrono::seconds min_age = kLeftoverMinAge);
std::expected<std::size_t, std::string> remove_stale_downloads(
    const std::filesystem::path& notes_root, const std::filesystem::path& recovery_dir,
    std::chrono::seconds min_age = kLeftoverMinAge);

// Sync download files (".download.<32 hex>.quillora-download") whose writer
// is gone, removed at the start of a round. A writer holds an exclusive flock
// on its file until it is done with it, so a file whose lock is free at once
// was left by a round that was killed; one still being written is left alone.
// Their bytes are still on the remote. Returns how many went; never throws.
std::size_t remove_orphaned_downloads(const std::filesystem::path& notes_root) noexcept;

// --- file-system steps shared by the library's operations ---

// rename(2) that never replaces: EEXIST when something lies at `to`.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept;
// Anything at the path, links followed (a dangling link counts as nothing).
bool exists_following(const std::filesystem::path& p) noexcept;
// Anything at the path, links not followed.
bool exists_no_follow(const std::filesystem::path& p) noexcept;
// Whole file as bytes; throws RepositoryError::io.
std::string read_file_bytes(const std::filesystem::path& p);
std::expected<std::string, std::error_code> try_read_file(const std::filesystem::path& p);

}  // namespace quillora::note_repository
