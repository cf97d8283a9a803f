/*
 * Turns one statvfs call into a byte count or an Error.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "core/error.h"
#include "core/error_text.h"

namespace quillora::platform::disk_space {

std::uint64_t available_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  // Blocks are counted in f_frsize units, not f_bsize: 1000 of 4096 give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace quillora::platform::disk_space
