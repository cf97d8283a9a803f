/*
 * Brings downloaded bytes into the notes folder through a temporary file, and copies a file into
 * the backups before it is replaced or removed. Staging validates the path, walks to the
 * destination's folder and keeps that folder's descriptor in Parts; the later steps work through
 * the descriptor and a bare file name, so they stay in the folder that was checked. Preparing
 * flushes the temporary file and makes the backup, putting in place renames and verifies, and
 * flushing the folder comes last. An empty temp name in Parts means there is no temporary file
 * left to remove.
 */
#include "sync/engine/download_commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/file_read.h"
#include "sync/engine/sync_paths.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;

namespace {

using platform::Fd;
namespace durable_file = platform::durable_file;

// Callers pass errno as an argument, so it is read before the string work here can change it.
[[noreturn]] void fail(std::string_view prefix, int err) {
  throw Error(std::string(prefix) + error_text::io_errno(err));
}

[[noreturn]] void refuse(std::string_view rel_path) {
  throw Error(std::string(kOutsideLibraryPrefix) + text::lossy_utf8(rel_path));
}

// The components of a plain sync path, or a refusal.
std::vector<std::string> plain_components(std::string_view rel_path) {
  // These are refused on the whole path before it is split; a NUL would cut the name short in the
  // C calls that receive it later.
  if (rel_path.empty() || rel_path.find('\0') != std::string_view::npos ||
      rel_path.find('\\') != std::string_view::npos || is_internal_sync_path(rel_path))
    refuse(rel_path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The "<=" lets a trailing slash yield one more, empty part. For "a/" the second turn starts at
  // 2, equal to the size, finds "" and refuses; for "a/b" start becomes 4 after "b" and the loop
  // ends.
  while (start <= rel_path.size()) {
    const auto end = std::min(rel_path.find('/', start), rel_path.size());
    const std::string part(rel_path.substr(start, end - start));
    if (part.empty() || part == "." || part == "..") refuse(rel_path);
    parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The notes root: dest without the sync path's components at its end.
fs::path root_of(const fs::path& dest, const std::vector<std::string>& parts, std::string_view rel_path) {
  if (dest.native().find('\0') != std::string::npos) refuse(rel_path);
  std::vector<std::string> names;
  for (const auto& c : dest) names.push_back(c.native());
  // At least one component must be left over for the root, so a dest made up only of the sync path
  // is refused.
  if (names.size() <= parts.size()) refuse(rel_path);
  fs::path root;
  // For dest "/lib/a/n.md" and parts "a", "n.md", the names are "/", "lib", "a", "n.md". keep is 4
  // - 2 = 2, which gives the root "/lib", and the last two names must equal the parts.
  const std::size_t keep = names.size() - parts.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i < keep) {
      root /= names[i];
    } else if (names[i] != parts[i - keep]) {
      refuse(rel_path);
    }
  }
  return root;
}

// A name that is missing or cannot be examined gives false, so a destination that does not exist
// yet passes.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating when missing) each folder of the path below the root.
Fd open_parent(const fs::path& root, const std::vector<std::string>& parts, std::string_view rel_path) {
  Fd dir = platform::open_folder(root);
  if (!dir.ok()) fail(kCreateFolderFailed, errno);
  // Stops before the last component, which is the file name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    Fd child = platform::open_folder_at(dir.get(), name, O_NOFOLLOW);
    if (!child.ok() && errno == ENOENT) {
      // EEXIST is accepted because the folder may have appeared since the failed open. The second
      // open, again without following links, decides whether it is usable.
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) fail(kCreateFolderFailed, errno);
      child = platform::open_folder_at(dir.get(), name, O_NOFOLLOW);
    }
    if (!child.ok()) {
      // Saved first, because the fstatat inside is_link_at can overwrite errno.
      const int err = errno;
      // Opening a link as a folder without following it may report ENOTDIR instead of ELOOP,
      // depending on the platform, so the entry itself is examined too.
      if (err == ELOOP || is_link_at(dir.get(), parts[i])) refuse(rel_path);
      fail(kCreateFolderFailed, err);
    }
    dir = std::move(child);
  }
  return dir;
}

// 0 or the error number.
int write_all(int fd, std::string_view data) { return durable_file::write_fully(fd, data).value(); }

std::string write_error_text(int err) { return error_text::io_errno(err); }

std::string backup_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  // The remainder lies within 0 to 999, so 45 ms gives "-.045": five characters and the
  // terminator, which fit the eight bytes.
  std::snprintf(fraction, sizeof fraction, "-.%03d", static_cast<int>(ms));
  return std::string(text) + fraction;
}

// Copies the open file into the sync backups at rel_path.
fs::path copy_into_backups(int source, const std::vector<std::string>& parts) {
  fs::path base;
  try {
    base = platform::dirs::desktop_data_dir() / kBackupFolder;
  } catch (const std::exception& e) {
    throw Error(std::string(kBackupDirUnavailable) + e.what());
  }
  try {
    platform::dirs::ensure_private_dir(base);
  } catch (const std::exception& e) {
    throw Error(std::string(kBackupDirFailed) + e.what());
  }
  fs::path folder = base / backup_stamp();
  // Files backed up within the same millisecond share this stamped folder, so one that already
  // exists is fine.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(kBackupDirFailed, errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder /= parts[i];
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(kBackupDirFailed, errno);
  }
  const fs::path backup = folder / parts.back();
  // The source is read in full before the backup file is created, so a read error leaves no empty
  // or partial copy.
  const auto bytes = platform::read_to_end(source);
  if (!bytes) fail(kBackupCopyFailed, bytes.error());
  Fd out = platform::open_path(backup, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out.ok()) fail(kBackupCopyFailed, errno);
  if (const int err = write_all(out.get(), *bytes)) throw Error(std::string(kBackupCopyFailed) + write_error_text(err));
  // Flushed before the path is returned, because callers go on to replace or delete the original.
  if (const auto err = durable_file::flush(out.get())) fail(kBackupCopyFailed, err.value());
  return backup;
}

// The backup of name in dir, or nullopt when nothing is there.
std::optional<fs::path> backup_at(int dir, const std::string& name, const std::vector<std::string>& parts,
                                  std::string_view rel_path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) refuse(rel_path);
  // O_NOFOLLOW also covers a link put at this name after the check above. The copy is read from
  // this descriptor, not from the path again.
  Fd source = platform::open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!source.ok()) fail(kBackupCopyFailed, errno);
  return copy_into_backups(source.get(), parts);
}

std::string temp_name() {
  std::string id = uuid::new_v4();
  // A UUID has 36 characters; without its four hyphens 32 remain.
  std::erase(id, '-');
  return ".download." + id + std::string(".quillora-download");
}

// Creates a fresh temporary file in dir and writes bytes to it, under an
// exclusive lock that lasts while the returned descriptor is open: a file
// whose lock is free was left by a writer that died, and the next round
// removes it. Not flushed. Sets name.
Fd create_temp(int dir, std::string_view data, std::string& name, std::string_view create_prefix,
               std::string_view write_prefix) {
  name = temp_name();
  // O_EXCL makes the open fail if the name is already taken, so no existing file is written over.
  Fd file = platform::open_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file.ok()) fail(create_prefix, errno);
  ::flock(file.get(), LOCK_EX);
  if (const int err = write_all(file.get(), data)) {
    // The partial file is removed here, because a caller that gets an exception has no descriptor
    // and no object to clean up with.
    file.reset();
    ::unlinkat(dir, name.c_str(), 0);
    throw Error(std::string(write_prefix) + write_error_text(err));
  }
  return file;
}

// Writes bytes to a fresh temporary file in dir and flushes it; its name.
std::string write_temp(int dir, std::string_view data, std::string_view create_prefix, std::string_view write_prefix) {
  std::string name;
  Fd file = create_temp(dir, data, name, create_prefix, write_prefix);
  int err = durable_file::flush(file.get()).value();
  // A close error counts like a flush error, since some file systems report a failed write only
  // then. Closing also gives up the lock, so the file is unlocked before its name is returned.
  if (err == 0) err = file.close().value();
  if (err != 0) {
    file.reset();
    ::unlinkat(dir, name.c_str(), 0);
    throw Error(std::string(write_prefix) + write_error_text(err));
  }
  return name;
}

// Puts the backup's bytes back over name, through a temporary file; best effort.
void restore_from(int dir, const std::string& name, const fs::path& backup) noexcept {
  // Nothing may escape: put_in_place is about to throw the hash mismatch, and that error must
  // reach the caller. The prefixes given to write_temp are empty because its text is dropped here.
  try {
    Fd source = platform::open_path(backup, O_RDONLY | O_NOFOLLOW);
    if (!source.ok()) return;
    const auto bytes = platform::read_to_end(source.get());
    if (!bytes) return;
    const std::string temp = write_temp(dir, *bytes, "", "");
    // A failed rename leaves the temporary file under its own name, so it is removed.
    if (durable_file::rename_entry_at(dir, temp.c_str(), dir, name.c_str())) ::unlinkat(dir, temp.c_str(), 0);
    durable_file::sync_folder(dir);
  } catch (...) {
  }
}

}  // namespace

std::optional<fs::path> backup_before_overwrite(const fs::path& dest, std::string_view rel_path) {
  // Runs before dest is looked at, so a bad sync path is refused even when there is nothing to
  // back up.
  const auto parts = plain_components(rel_path);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) refuse(rel_path);
  Fd source = platform::open_path(dest, O_RDONLY | O_NOFOLLOW);
  if (!source.ok()) fail(kBackupCopyFailed, errno);
  return copy_into_backups(source.get(), parts);
}

// What a staged download owns between its steps. It has no cleanup of its own for the temporary
// file; StagedDownload::discard does that.
struct StagedDownload::Parts {
  std::vector<std::string> components;
  fs::path dest;
  std::string rel_path;
  // The destination's folder, kept open because the temporary file is created, renamed and
  // unlinked relative to it.
  Fd dir;
  // Holds the flock on the temporary file, so it stays open until the rename is done.
  Fd file;
  // Cleared as soon as the file is renamed or unlinked, so that discard does not unlink the name
  // again.
  std::string temp;
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  bool prepared = false;
  // Set by prepare; it stays empty when the destination did not exist.
  std::optional<fs::path> backup;
};

StagedDownload::StagedDownload(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moved-from object is left with null parts_, which discard accepts; its other methods must
// not be called any more.
StagedDownload::StagedDownload(StagedDownload&&) noexcept = default;
StagedDownload& StagedDownload::operator=(StagedDownload&& other) noexcept {
  // Removes this object's own temporary file first; simply overwriting parts_ would leave that
  // file in the folder.
  discard();
  parts_ = std::move(other.parts_);
  return *this;
}
StagedDownload::~StagedDownload() { discard(); }

void StagedDownload::discard() noexcept {
  if (!parts_) return;
  // Must come before the reset, which closes the folder descriptor that the unlink needs.
  if (!parts_->temp.empty()) ::unlinkat(parts_->dir.get(), parts_->temp.c_str(), 0);
  parts_.reset();
}

// Both numbers are 0 when the folder could not be examined during staging.
std::pair<std::uint64_t, std::uint64_t> StagedDownload::folder_id() const {
  return {static_cast<std::uint64_t>(parts_->dir_dev), static_cast<std::uint64_t>(parts_->dir_ino)};
}

void StagedDownload::prepare() {
  Parts& p = *parts_;
  // Lets put_in_place call this in every case without a second flush or backup.
  if (p.prepared) return;
  // The bytes are flushed before the rename can happen, so that after a crash the destination's
  // name does not point to unwritten content.
  const int err = durable_file::flush(p.file.get()).value();
  if (err != 0) {
    p.file.reset();
    ::unlinkat(p.dir.get(), p.temp.c_str(), 0);
    p.temp.clear();
    throw Error(std::string(kWriteTempFailed) + write_error_text(err));
  }
  const std::string& name = p.components.back();
  // A refusal here leaves temp set, and the destructor removes the file.
  if (is_link_at(p.dir.get(), name)) refuse(p.rel_path);
  try {
    p.backup = backup_at(p.dir.get(), name, p.components, p.rel_path);
  } catch (...) {
    ::unlinkat(p.dir.get(), p.temp.c_str(), 0);
    // After a throw the staged file is gone and prepared is still false, so the object is only fit
    // to be dropped.
    p.temp.clear();
    throw;
  }
  p.prepared = true;
}

void StagedDownload::put_in_place(std::string_view expected_hash) {
  Parts& p = *parts_;
  prepare();
  const int dir = p.dir.get();
  const std::string& name = p.components.back();
  // Checked again because a caller that handles many downloads together may let time pass between
  // prepare and this call.
  if (is_link_at(dir, name)) refuse(p.rel_path);
  // One rename over the old file: dest is the old file or the new one, never missing.
  if (const int err = durable_file::rename_entry_at(dir, p.temp.c_str(), dir, name.c_str()).value()) {
    ::unlinkat(dir, p.temp.c_str(), 0);
    p.temp.clear();
    fail(kCommitRenameFailed, err);
  }
  p.temp.clear();
  p.file.reset();  // the lock goes with the temporary name

  std::string digest;
  {
    // Opened anew by name, so the hash covers what the destination now holds and not just what the
    // old descriptor wrote.
    Fd written = platform::open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
    int err = written.ok() ? 0 : errno;
    if (err == 0) {
      const auto bytes = platform::read_to_end(written.get());
      if (bytes)
        digest = hash::sha256_hex(*bytes);
      else
        err = bytes.error();
    }
    if (err != 0)
      throw Error("读取 " + text::lossy_utf8(p.dest.native()) + " 失败: " + error_text::io_errno(err));
  }
  if (digest != expected_hash) {
    // There is a backup only if a file was replaced. The throw below follows whether or not the
    // restore worked.
    if (p.backup) restore_from(dir, name, *p.backup);
    throw Error(std::string(kCommitHashMismatch));
  }
}

// The rename is an entry in the folder, so flushing the file alone does not make it durable.
void StagedDownload::flush_folder() const { durable_file::sync_folder(parts_->dir.get()); }

StagedDownload stage_downloaded_file(std::string_view rel_path, const fs::path& dest, std::string_view data) {
  auto p = std::make_unique<StagedDownload::Parts>();
  p->components = plain_components(rel_path);
  p->rel_path = std::string(rel_path);
  p->dest = dest;
  // Every check on the text of the path is done by this point, before open_parent may create
  // folders.
  const fs::path root = root_of(dest, p->components, rel_path);
  p->dir = open_parent(root, p->components, rel_path);
  if (is_link_at(p->dir.get(), p->components.back())) refuse(rel_path);
  struct stat st {};
  // A failure here is tolerated: the ids stay 0 and the download goes on.
  if (::fstat(p->dir.get(), &st) == 0) {
    p->dir_dev = st.st_dev;
    p->dir_ino = st.st_ino;
  }
  p->file = create_temp(p->dir.get(), data, p->temp, kCreateTempFailed, kWriteTempFailed);
  // From here the destructor removes the temporary file if the caller drops the object before the
  // rename.
  return StagedDownload(std::move(p));
}

void commit_downloaded_file(std::string_view rel_path, const fs::path& dest, std::string_view data,
                            std::string_view expected_hash) {
  StagedDownload staged = stage_downloaded_file(rel_path, dest, data);
  // If this throws, the folder flush is skipped and the destructor of staged removes any temporary
  // file still there.
  staged.put_in_place(expected_hash);
  staged.flush_folder();
}

}  // namespace quillora::sync::engine
