/*
 * Works out the program's folders from environment variables, with fallbacks under the home
 * folder, and creates private folders. The path functions build on each other: absolute_env
 * filters a variable, xdg adds the fallback, and the public functions append a folder name.
 * Nothing is cached, so each call reads the environment again. xdg asks for the home folder only
 * when its variable gives no path, so a missing home raises no error until then.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"

namespace quillora::platform::dirs {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

fs::path xdg(const char* variable, const char* fallback_under_home) {
  if (auto v = absolute_env(variable)) return *v;
  return home_dir() / fallback_under_home;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." (or an absolute path) from user-dirs.dirs.
std::optional<fs::path> user_dirs_documents() {
  // A missing or unreadable file gives a stream on which getline fails at once, so the result is
  // nullopt.
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    if (unescaped.rfind("$HOME", 0) == 0) {
      const std::string rest = unescaped.substr(5);
      // Rejects a longer variable name: "$HOMEWORK/x" leaves "WORK/x", which does not start with a
      // slash.
      if (!rest.empty() && rest.front() != '/') continue;
      fs::path home = home_dir();
      // The slash is dropped first, because joining an absolute path with / would discard home.
      return rest.empty() ? home : home / rest.substr(1);
    }
    if (!unescaped.empty() && unescaped.front() == '/') return fs::path(unescaped);
  }
  return std::nullopt;
}

}  // namespace

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry; pw_dir points into buffer,
  // so it is copied into a path before the return.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  throw Error("home folder not found");
}

fs::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppFolder; }

fs::path cli_data_dir() {
  const char* value = std::getenv(kDataDirVariable);
  // A relative path is accepted here, unlike in the XDG variables.
  if (value != nullptr && *value != '\0') return fs::path(value);
  return data_dir();
}

fs::path desktop_data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kDesktopFolder; }

fs::path local_data_dir() { return user_local_dir() / kAppFolder; }

fs::path user_local_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

fs::path user_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path documents_dir() {
  if (auto documents = user_dirs_documents()) return *documents;
  return home_dir() / "Documents";
}

fs::path runtime_dir() {
  if (auto v = absolute_env("XDG_RUNTIME_DIR")) return *v;
  return data_dir();
}

void ensure_private_dir(const fs::path& path) {
  // Every folder made here, the parents included, is 0700 whatever the umask;
  // the path is walked as named ("a/b/", "a/./b", "a/../b" alike), folders
  // that exist are left as they are.
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    // For "a/../b" this makes "a", passes over "a/.." and makes "a/../b".
    if (part.empty() || part == "." || part == ".." || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) throw Error(error_text::io_errno(errno));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The error of mkdir is reported, except that a taken name which is no folder becomes ENOTDIR.
    throw Error(error_text::io_errno(err == EEXIST ? ENOTDIR : err));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) throw Error(error_text::io_errno(ENOTDIR));
  if (st.st_uid != ::geteuid()) throw Error("folder belongs to another user: " + path.string());
}

}  // namespace quillora::platform::dirs
