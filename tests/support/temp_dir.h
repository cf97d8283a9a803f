// TempDir: a fresh folder under the system temporary directory, removed with
// everything in it when the object goes out of scope, or at exit when the
// process ends without unwinding it (std::exit in a death test's child); by
// the process that made it only: a forked child leaves its parent's alone.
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
