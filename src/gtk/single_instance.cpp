/*
 * Takes a per-user file lock that shows whether another instance is running. instance_lock_dir
 * picks the folder and acquire_instance_lock checks it again before it opens the file. A null
 * result means the lock is held elsewhere; other failures throw.
 */
#include "gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "platform/dirs.h"

namespace quillora::gtk {
namespace {

bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a good folder is refused. The mode must
  // have no group or other bits: 0700 passes, 0750 does not.
  return dir.is_absolute() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

std::filesystem::path instance_lock_dir(const std::filesystem::path& data_dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && private_folder(runtime)) {
    return runtime;
  }
  return data_dir;
}

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& dir) {
  try {
    platform::dirs::ensure_private_dir(dir);
  } catch (const Error& e) {
    throw Error("cannot create " + dir.string() + ": " + e.what());
  }
  if (!private_folder(dir)) throw Error("folder is open to other users: " + dir.string());
  auto lock = std::make_unique<InstanceLock>();
  auto file = dir / kInstanceLockName;
  lock->fd = platform::open_path(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock->fd) throw Error("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(lock->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // This errno alone means that the lock is taken; the caller must keep it apart from the errors
    // thrown below.
    if (errno == EWOULDBLOCK) return nullptr;
    throw Error("cannot lock " + file.string() + ": " + std::strerror(errno));
  }
  return lock;
}

}  // namespace quillora::gtk
