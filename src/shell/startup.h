// Database start-up: opens the real writer and reader behind the window's
// back, swaps them into DbState in place, loads (or creates) the trusted notes
// root, sets aside leftovers of interrupted writes and downloads, records the
// outcome in StartupState and announces it with "quillora-startup-status".
//
// The outcome is ready only when both real connections are in DbState; every
// other end is a failure with a code the page branches on, the error's own
// text as message, and the health record beside the database deleted. A
// failure of the notes-root or recovery steps does not change the outcome.
// The status is recorded before the event is sent, so a page that reacts to
// the event by asking get_startup_status sees the new value.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_state.h"

namespace quillora::shell {

inline constexpr std::string_view kStartupStatusEvent = "quillora-startup-status";

// Failure codes.
inline constexpr std::string_view kCodeReadOnly = "read_only";
inline constexpr std::string_view kCodeBusy = "database_busy";
inline constexpr std::string_view kCodeCorrupt = "database_corrupt";
inline constexpr std::string_view kCodeStorageFull = "storage_full";
inline constexpr std::string_view kCodeCannotOpen = "cannot_open";
inline constexpr std::string_view kCodeStartup = "database_startup";

// The failure code for an error of the open steps (by the primary SQLite
// code of a database error; kCodeStartup for everything else).
std::string_view classify_startup_failure(const std::exception& error);

// quillora.db -> quillora.health.json
std::filesystem::path health_record_path(const std::filesystem::path& database_path);

struct StartupOptions {
  // The folder made the notes root when notes-root.txt names none; nullopt
  // when the user's documents folder is unknown.
  std::optional<std::filesystem::path> default_notes_root;
};

// Runs the whole task on the calling thread and returns the recorded outcome.
bridge::StartupStatus database_startup(bridge::AppState& app, const StartupOptions& options);

// Starts database_startup as a background job.
void start_database_startup(bridge::AppState& app, StartupOptions options);

}  // namespace quillora::shell
