// Files that survive a crash: new files written and flushed before they are
// published, and folder entries flushed after a rename or link.
//
// write_new_file is the one writer of a new file: it creates the file
// (never replacing one, a symlink included; mode 0600 unless given), writes
// all of `data`, flushes it to the disk and closes it. On failure it throws
// FileError with the system's text and errno (EEXIST when the path is
// taken) and removes what it wrote. The folder is not flushed: a file
// written beside its target is published by a rename (publish_file), one
// written in place by sync_folder. sync_folder ignores errors.
//
// publish_file is the one path for every whole file the program keeps
// (notes' resources, sidecars, settings, credentials, files the user saves,
// archives): the bytes go to a hidden side file beside the target
// (side_path: "." + name + "." + uuid + ".quillora-tmp", the form that the
// start-up pass over the notes folder clears), are flushed, the side file is
// renamed onto the target and the folder is flushed. With
// Publish::keep_existing the rename never replaces: FileError(EEXIST) when
// anything lies at the target. On any failure, a throw from `fill`
// included, the side file is removed and the target is as it was.
// copy_file publishes a copy of `source` the same way, streamed.
//
// replace_file is publish_file that can be undone, for the writes of one
// operation that stand or fall together: before the side file is renamed
// onto the target, an existing target gets a second name (a hard link, or a
// rename where the folder holds no links), the backup "." + side base name +
// "." + the side file's uuid + kBackupSuffix, so the target is there
// throughout: old until the rename, new after it. `placed` runs once the new
// bytes are under the target's name, before the folder is flushed. The
// returned Replacement keeps the backup until commit(); dropped uncommitted
// (a throw from `placed` included) it puts the old file back, or removes a
// new one, and flushes the folder. Neither commit nor the undo throws. The
// target's folder must exist. A failure throws ReplaceError naming the step;
// what lay at the target is then as it was and no side file is left.
//
// create_folders is the one maker of the folders on the way to a kept file:
// as std::filesystem::create_directories, but it flushes the parent of each
// folder it makes, so a file flushed inside them stays reachable after a
// power cut.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace quillora::platform::durable_file {

class FileError : public Error {
 public:
  explicit FileError(int err);
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr std::string_view kSideSuffix = ".quillora-tmp";
inline constexpr std::string_view kBackupSuffix = ".quillora-bak";
// The longest target name kept whole in a side name (255 bytes in all with
// the dots, the uuid and the longest suffix the program uses).
inline constexpr std::size_t kSideNameBytes = 255 - 2 - 36 - 18;

enum class Publish { replace, keep_existing };

struct Options {
  mode_t mode = 0600;
  Publish publish = Publish::replace;
};

// Writes the content into the open side file; throws to give up.
using Fill = std::function<void(int fd)>;

void write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
void sync_folder(const std::filesystem::path& dir);
// The same for a folder already open: flushes its entries, errors ignored.
void sync_folder(int dir) noexcept;
// Flushes the folder's entries to the disk: the error, or none.
std::error_code flush_folder(const std::filesystem::path& dir) noexcept;
// Flushes everything written to the file system that holds the folder
// `dir` (syncfs), in one step for many new files: the error, or none.
std::error_code flush_file_system(const std::filesystem::path& dir) noexcept;
// True when it made a folder; `ec` is set on failure (then false), and is
// clear when `dir` is already a folder.
bool create_folders(const std::filesystem::path& dir, std::error_code& ec);
// Writes all of `data` to `fd`, not flushed: the error, or none.
std::error_code write_fully(int fd, std::string_view data) noexcept;
// Flushes an open file to the disk: the error, or none.
std::error_code flush(int fd) noexcept;
// Writes all of `data` to `fd`; FileError on failure.
void write_all(int fd, std::string_view data);
// Writes all of `data` to `fd` and flushes it to the disk; the error of the
// failed step, or none.
std::error_code write_all_synced(int fd, std::string_view data) noexcept;

// The target's file name, "note.md" when it has none that is UTF-8, cut at a
// character boundary to kSideNameBytes.
std::string side_base_name(const std::filesystem::path& target);
std::filesystem::path side_path(const std::filesystem::path& target);

// One folder entry renamed as ::rename does (the folder is not flushed):
// the error, or none. _no_replace never replaces what lies at `to`
// (EEXIST); _at names the entries relative to open folders.
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
std::error_code rename_entry_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
std::error_code rename_entry_at(int from_dir, const char* from, int to_dir, const char* to) noexcept;
// Puts an entry back where it was after a later step failed: ::rename with
// its error ignored, and no counted fault step (an undo is never the step a
// test fails).
void rename_back(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

void publish_file(const std::filesystem::path& target, std::string_view data, Options options = {});
void publish_file(const std::filesystem::path& target, const Fill& fill, Options options = {});
void copy_file(const std::filesystem::path& source, const std::filesystem::path& target, Options options = {});

enum class ReplaceStep { create_side, write_side, back_up, replace };

class ReplaceError : public FileError {
 public:
  ReplaceError(ReplaceStep step, int err) : FileError(err), step_(step) {}
  ReplaceStep step() const { return step_; }

 private:
  ReplaceStep step_;
};

class Replacement {
 public:
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& side() const { return side_; }
  const std::optional<std::filesystem::path>& backup() const { return backup_; }
  bool committed() const { return committed_; }
  // Keeps the new file: removes the backup. Never fails.
  void commit() noexcept;

 private:
  friend Replacement replace_file(const std::filesystem::path&, std::string_view, mode_t,
                                  const std::function<void()>&);
  Replacement(std::filesystem::path target, std::filesystem::path side, std::optional<std::filesystem::path> backup);
  void undo() noexcept;

  std::filesystem::path target_;
  std::filesystem::path side_;
  std::optional<std::filesystem::path> backup_;
  bool committed_ = false;
  bool active_ = true;
};

Replacement replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode,
                         const std::function<void()>& placed = {});

}  // namespace quillora::platform::durable_file
