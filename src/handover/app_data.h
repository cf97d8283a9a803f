// The command line's data folder and the start of the desktop program.
//
// app_data_dir is QUILLORA_DATA_DIR when it is set, valid UTF-8 and not blank
// (its value untrimmed), else the data folder the desktop program uses. It
// neither creates nor inspects the folder; it throws quillora::Error
// "cannot resolve app data directory" when neither can be named.
//
// launch_desktop starts the desktop program `Quillora` found beside the
// running program or one folder above it, without arguments, and does not
// wait for it; the running program never starts itself. It reports nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::handover {

inline constexpr std::string_view kDataDirEnv = "QUILLORA_DATA_DIR";
inline constexpr std::string_view kDataDirError = "cannot resolve app data directory";
inline constexpr std::string_view kDesktopProgram = "Quillora";

// An environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_value(const char* name);

std::filesystem::path app_data_dir();

// The program launch_desktop would start, if any.
std::optional<std::filesystem::path> desktop_program_path();
void launch_desktop();

}  // namespace quillora::handover
