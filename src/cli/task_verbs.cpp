/*
 * Adds task lines to notes and lists them. Adding finds the target note, or creates and indexes
 * it, and then appends one line in the "- [ ] " form that task_lines recognizes. Listing walks the
 * Markdown files, runs each readable text through task_lines and keeps the tasks of the wanted
 * state, so its answer comes from the files and not from the database.
 */
#include "cli/task_verbs.h"

#include "cli/cli_config.h"
#include "cli/note_lookup.h"
#include "handover/markdown_walk.h"
#include "handover/note_files.h"
#include "cli/output.h"
#include "core/error.h"
#include "core/text.h"
#include "library/portable_names.h"

namespace quillora::cli {

using handover::MarkdownFile;
using handover::NoteRef;
using handover::absolute_notes_dir;
using handover::append_and_index_note;
using handover::create_cli_note;
using handover::index_cli_note;
using handover::walk_markdown_files;

namespace fs = std::filesystem;

namespace {

// The line after its leading White_Space (the text is valid UTF-8).
std::string_view trim_leading_white_space(std::string_view line) {
  std::size_t offset = 0;
  for (char32_t c : text::to_u32(line)) {
    if (!text::is_white_space(c)) break;
    // The offset counts bytes, not characters, because substr cuts by bytes: an ideographic space
    // (U+3000) before the dash adds 3.
    offset += text::to_utf8(c).size();
  }
  return line.substr(offset);
}

// Gives none for an unreadable file and for invalid UTF-8 alike, so the list passes over such a
// file instead of failing.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string task_add(const Args& args) {
  auto text = positional_arg(args, 2);
  if (!text) throw Error("missing task text");
  const fs::path notes = absolute_notes_dir(notes_dir(args));
  const std::string reference = note_option(args).value_or(std::string(kDefaultTaskNote));
  // Only a lookup that found nothing creates the note; a failed lookup is
  // reported, so a database problem never spawns a duplicate task note.
  std::optional<NoteRef> note = find_note(reference, notes);
  // The reference itself becomes the new note's title, and the note is indexed at once to obtain
  // the path for the append below.
  if (!note) note = index_cli_note(create_cli_note(notes, reference, "", {}), notes);
  return note_ref_json(append_and_index_note(note->path, "- [ ] " + *text, notes));
}

std::string task_list(const Args& args) {
  const std::string state = option_value(args, "--status").value_or("todo");
  Json out = Json::array();
  walk_markdown_files(notes_dir(args), [&](const MarkdownFile& entry) {
    const fs::path& file = entry.path;
    auto text = read_utf8(file);
    if (!text) return;
    std::string title;
    // The title is worked out once per file, and only when a task of the wanted state turns up.
    bool titled = false;
    for (const TaskLine& task : task_lines(*text)) {
      if (state != "all" && state != task.status) continue;
      if (!titled) {
        title = note_repository::note_title_from_path(file);
        titled = true;
      }
      out.push_back({{"text", task.text},
                     {"status", task.status},
                     {"note_title", title},
                     {"path", text::lossy_utf8(file.native())},
                     {"line", task.line}});
    }
  });
  return render_output(out, has_flag(args, "--json"));
}

}  // namespace

std::vector<TaskLine> task_lines(std::string_view text) {
  std::vector<TaskLine> tasks;
  std::size_t start = 0;
  std::size_t number = 0;
  // Empty text has no lines, and a final line end does not open another one: "a\n" counts as one
  // line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    std::string_view body = trim_leading_white_space(line);
    if (body.starts_with("- [ ] ")) {
      // The marker is 6 bytes long, so "- [ ] buy milk" gives "buy milk". The space after the
      // bracket is required; a line holding just the marker and that space gives an empty task.
      tasks.push_back({std::string(body.substr(6)), "todo", number});
    } else if (body.starts_with("- [x] ") || body.starts_with("- [X] ")) {
      tasks.push_back({std::string(body.substr(6)), "done", number});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return tasks;
}

std::string task_command(const Args& args) {
  if (args.size() >= 2 && args[1] == "add") return task_add(args);
  if (args.size() >= 2 && args[1] == "list") return task_list(args);
  throw Error("usage: quillora task add|list");
}

}  // namespace quillora::cli
