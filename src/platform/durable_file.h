// Files that survive a crash: new files written and flushed before they are
// published, and folder entries flushed after a rename or link.
//
// write_new_file creates the file (never replacing one; mode 0600, no
// symlink followed), writes all of `data`, flushes it to the disk and closes
// it. On failure it throws FileError with the system's text and errno; a
// partial file stays for the caller to remove. sync_folder ignores errors.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quillora::platform::durable_file {

class FileError : public Error {
 public:
  explicit FileError(int err);
  int code() const { return code_; }

 private:
  int code_;
};

void write_new_file(const std::filesystem::path& path, std::string_view data);
void sync_folder(const std::filesystem::path& dir);

}  // namespace quillora::platform::durable_file
