// The single-instance lock file beside the session bus's uniqueness.
//
// The lock lives in $XDG_RUNTIME_DIR when that is an absolute folder of ours
// that nobody else may enter, else in the data folder (created 0700); never
// in a world-writable folder. acquire_instance_lock takes an exclusive
// flock on "com.quillora.desktop.lock" there without waiting: nothing when
// another process holds it. The lock is released when the returned object
// goes away or the process ends.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/fd.h"

namespace quillora::gtk {

inline constexpr const char* kInstanceLockName = "com.quillora.desktop.lock";

struct InstanceLock {
  platform::Fd fd;
};

std::filesystem::path instance_lock_dir(const std::filesystem::path& data_dir);

// Throws Error when the folder or the file cannot be used.
std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& dir);

}  // namespace quillora::gtk
