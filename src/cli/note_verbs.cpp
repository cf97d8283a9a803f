/*
 * Carries out the verbs that write a note or hand one to the desktop program. A verb that needs
 * arguments checks them before it creates or looks up a note, so a usage error changes nothing.
 * The notes folder is then made absolute, a path is obtained by creating or finding the note, and
 * the NoteRef that indexing returns becomes the answer. The order matters: a note is written
 * before it is indexed, and indexed before it is handed over.
 */
#include "cli/note_verbs.h"

#include <ctime>

#include "handover/app_data.h"
#include "cli/cli_config.h"
#include "cli/note_lookup.h"
#include "handover/cli_database.h"
#include "handover/markdown_walk.h"
#include "handover/note_files.h"
#include "handover/pending_actions.h"
#include "core/error.h"
#include "core/error_text.h"
#include "library/note_repository.h"

namespace quillora::cli {

using handover::NoteRef;
using handover::absolute_notes_dir;
using handover::append_and_index_note;
using handover::append_pending_action;
using handover::create_cli_note;
using handover::index_cli_note;
using handover::launch_desktop;
using handover::open_cli_database;

namespace fs = std::filesystem;

namespace {

// Formats in the local time zone. strftime returns 0 when the result does not fit the buffer,
// which would give an empty string; the longest format used here needs 16 characters for a
// four-digit year.
std::string local_format(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::vector<std::string> tags_of(const Args& args) {
  auto value = option_value(args, "--tags");
  return value ? split_tags(*value) : std::vector<std::string>{};
}

fs::path working_notes_dir(const Args& args) { return absolute_notes_dir(notes_dir(args)); }

}  // namespace

// The folders and the file name come from the same instant, so they agree even around midnight: 5
// March 2024 gives Daily/2024/03/2024-03-05.md.
fs::path daily_note_path(const fs::path& notes, std::chrono::system_clock::time_point when) {
  return notes / kDailyFolder / local_format(when, "%Y") / local_format(when, "%m") /
         (local_format(when, "%Y-%m-%d") + ".md");
}

// The title is exact to the minute, as in "Capture 2024-03-05 14-07", so two captures within one
// minute get the same title.
std::string capture_title(std::chrono::system_clock::time_point when) {
  return std::string(kCapturePrefix) + local_format(when, "%Y-%m-%d %H-%M");
}

// The action is queued before the launch, so it is already waiting when the program starts.
void hand_over(const std::string& path, const std::string& title) {
  append_pending_action({"open", path, title, std::nullopt, std::nullopt});
  launch_desktop();
}

std::string new_command(const Args& args) {
  auto title = positional_arg(args, 1);
  if (!title) throw Error("missing note title");
  const std::string content = option_value(args, "--content").value_or("");
  const fs::path notes = working_notes_dir(args);
  const fs::path created = create_cli_note(notes, *title, content, tags_of(args));
  NoteRef note = index_cli_note(created, notes);
  if (has_flag(args, "--open")) hand_over(note.path, note.title);
  return note_ref_json(note);
}

std::string daily_command(const Args& args) {
  const auto now = std::chrono::system_clock::now();
  const fs::path notes = working_notes_dir(args);
  const fs::path path = daily_note_path(notes, now);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(error_text::io(ec));
  // Only a missing daily note gets the heading, such as "# 2024-03-05". The entry itself is
  // tested, so even a link without a target is not written over here.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    auto conn = open_cli_database();
    note_repository::save_note(*conn, path, "# " + path.stem().string() + "\n\n");
  }
  auto text = option_value(args, "--append");
  NoteRef note = text ? append_and_index_note(path, *text, notes) : index_cli_note(path, notes);
  if (has_flag(args, "--open")) hand_over(note.path, note.title);
  return note_ref_json(note);
}

std::string append_command(const Args& args) {
  auto reference = positional_arg(args, 1);
  if (!reference) throw Error("missing note title or path");
  auto text = positional_arg(args, 2);
  if (!text) throw Error("missing text");
  const fs::path notes = working_notes_dir(args);
  NoteRef note = resolve_note(*reference, notes);
  // A file removed since the lookup is not made again holding only the text.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(note.path, ec))) throw Error(std::string(kNoteNotFound) + *reference);
  return note_ref_json(append_and_index_note(note.path, *text, notes));
}

std::string capture_command(const Args& args) {
  auto text = positional_arg(args, 1);
  if (!text) throw Error("missing capture text");
  const fs::path notes = working_notes_dir(args);
  const fs::path created =
      create_cli_note(notes, capture_title(std::chrono::system_clock::now()), *text, tags_of(args));
  return note_ref_json(index_cli_note(created, notes));
}

std::string open_command(const Args& args) {
  auto reference = positional_arg(args, 1);
  if (!reference) throw Error("missing note title or path");
  // A failed lookup throws here, before anything is queued or started.
  NoteRef note = resolve_note(*reference, working_notes_dir(args));
  hand_over(note.path, note.title);
  return "queued open: " + note.title;
}

}  // namespace quillora::cli
