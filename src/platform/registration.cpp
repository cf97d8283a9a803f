/*
 * Makes the program the desktop's handler for its link scheme and puts its command-line program
 * within reach through a link in ~/.local/bin. register_desktop runs both jobs for the running
 * executable and logs a failure of one without skipping the other. The scheme job first looks for
 * an entry that already starts this program, writes one of its own only if there is none, and then
 * has xdg-mime select it. New files and links are made under a temporary name and renamed over the
 * target.
 */
#include "platform/registration.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/error.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/process.h"

namespace quillora::platform::registration {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillora_lib::platform::registration"); }

bool exists_at(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A temporary name beside `target` for a file or link that is renamed into place.
fs::path side_name(const fs::path& target) {
  // Staying in the target's folder keeps the rename on one filesystem, where it replaces the
  // target in a single step.
  return target.parent_path() / ("." + target.filename().string() + "." + uuid::random_hex(8) + ".tmp");
}

void run_xdg_mime() {
  process::Child child = process::spawn(process::Options{
      .argv = {"xdg-mime", "default", std::string(kDesktopFileName), std::string(kSchemeMimeType)}});
  const auto status = child.wait_for(kToolTimeout);
  // Leaving by this throw destroys `child`, which kills the tool's process group and reaps it.
  if (!status) throw Error("xdg-mime did not finish in time");
  if (!status->success()) throw Error("xdg-mime could not set the quillora link handler");
}

}  // namespace

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// Escapes in two layers: first the quoting of an Exec argument, with % doubled so that it is not
// read as a field code, then the doubling of backslashes that string values in a desktop entry
// need. /opt/a$b becomes "/opt/a\$b" after the first loop and "/opt/a\\$b" after the second. %u,
// which the desktop replaces with the link, stays outside the quotes.
std::string desktop_exec_value(const fs::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value + " %u";
}

// installed_entry compares this whole text with the file on disk. After a change here, an entry
// written earlier with the same Exec line and scheme no longer matches, so it counts as installed
// by other means and is kept as it is.
std::string desktop_entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillora\n"
         "Exec=" + desktop_exec_value(program) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + std::string(kSchemeMimeType) + ";\n";
}

fs::path desktop_file_path() {
  // desktop_data_dir() is $XDG_DATA_HOME (or its default) and the program's folder.
  return dirs::desktop_data_dir().parent_path() / "applications" / kDesktopFileName;
}

std::optional<fs::path> installed_entry(const fs::path& desktop_program) {
  const std::string exec_line = "Exec=" + desktop_exec_value(desktop_program);
  // Reads the entry at `file` into `text`; true when it starts the program and lists the scheme.
  const auto handles_scheme = [&](const fs::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    bool starts_program = false;
    bool lists_scheme = false;
    text.clear();
    for (std::string line; std::getline(in, line);) {
      // Every line gets a newline back, so a file without a final one still compares equal to the
      // generated text.
      text += line + "\n";
      if (line == exec_line) starts_program = true;
      // Semicolons around both the list and the type make only a whole item match: the value
      // "a;b;" becomes ";a;b;;", which contains ";b;" but would not match a longer type that
      // merely starts with b.
      if (line.starts_with("MimeType="))
        lists_scheme = (";" + line.substr(9) + ";").find(";" + std::string(kSchemeMimeType) + ";") != std::string::npos;
    }
    return starts_program && lists_scheme;
  };
  std::string text;
  std::error_code ec;
  // Installed under the user's own data folder (a prefix of ~/.local): there
  // only an entry that is not the registration's own text.
  std::optional<fs::path> own;
  // When the user's data folder cannot be determined, `own` stays empty and the search goes on in
  // the system folders.
  try {
    own = desktop_file_path();
  } catch (const std::exception&) {
  }
  if (own && fs::is_regular_file(*own, ec) && handles_scheme(*own, text) &&
      text != desktop_entry_text(desktop_program))
    return own;

  const char* raw = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = raw != nullptr && *raw != '\0' ? raw : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  // For "/a:/b" the first turn takes "/a" and moves start to 3; the second finds no colon, takes
  // "/b" and sets start to 6, past the size of 5, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    const fs::path file = fs::path(dir) / "applications" / kDesktopFileName;
    if (!fs::exists(file, ec)) continue;
    // The first folder that has the name is the one the desktop reads.
    if (handles_scheme(file, text)) return file;
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path register_url_scheme(const fs::path& desktop_program) {
  const fs::path file = desktop_file_path();
  std::error_code ec;
  if (const auto installed = installed_entry(desktop_program)) {
    const auto status = fs::symlink_status(file, ec);
    // An entry in the user's folder takes precedence over one in the system folders, so the
    // program's own earlier file is removed to let the installed one apply. A file that vanished
    // meanwhile is no error: remove then returns false with ec clear.
    if (*installed != file && fs::is_regular_file(status) && !fs::remove(file, ec) && ec)
      throw Error(error_text::io(ec));
    run_xdg_mime();
    return *installed;
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error(error_text::io(ec));
  const fs::path temp = side_name(file);
  try {
    durable_file::write_new_file(temp, desktop_entry_text(desktop_program));
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  ::chmod(temp.c_str(), 0644);
  fs::rename(temp, file, ec);
  if (ec) {
    // The text is taken before the clean-up, because remove overwrites ec.
    const std::string text = error_text::io(ec);
    fs::remove(temp, ec);
    throw Error(text);
  }
  durable_file::sync_folder(file.parent_path());
  // xdg-mime is given only the entry's file name, so the entry must be in place first. If the tool
  // fails, this throws but the entry stays.
  run_xdg_mime();
  return file;
}

// The cli subfolder wins even when `running` is the command-line program itself. For /opt/q/app
// the folders tried are /opt/q/cli, /opt/q, /opt/q/resources/cli and /opt/q/resources, in that
// order. A bare file name has no parent folder and gives nullopt.
std::optional<fs::path> choose_cli_program(const fs::path& running) {
  const fs::path dir = running.parent_path();
  if (dir.empty()) return std::nullopt;
  const fs::path in_cli = dir / "cli" / kCliName;
  if (exists_at(in_cli)) return in_cli;
  if (text::ascii_iequals(running.filename().string(), kCliName)) return running;
  const std::array<fs::path, 4> candidates = {in_cli, dir / kCliName, dir / "resources" / "cli" / kCliName,
                                              dir / "resources" / kCliName};
  for (const auto& candidate : candidates) {
    if (exists_at(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path cli_link_path() { return dirs::home_dir() / ".local" / "bin" / kCliName; }

fs::path install_cli(const fs::path& running) {
  const auto program = choose_cli_program(running);
  if (!program) throw Error("no command-line program found beside " + running.string());
  const fs::path link = cli_link_path();
  std::error_code ec;
  const auto status = fs::symlink_status(link, ec);
  // Only a link, dangling or not, may be replaced; a real file or folder at that place belongs to
  // someone else.
  if (fs::exists(status) && !fs::is_symlink(status))
    throw Error(link.string() + " exists and is not a link; it was left unchanged");
  fs::create_directories(link.parent_path(), ec);
  if (ec) throw Error(error_text::io(ec));
  const fs::path temp = side_name(link);
  // The target is stored as given, and a relative one would be resolved from the link's folder, so
  // `running` should be absolute.
  fs::create_symlink(*program, temp, ec);
  if (ec) throw Error(error_text::io(ec));
  // Renaming over an old link replaces the link itself and leaves the file it pointed to alone.
  fs::rename(temp, link, ec);
  if (ec) {
    const std::string text = error_text::io(ec);
    fs::remove(temp, ec);
    throw Error(text);
  }
  return *program;
}

// Compares text only, without resolving links: in "/a/bin:/b/" the folder /b is found, because the
// second entry loses its trailing slash first.
bool path_list_contains(std::string_view list, const fs::path& folder) {
  const std::string key = without_trailing_slashes(folder.string());
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = list.find(':', start);
    const std::string_view entry = list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (without_trailing_slashes(std::string(entry)) == key) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

void register_desktop() {
  const auto program = running_program();
  if (!program) {
    logger()->warn("Cannot register the quillora links: the program's path is unknown");
    return;
  }
  try {
    register_url_scheme(*program);
  } catch (const std::exception& e) {
    logger()->warn("Registering the quillora links failed: {}", e.what());
  }
  try {
    install_cli(*program);
    const char* path = std::getenv("PATH");
    // The link is installed either way; a folder missing from PATH only produces a log line.
    if (!path_list_contains(path ? path : "", cli_link_path().parent_path()))
      logger()->info("{} is not on PATH", cli_link_path().parent_path().string());
  } catch (const std::exception& e) {
    logger()->warn("Installing the command-line program failed: {}", e.what());
  }
}

}  // namespace quillora::platform::registration
