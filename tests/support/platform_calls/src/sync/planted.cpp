// Planted for the platform_calls check: each call below is a violation.
#include <fcntl.h>
#include <unistd.h>

void planted(int fd) {
  ::fsync(fd);
  int other = ::open("x", O_RDONLY);
  ::close(other);
  ::renameat2(AT_FDCWD, "a", AT_FDCWD, "b", 0);
}

#include <filesystem>

void planted_move(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  fs::rename(a, b);
}
