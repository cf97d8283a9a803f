/*
 * Picks the data folder from the environment, falling back to the platform's, and starts the
 * desktop program by locating it relative to the running executable's real path.
 */
#include "handover/app_data.h"

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "platform/dirs.h"

extern char** environ;

namespace quillora::handover {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  // Blankness is tested on a trimmed copy; a value of spaces alone counts as unset, so
  // app_data_dir falls back.
  if (!text::is_valid_utf8(value) || text::trim_white_space(value).empty()) return std::nullopt;
  return value;
}

fs::path app_data_dir() {
  if (auto value = env_value(std::string(kDataDirEnv).c_str())) return fs::path(*value);
  try {
    return platform::dirs::data_dir();
  } catch (const std::exception&) {
    throw Error(std::string(kDataDirError));
  }
}

std::optional<fs::path> desktop_program_path() {
  std::error_code ec;
  // The link names the executable itself, whatever symlink or PATH entry started it.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  fs::path folder = self.parent_path();
  // For /opt/q/bin/tool this tries /opt/q/bin/Quillora, then /opt/q/bin/../Quillora.
  for (const fs::path& candidate : {folder / kDesktopProgram, folder / ".." / kDesktopProgram}) {
    if (!fs::exists(candidate, ec)) continue;
    // Compares file identity, not spelling, so a link back to the running program is skipped too.
    if (fs::equivalent(candidate, self, ec)) continue;
    if (fs::is_directory(candidate, ec)) continue;
    return candidate;
  }
  return std::nullopt;
}

void launch_desktop() {
  auto program = desktop_program_path();
  if (!program) return;
  std::string path = program->string();
  // argv needs mutable char pointers, hence the local string, which must outlive the spawn call.
  char* argv[] = {path.data(), nullptr};
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  // Its own session, so the desktop program outlives the terminal that ran us.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
}

}  // namespace quillora::handover
