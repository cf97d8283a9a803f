// The browser extension's folder, shown in the file manager.
//
// reveal_browser_extension looks for the extension's README.md beside the
// running program (resources/browser-extension/, then browser-extension/,
// then the development folder when one is given) and shows the first that
// exists selected in the file manager. No candidate: "browser extension
// files are unavailable".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::string_view kBrowserExtensionUnavailable = "browser extension files are unavailable";

// The first README that exists, in the order above; dev_dir may be empty.
std::optional<std::filesystem::path> find_browser_extension_readme(const std::filesystem::path& program_dir,
                                                                   const std::filesystem::path& dev_dir);

void reveal_browser_extension();

std::vector<bridge::CommandEntry> browser_extension_commands();

}  // namespace quillora::commands
