// Free space of the file system that holds a path, via statvfs.
//
// available_bytes counts the blocks an unprivileged process may still use
// (f_bavail). Throws quillora::Error with the system's text when the path
// cannot be examined.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quillora::platform::disk_space {

std::uint64_t available_bytes(const std::filesystem::path& path);

}  // namespace quillora::platform::disk_space
