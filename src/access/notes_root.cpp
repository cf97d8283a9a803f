/*
 * Loads, switches and rolls back the trusted notes root, keeping notes-root.txt and the copy in
 * PathPolicy in step. A switch resolves the folder, lists it and writes a probe file, and then,
 * under the switch mutex, saves the name to disk before it changes the roots in memory. A rollback
 * takes the same mutex and also saves before it sets the root. Loading only reads the file and
 * treats whatever it cannot use as no root at all.
 */
#include "access/notes_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"

namespace quillora::path_policy {
namespace {

namespace df = platform::durable_file;

// A new file of ours alone; the error text when it cannot be made.
std::string create_exclusive(const fs::path& path, platform::Fd& fd) {
  // O_EXCL makes the open fail when the name is already there, so an existing file is never opened
  // or truncated.
  fd = platform::open_path(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  return fd ? std::string() : error_text::io_errno(errno);
}

// Writes all of `bytes` and flushes them to the disk; the error text of the
// failed step, or empty on success.
std::string write_all_and_sync(const platform::Fd& fd, std::string_view bytes) {
  const auto ec = df::write_all_synced(fd.get(), bytes);
  return ec ? error_text::io(ec) : std::string();
}

// Runs the whole cycle of create, write, flush, close and delete, because a folder's permission
// bits alone do not show that a write will succeed (a full disk or a read-only mount, for
// example).
void probe_write(const fs::path& folder) {
  const fs::path probe = folder / (std::string(kProbePrefix) + random_v4_hex() + ".tmp");
  platform::Fd fd;
  std::string failure = create_exclusive(probe, fd);
  if (failure.empty()) {
    failure = write_all_and_sync(fd, kProbeContent);
    // Closing can report an error of its own. It counts only when no earlier step failed, so the
    // message names the first cause.
    if (const auto ec = fd.close(); ec && failure.empty()) failure = error_text::io(ec);
    if (failure.empty() && ::unlink(probe.c_str()) != 0) failure = error_text::io_errno(errno);
  }
  if (!failure.empty()) {
    ::unlink(probe.c_str());
    throw Error("所选目录不可安全写入，未切换笔记库: " + failure);
  }
}

}  // namespace

void reload_trusted_root(PathPolicy& policy) {
  std::optional<fs::path> root;
  std::ifstream in(policy.data_dir() / kNotesRootFile, std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && text::is_valid_utf8(bytes)) {
      fs::path named(text::trim_white_space(bytes));
      std::error_code ec;
      if (!named.empty() && fs::is_directory(named, ec)) {
        // Stored in canonical form because same_path and is_inside compare roots as plain text and
        // names.
        fs::path canonical = fs::canonical(named, ec);
        if (!ec) root = std::move(canonical);
      }
    }
  }
  // Reached whatever happened above: a root still empty here clears the one in memory.
  policy.set_trusted_root(std::move(root));
}

fs::path ensure_default_notes_root(PathPolicy& policy, const fs::path& default_folder) {
  if (auto root = policy.trusted_root()) return *root;
  std::error_code ec;
  fs::create_directories(default_folder, ec);
  if (ec) throw Error("无法创建默认笔记目录: " + error_text::io(ec));
  // Going through the switch gives the default folder the same checks as a chosen one and writes
  // it to notes-root.txt.
  return switch_notes_root(policy, default_folder);
}

fs::path switch_notes_root(PathPolicy& policy, const fs::path& chosen) {
  fs::path folder = ensure_selected_directory(chosen);
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) throw Error("无法读取所选笔记目录: " + error_text::io_errno(errno));
  ::closedir(listing);
  // The checks touch only the candidate folder, so they run before the mutex is taken and a slow
  // disk does not hold up another switch.
  probe_write(folder);

  std::lock_guard serial(policy.switch_mutex());
  std::optional<fs::path> current = policy.trusted_root();
  if (current && same_path(*current, folder)) return folder;
  // Saving comes first because it can throw: the current and previous roots in memory are then
  // both unchanged.
  save_notes_root(policy, folder);
  policy.set_previous_root(std::move(current));
  policy.set_trusted_root(folder);
  return folder;
}

void save_notes_root(const PathPolicy& policy, const fs::path& root) {
  const fs::path& dir = policy.data_dir();
  platform::dirs::ensure_private_dir(dir);
  std::error_code ec;

  const fs::path target = dir / kNotesRootFile;
  const fs::path backup = dir / kNotesRootBackup;
  // The temporary file sits beside its target because a rename cannot cross file systems.
  const fs::path temp = dir / ("." + std::string(kNotesRootFile) + "." + random_v4_hex() + ".tmp");

  platform::Fd fd;
  if (auto failure = create_exclusive(temp, fd); !failure.empty())
    throw Error("无法创建目录配置临时文件: " + failure);
  if (auto failure = write_all_and_sync(fd, path_text::path_to_text(root)); !failure.empty()) {
    ::unlink(temp.c_str());
    throw Error("无法安全保存笔记目录: " + failure);
  }
  fd.reset();

  // A first save has no target and skips the copy. If the copy fails, the save stops before the
  // rename, with the target as it was.
  if (fs::exists(target, ec)) {
    fs::remove(backup, ec);
    fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(temp.c_str());
      throw Error("无法备份原目录配置: " + error_text::io(ec));
    }
  }
  // A failed rename leaves the target untouched, so the backup need not be copied back.
  if (const auto rerr = df::rename_entry(temp, target)) {
    ::unlink(temp.c_str());
    throw Error("无法提交笔记目录配置，已恢复原配置: " + error_text::io(rerr));
  }
  // The rename changes the folder, not the file, so the earlier flush of the file's bytes did not
  // cover it.
  df::sync_folder(dir);
  fs::remove(backup, ec);
}

fs::path restore_previous_root(PathPolicy& policy) {
  std::lock_guard serial(policy.switch_mutex());
  // Taking empties the slot, so a second rollback in a row throws until a switch stores a previous
  // root again.
  std::optional<fs::path> previous = policy.take_previous_root();
  if (!previous) throw Error(std::string(kNothingToRollBack));
  save_notes_root(policy, *previous);
  policy.set_trusted_root(*previous);
  return *previous;
}

}  // namespace quillora::path_policy
