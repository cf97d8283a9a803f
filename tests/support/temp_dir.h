// TempDir: a fresh folder under the system temporary directory, removed with
// everything in it when the object goes out of scope, by the process that made
// it only: a forked child that exits normally (a death test) leaves it alone.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace quillora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

}  // namespace quillora::testing
