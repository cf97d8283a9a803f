// Registration for the current user: the quillora:// URL scheme and the
// command-line program.
//
// register_url_scheme writes $XDG_DATA_HOME/applications/com.quillora.desktop.desktop
// (through a temporary file and a rename) whose Exec line starts the given
// desktop program with the link as its one argument, then makes it the
// default handler of x-scheme-handler/quillora with `xdg-mime default`,
// waited for at most kToolTimeout. An installed entry of the same name in
// $XDG_DATA_DIRS that starts the same program takes the user entry's place:
// the user entry is then removed rather than written, so that it does not
// hide the installed one; one installed at the user entry's own path is left
// as it is. install_cli makes ~/.local/bin/quillora a
// symbolic link to the command-line program found beside the running one
// (a link at a temporary name, then a rename); an existing regular file
// there is never replaced. No shell start-up file is edited. Both throw
// quillora::Error with a clear text; register_desktop runs both for the
// desktop program's start-up and only logs failures.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::platform::registration {

namespace fs = std::filesystem;

inline constexpr std::string_view kDesktopFileName = "com.quillora.desktop.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/quillora";
inline constexpr std::string_view kCliName = "quillora";
inline constexpr std::chrono::milliseconds kToolTimeout{10'000};

// The running program, from /proc/self/exe; none when it cannot be read.
std::optional<fs::path> running_program();

// An Exec= value that runs `program` with the link as its argument: the path
// in double quotes (", `, $ and \ escaped), "%" doubled, then the value
// escaping of desktop files, then " %u".
std::string desktop_exec_value(const fs::path& program);
std::string desktop_entry_text(const fs::path& program);

// $XDG_DATA_HOME/applications/com.quillora.desktop.desktop
fs::path desktop_file_path();
// An installed entry for the program: one of kDesktopFileName whose Exec=
// value is desktop_exec_value(program) and that lists kSchemeMimeType, either
// at desktop_file_path() with a text other than desktop_entry_text(program)
// (installed under the user's data folder), or in the first $XDG_DATA_DIRS
// folder (default /usr/local/share:/usr/share) that has that name.
std::optional<fs::path> installed_entry(const fs::path& desktop_program);
// Writes the entry (or removes it for an installed one) and runs xdg-mime;
// gives the entry that handles the scheme.
fs::path register_url_scheme(const fs::path& desktop_program);

// The command-line program for a running program, first match: cli/quillora
// beside it, the running program itself when its name is "quillora"
// ignoring ASCII case, then cli/quillora, quillora, resources/cli/quillora,
// resources/quillora beside it.
std::optional<fs::path> choose_cli_program(const fs::path& running);

// ~/.local/bin/quillora
fs::path cli_link_path();
// Links cli_link_path() to the chosen program; gives the program.
fs::path install_cli(const fs::path& running);

// True when one ":"-separated entry, trailing "/" removed, equals the folder
// (trailing "/" removed) exactly.
bool path_list_contains(std::string_view list, const fs::path& folder);

// register_url_scheme and install_cli for the desktop program; failures are
// logged, never thrown.
void register_desktop();

}  // namespace quillora::platform::registration
