// The program's folders on Linux, from the XDG base directories.
//
// data_dir: $XDG_DATA_HOME/quillora (default ~/.local/share/quillora);
// cli_data_dir: $QUILLORA_DATA_DIR when set, else data_dir();
// desktop_data_dir: $XDG_DATA_HOME/com.quillora.desktop;
// local_data_dir: $XDG_STATE_HOME/quillora (default ~/.local/state/quillora);
// documents_dir: XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/Documents; runtime_dir: $XDG_RUNTIME_DIR, else data_dir().
// An XDG variable that is empty or not an absolute path counts as unset. These
// functions only compute paths; nothing is created except by
// ensure_private_dir, which creates a folder and each missing parent with mode
// 0700 under any umask, and refuses one that exists but is not a folder or
// belongs to another user.
// Throws quillora::Error when no home folder can be found or creation fails.
#pragma once

#include <filesystem>

namespace quillora::platform::dirs {

inline constexpr const char* kAppFolder = "quillora";
inline constexpr const char* kDesktopFolder = "com.quillora.desktop";
inline constexpr const char* kDataDirVariable = "QUILLORA_DATA_DIR";

std::filesystem::path home_dir();
std::filesystem::path data_dir();
std::filesystem::path cli_data_dir();
std::filesystem::path desktop_data_dir();
std::filesystem::path local_data_dir();
// The user's local data base: $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path user_local_dir();
// The user's data base: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path user_data_dir();
std::filesystem::path documents_dir();
std::filesystem::path runtime_dir();

void ensure_private_dir(const std::filesystem::path& path);

}  // namespace quillora::platform::dirs
