#include "support/temp_dir.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace quillora::testing {

namespace {

void remove_made(const std::filesystem::path& path, pid_t owner) {
  if (::getpid() != owner) return;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

// The folders still held. std::exit runs static destructors but not those of
// the caller's locals, which is how a death test's child ends: what is left
// here then goes with the process.
struct Held {
  std::mutex mutex;
  std::map<const TempDir*, std::pair<std::filesystem::path, pid_t>> dirs;
  ~Held() {
    for (const auto& [dir, made] : dirs) remove_made(made.first, made.second);
  }
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

TempDir::TempDir() : owner_(::getpid()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  Held& h = held();
  const std::lock_guard lock(h.mutex);
  h.dirs.emplace(this, std::pair{path_, owner_});
}

TempDir::~TempDir() {
  {
    Held& h = held();
    const std::lock_guard lock(h.mutex);
    h.dirs.erase(this);
  }
  remove_made(path_, owner_);
}

}  // namespace quillora::testing
