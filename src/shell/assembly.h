// Assembly of the desktop program's states, before any window exists.
//
// assemble_app_state fixes the database path in the data folder, points the
// credential store at the data folder (the first setting in the process
// wins), opens the two in-memory placeholder connections so DbState exists
// before the real database is opened, and builds the AppState with the
// start-up status "initializing". It creates nothing on disk. A placeholder
// that cannot be opened is reported as the line the desktop entry writes to
// standard error before it ends without a window.
//
// The desktop entry then installs the event sink and the native dialog on the
// AppState, builds its window and, once its event loop runs, calls setup_app.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_state.h"

namespace quillora::shell {

inline constexpr std::string_view kDatabaseFileName = "quillora.db";
inline constexpr std::string_view kDefaultNotesFolderName = "Quillora";

// $XDG_DATA_HOME/quillora; "quillora" in the working folder when no home
// folder can be found.
std::filesystem::path desktop_data_folder();

// "Quillora" in the user's documents folder; nullopt when that is unknown.
std::optional<std::filesystem::path> default_notes_root_folder();

std::expected<std::unique_ptr<bridge::AppState>, std::string> assemble_app_state(
    const std::filesystem::path& data_dir);

}  // namespace quillora::shell
