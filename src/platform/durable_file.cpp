/*
 * Writes and flushes new content under a temporary name before it takes the place of a file. Bytes
 * go through write_side into a freshly named file in the target's folder, are flushed and closed
 * there, and only then get the target's name by a rename; the folder is flushed last, because a
 * rename alone may not survive a crash. Replacement holds what is needed to reverse such a rename
 * until commit. The low-level steps return error codes, while the functions built on them throw
 * FileError or ReplaceError.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/fault_points.h"
#include "platform/fd.h"

namespace quillora::platform::durable_file {

namespace fs = std::filesystem;

FileError::FileError(int err) : Error(error_text::io_errno(err)), code_(err) {}

std::error_code write_fully(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // One write may take only part of the data: after 4096 of 10000 bytes the loop goes on with
    // the remaining 5904.
    const ssize_t n = fault_points::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    // A zero return sets no errno and makes no progress, so without this the loop could spin
    // forever.
    if (n == 0) return {EIO, std::generic_category()};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code flush(int fd) noexcept { return fault_points::fsync(fd) == 0 ? std::error_code{} : last_errno(); }

void write_all(int fd, std::string_view data) {
  if (const auto ec = write_fully(fd, data)) throw FileError(ec.value());
}

std::error_code write_all_synced(int fd, std::string_view data) noexcept {
  if (const auto ec = write_fully(fd, data)) return ec;
  return flush(fd);
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) noexcept {
  return fault_points::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code rename_entry_no_replace(const fs::path& from, const fs::path& to) noexcept {
  return fault_points::rename_no_replace(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code rename_entry_at(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return fault_points::rename_at(from_dir, from, to_dir, to) == 0 ? std::error_code{} : last_errno();
}

void rename_back(const fs::path& from, const fs::path& to) noexcept { (void)::rename(from.c_str(), to.c_str()); }

namespace {

struct SideFailure {
  ReplaceStep step;
  int err;
};

// Creates the file (never replacing one), lets `fill` write it, flushes and
// closes it; removes it on failure, a throw from `fill` included.
std::optional<SideFailure> write_side(const fs::path& path, const Fill& fill, mode_t mode) {
  // A failed open returns before any unlink in this function, since with EEXIST the file at that
  // name was not made here.
  Fd fd = open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return SideFailure{ReplaceStep::create_side, errno};
  std::error_code ec;
  try {
    fill(fd.get());
    ec = flush(fd.get());
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
  // close can report a late write error, so its result counts too; after a failed flush the flush
  // error is kept and reset closes the descriptor.
  if (!ec) ec = fd.close();
  if (ec) {
    fd.reset();
    ::unlink(path.c_str());
    return SideFailure{ReplaceStep::write_side, ec.value()};
  }
  return std::nullopt;
}

// "." + side base name + "." + a fresh uuid: the side and backup names of
// one write share it.
std::string side_stem(const fs::path& target) { return "." + side_base_name(target) + "." + uuid::new_v4(); }

}  // namespace

void write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  // A failed write throws FileError straight through write_side; the returned failure covers
  // creating, flushing and closing.
  if (const auto failed = write_side(path, [data](int fd) { write_all(fd, data); }, mode)) throw FileError(failed->err);
}

// Calls ::fsync itself, so folder flushes are not counted as fault steps. An empty dir, the parent
// of a bare file name, opens the current folder.
std::error_code flush_folder(const fs::path& dir) noexcept {
  Fd fd = open_folder(dir);
  if (!fd) return last_errno();
  if (::fsync(fd.get()) != 0) return last_errno();
  return fd.close();
}

void sync_folder(const fs::path& dir) { (void)flush_folder(dir); }

void sync_folder(int dir) noexcept { (void)::fsync(dir); }

std::error_code flush_file_system(const fs::path& dir) noexcept {
  const Fd fd = open_folder(dir);
  if (!fd) return last_errno();
  return fault_points::syncfs(fd.get()) == 0 ? std::error_code{} : last_errno();
}

bool create_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // The missing folders, innermost first.
  std::vector<fs::path> missing;
  // Climbs until something exists. With only "a" present, "a/b/c" collects "a/b/c" and "a/b". A
  // relative path ends at the empty parent, the root at itself.
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec.assign(ENOTDIR, std::generic_category());
        return false;
      }
      break;
    }
    if (errno != ENOENT) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  bool made = false;
  // Parents come first. Folders made before a failure stay, although the result is then false.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      // Made by someone else meanwhile: fine when it is a folder.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      ec.assign(err, std::generic_category());
      return false;
    }
    made = true;
    sync_folder(it->parent_path());
  }
  return made;
}

std::string side_base_name(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) name = "note.md";
  // The limit is 199 bytes, so with two dots, a 36-byte uuid and the 13-byte side suffix the name
  // is at most 250.
  return std::string(text::truncate_bytes(name, kSideNameBytes));
}

fs::path side_path(const fs::path& target) {
  // A new uuid is drawn on each call, so a caller must keep the result to find the file again.
  return target.parent_path() / (side_stem(target) + std::string(kSideSuffix));
}

void publish_file(const fs::path& target, const Fill& fill, Options options) {
  const fs::path side = side_path(target);
  try {
    if (const auto failed = write_side(side, fill, options.mode)) throw FileError(failed->err);
    if (options.publish == Publish::replace) {
      if (const auto err = rename_entry(side, target)) throw FileError(err.value());
    } else if (const auto err = rename_entry_no_replace(side, target)) {
      // File systems without the flag: link(2) never replaces either.
      if (err.value() != EINVAL && err.value() != ENOSYS) throw FileError(err.value());
      // Afterwards the file has both names, so the side name is removed; a taken target gives
      // EEXIST here as the rename would.
      if (::link(side.c_str(), target.c_str()) != 0) throw FileError(errno);
      ::unlink(side.c_str());
    }
  } catch (...) {
    ::unlink(side.c_str());
    throw;
  }
  // The file is already published here, so a failed folder flush does not turn into an error.
  sync_folder(target.parent_path());
}

void publish_file(const fs::path& target, std::string_view data, Options options) {
  publish_file(target, [data](int fd) { write_all(fd, data); }, options);
}

Replacement::Replacement(fs::path target, fs::path side, std::optional<fs::path> backup)
    : target_(std::move(target)), side_(std::move(side)), backup_(std::move(backup)) {}

Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)),
      side_(std::move(o.side_)),
      backup_(std::move(o.backup_)),
      committed_(o.committed_),
      active_(o.active_) {
  // Leaves one owner of the undo: without this the moved-from object's destructor would reverse
  // the replacement too.
  o.active_ = false;
}

Replacement& Replacement::operator=(Replacement&& o) noexcept {
  if (this != &o) {
    if (active_ && !committed_) undo();
    target_ = std::move(o.target_);
    side_ = std::move(o.side_);
    backup_ = std::move(o.backup_);
    committed_ = o.committed_;
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

Replacement::~Replacement() {
  if (active_ && !committed_) undo();
}

void Replacement::commit() noexcept {
  if (!active_) return;
  // Set before the backup is removed: if the removal fails, the new file still stands and the
  // backup is left behind.
  committed_ = true;
  std::error_code ec;
  if (backup_) fs::remove(*backup_, ec);
}

void Replacement::undo() noexcept {
  std::error_code ec;
  // The old file replaces the new one in one step; a new file is removed.
  if (!backup_ || ::rename(backup_->c_str(), target_.c_str()) != 0) fs::remove(target_, ec);
  // A backup that still exists means the first rename failed; with the target removed, it gets a
  // second try.
  if (backup_ && fs::exists(*backup_, ec)) rename_back(*backup_, target_);
  sync_folder(target_.parent_path());
  active_ = false;
}

Replacement replace_file(const fs::path& target, std::string_view data, mode_t mode,
                         const std::function<void()>& placed) {
  const fs::path parent = target.parent_path();
  const std::string stem = side_stem(target);
  const fs::path side = parent / (stem + std::string(kSideSuffix));
  const fs::path backup = parent / (stem + std::string(kBackupSuffix));
  std::error_code ec;
  // A missing target does not throw: the status is not_found and no backup is made.
  const auto status = fs::status(target, ec);
  // A folder would be renamed away whole and never come back.
  if (fs::is_directory(status)) throw ReplaceError(ReplaceStep::back_up, EISDIR);
  const bool make_backup = fs::exists(status);
  const auto fill = [data](int fd) {
    // Throws ReplaceError itself, because write_side passes exceptions through without adding the
    // step.
    if (const auto err = write_fully(fd, data)) throw ReplaceError(ReplaceStep::write_side, err.value());
  };
  if (const auto failed = write_side(side, fill, mode)) throw ReplaceError(failed->step, failed->err);
  // Where the folder cannot hold a second name, the old file is renamed to
  // the backup.
  const bool linked = make_backup && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) == 0;
  // A link leaves the target in place, so this rename runs only when linking failed; the target's
  // name is then free until the side file takes it.
  if (const auto err = make_backup && !linked ? rename_entry(target, backup) : std::error_code{}) {
    ::unlink(side.c_str());
    throw ReplaceError(ReplaceStep::back_up, err.value());
  }
  if (const auto err = rename_entry(side, target)) {
    // A second name of the target: renaming it onto the target would do
    // nothing (one file), so it is removed.
    if (linked) ::unlink(backup.c_str());
    else if (make_backup) rename_back(backup, target);
    ::unlink(side.c_str());
    throw ReplaceError(ReplaceStep::replace, err.value());
  }
  // From here the destructor does the cleanup: if placed throws, unwinding undoes the replacement.
  Replacement written(target, side, make_backup ? std::optional<fs::path>(backup) : std::nullopt);
  if (placed) placed();
  sync_folder(parent);
  return written;
}

void copy_file(const fs::path& source, const fs::path& target, Options options) {
  // Opened first, so an unreadable source fails before a side file exists.
  const Fd file = open_path(source, O_RDONLY);
  if (!file) throw FileError(errno);
  const int in = file.get();
  publish_file(
      target,
      [in](int out) {
        std::array<char, 64 * 1024> block;
        for (;;) {
          const ssize_t n = ::read(in, block.data(), block.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno);
          }
          if (n == 0) return;
          write_all(out, std::string_view(block.data(), static_cast<std::size_t>(n)));
        }
      },
      options);
}

}  // namespace quillora::platform::durable_file
