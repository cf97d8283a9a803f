// The verbs that write notes: new, daily, append, capture, and open (which
// hands a note to the desktop program). Each answers with the note's NoteRef
// as pretty JSON, except open ("queued open: " and the title). A note handed
// over is queued as an "open" action and the desktop program is started.
// Failures throw quillora::Error; what earlier steps wrote stays.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/args.h"
#include "cli/output.h"

namespace quillora::cli {

inline constexpr std::string_view kDailyFolder = "Daily";
inline constexpr std::string_view kCapturePrefix = "Capture ";

// notes/Daily/YYYY/MM/YYYY-MM-DD.md for the local date of when.
std::filesystem::path daily_note_path(const std::filesystem::path& notes,
                                      std::chrono::system_clock::time_point when);
std::string capture_title(std::chrono::system_clock::time_point when);

// Queues "open" for the note and starts the desktop program.
void hand_over(const std::string& path, const std::string& title);

std::string new_command(const Args& args);
std::string daily_command(const Args& args);
std::string append_command(const Args& args);
std::string capture_command(const Args& args);
std::string open_command(const Args& args);

}  // namespace quillora::cli
