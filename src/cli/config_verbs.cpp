#include "cli/config_verbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "cli/cli_config.h"
#include "cli/dispatcher.h"
#include "cli/note_ops.h"
#include "cli/output.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "db/connection.h"
#include "platform/dirs.h"

namespace quillora::cli {

namespace fs = std::filesystem;

namespace {

// Writes the whole file, readable by its owner alone (an older file with
// wider bits is narrowed).
void write_private_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error(error_text::io_errno(errno));
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw Error(error_text::io_errno(err));
}

}  // namespace

std::string config_command(const Args& args) {
  if (args.size() < 2 || args[1] == "show") return cli_config_json(load_cli_config());
  if (args[1] != "set-notes-dir") throw Error("unknown config command: " + args[1]);
  if (args.size() < 3) throw Error("missing notes dir");
  CliConfig config = load_cli_config();
  config.notes_dir = args[2];
  const fs::path path = cli_config_path();
  platform::dirs::ensure_private_dir(path.parent_path());
  write_private_file(path, cli_config_json(config));
  return "notes_dir=" + args[2];
}

std::string status_command(const Args& args) {
  const fs::path notes = notes_dir(args);
  auto conn = open_cli_database();
  const std::int64_t indexed = db::translate_errors([&] {
    SQLite::Statement stmt(conn->sqlite(), "SELECT COUNT(*) FROM notes WHERE is_trashed = FALSE");
    stmt.executeStep();
    return stmt.getColumn(0).getInt64();
  });
  std::uint64_t files = 0;
  walk_markdown_files(notes, [&](const MarkdownFile&) { ++files; });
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
