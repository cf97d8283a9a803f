/*
 * Builds a downloadable ZIP of notes in two phases. While the locks are held, the chosen notes are
 * collected into a snapshot folder; the ZIP is then written from that snapshot, so slow
 * compression does not block the library. A fresh UUID names the task folder and is returned as
 * the token by which later commands find the archive. TokenFolder ties the folder's life to
 * success.
 */
#include "commands/archive_export_commands.h"

#include <optional>
#include <string>

#include "access/path_policy.h"
#include "export/export_selection.h"
#include "commands/file_commands_frame.h"
#include "export/notes_archive.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

namespace {

constexpr std::string_view kFileNamePrefix = "Quillora-笔记导出-";

// Removes the token folder unless the export succeeded.
struct TokenFolder {
  fs::path path;
  // Starts false, so an early return or a throw removes the folder without further code.
  bool keep = false;
  ~TokenFolder() {
    if (keep) return;
    // The non-throwing overload matters: this destructor may run while another exception unwinds,
    // and a second one would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Json prepare_notes_archive(CommandContext& ctx, const Json& args) {
  const auto root = bridge::required_arg<std::string>(ctx, args, "root");
  const auto paths = bridge::optional_arg<std::vector<std::string>>(ctx, args, "paths");
  const auto policy = file_frame::policy_of(ctx);
  const auto db = file_frame::db_of(ctx);

  const fs::path trusted = policy->notes_root();
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(root), ec);
  if (ec) throw Error(exports::notes_archive::io_error_text(ec));
  // An early refusal, before any folder is made or lock awaited; it is repeated under the locks.
  if (!path_policy::same_path(canonical_root, trusted)) throw Error(std::string(kLibrarySwitchedExport));

  const std::string token = uuid::new_v4();
  const fs::path exports = exports::exports_dir();
  TokenFolder folder{exports / token};
  const fs::path snapshot = folder.path / kSnapshotFolder;
  const fs::path archive = folder.path / kArchiveFileName;

  const auto collection = sync::local_operation::run_local_snapshot([&] {
    std::unique_lock library(policy->switch_mutex());
    file_frame::WriterLock writer(*db);
    // The library may have been switched since the first check, and from here the switch mutex
    // keeps it in place.
    const auto current = policy->trusted_root();
    if (!current || !path_policy::same_path(fs::path(root), *current))
      throw Error(std::string(kLibrarySwitchedExport));
    platform::dirs::ensure_private_dir(exports);
    platform::dirs::ensure_private_dir(folder.path);
    return exports::export_selection::collect_export_notes(root, paths, snapshot);
  });

  const std::uint64_t bytes =
      exports::notes_archive::write_notes_zip(snapshot, archive, collection.note_count, collection.warnings);
  const std::string file_name =
      std::string(kFileNamePrefix) + time::file_stamp(std::chrono::system_clock::now()) + ".zip";
  // A failure to remove the snapshot is ignored, since the archive is already complete.
  fs::remove_all(snapshot, ec);
  // Set only after the archive is written: a throw before this point still deletes the task
  // folder.
  folder.keep = true;
  return OrderedJson{{"token", token},
                     {"fileName", file_name},
                     {"noteCount", collection.note_count},
                     {"attachmentCount", collection.attachment_count},
                     {"bytes", bytes},
                     {"warnings", collection.warnings}};
}

}  // namespace

std::vector<CommandEntry> archive_export_commands() {
  return {{"prepare_notes_archive", CommandMode::Async, prepare_notes_archive}};
}

}  // namespace quillora::commands
