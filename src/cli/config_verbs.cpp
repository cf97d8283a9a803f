/*
 * Shows or changes cli.json and reports note counts. Both verbs only build and return text,
 * leaving the printing to the caller. config_command reads the whole record, changes one field and
 * writes it all back, while status_command settles the folder through notes_dir and has the
 * database connection count against it.
 */
#include "cli/config_verbs.h"

#include "cli/cli_config.h"
#include "cli/dispatcher.h"
#include "handover/cli_database.h"
#include "handover/folder_index.h"
#include "cli/output.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "db/connection.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"

namespace quillora::cli {

using handover::open_cli_database;

namespace fs = std::filesystem;

std::string config_command(const Args& args) {
  if (args.size() < 2 || args[1] == "show") return cli_config_json(load_cli_config());
  if (args[1] != "set-notes-dir") throw Error("unknown config command: " + args[1]);
  if (args.size() < 3) throw Error("missing notes dir");
  // Loading first carries the existing `api_port` over into the new file. The folder is created
  // before publishing, since it may not exist yet.
  CliConfig config = load_cli_config();
  config.notes_dir = args[2];
  const fs::path path = cli_config_path();
  platform::dirs::ensure_private_dir(path.parent_path());
  platform::durable_file::publish_file(path, cli_config_json(config));
  return "notes_dir=" + args[2];
}

std::string status_command(const Args& args) {
  const fs::path notes = notes_dir(args);
  auto conn = open_cli_database();
  // Rows of files deleted or moved outside the program are not counted.
  const auto [files, indexed] = handover::count_folder_notes(*conn, notes);
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so both output forms
  // use the converted text.
  const std::string notes_text = text::lossy_utf8(notes.native());
  if (has_flag(args, "--json")) {
    Json record = {{"indexed_notes", indexed},
                   {"markdown_files", files},
                   {"notes_dir", notes_text},
                   {"version", std::string(kVersion)}};
    return json_output(record);
  }
  return "Version: " + std::string(kVersion) + "\nNotes dir: " + notes_text +
         "\nMarkdown files: " + std::to_string(files) + "\nIndexed notes: " + std::to_string(indexed);
}

}  // namespace quillora::cli
