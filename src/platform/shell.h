// Handing paths and links to the desktop: open with the user's default
// program, or show a file selected in the file manager.
//
// Everything goes through posix_spawn with an argument vector (never a
// shell), so the target text cannot change what is run; a relative path that
// begins with "-" is passed as "./-…" so the opener cannot read it as an
// option. open_path_or_url starts xdg-open and does not wait for it (a
// background thread reaps it). reveal_in_folder asks the file manager over
// D-Bus (org.freedesktop.FileManager1.ShowItems, via dbus-send, waiting at
// most kRevealTimeout) and otherwise opens the folder that holds the path.
// Both throw quillora::Error with the system's text when no program starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::platform::shell {

inline constexpr std::chrono::milliseconds kRevealTimeout{2000};

// The helper programs; tests point them at stand-ins.
struct Programs {
  std::string opener = "xdg-open";
  std::string dbus_send = "dbus-send";
};

void open_path_or_url(std::string_view target, const Programs& programs = {});
void reveal_in_folder(const std::filesystem::path& path, const Programs& programs = {});

// "file://" and the absolute path, each component percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace quillora::platform::shell
