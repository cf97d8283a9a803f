// Planted for the platform_calls check: none of these is a system call.
namespace db { int open(const char*); }
int fine() {
  // ::fsync(fd) in a comment is no call
  return db::open("x");
}

namespace sync { int rename(const char*); }
int also_fine() { return sync::rename("x"); }
