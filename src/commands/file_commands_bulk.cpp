/*
 * Moves or copies notes into a folder under names not yet taken there, or copies one note to a
 * path the caller chose. Both bulk commands share one loop: it checks a note, picks its target
 * with bulk_target_path, then takes the writer and calls the note repository. An Error inside the
 * loop is noted against that path; one raised before it ends the command.
 */
#include "commands/file_commands_bulk.h"

#include <fmt/format.h>

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "library/note_repository.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::required_arg;

enum class BulkKind { Move, Copy };

Json bulk(CommandContext& ctx, const Json& args, BulkKind kind) {
  const auto paths = required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  const auto target_dir = required_arg<std::string>(ctx, args, "targetDir");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path folder = policy->resolve_in_root(target_dir);
  std::error_code ec;
  // Missing parents are created too. This comes before the loop, so the folder is made even if the
  // list is empty or every note fails.
  fs::create_directories(folder, ec);
  if (ec) throw Error("创建目标目录失败: " + ec.message());
  const fs::path root = policy->notes_root();

  std::vector<std::string> succeeded, failed;
  for (const auto& path : paths) {
    try {
      const fs::path note = require_markdown_note_path(*policy, path);
      if (!note.has_filename()) throw Error("无效路径");
      // Without this case bulk_target_path would find the note itself in the way and a move of
      // "a.md" into its own folder would rename it "a (2).md". A copy is meant to get that name,
      // so it goes on.
      if (kind == BulkKind::Move && path_policy::same_path(folder / note.filename(), note)) {
        succeeded.push_back(path);
        continue;
      }
      const fs::path target = bulk_target_path(folder, note);
      const std::string target_text = path_text::path_to_text(target);
      WriterLock writer(*db);
      if (kind == BulkKind::Move)
        note_repository::move_note(writer.conn, note, target, root, std::nullopt);
      else
        note_repository::copy_note(writer.conn, note, target);
      succeeded.push_back(target_text);
    } catch (const Error& e) {
      failed.push_back(path + ": " + e.what());
    }
  }
  return OrderedJson{{"succeeded", succeeded}, {"failed", failed}};
}

Json bulk_move(CommandContext& ctx, const Json& args) { return bulk(ctx, args, BulkKind::Move); }
Json bulk_copy(CommandContext& ctx, const Json& args) { return bulk(ctx, args, BulkKind::Copy); }

Json copy_note(CommandContext& ctx, const Json& args) {
  const auto old_path = required_arg<std::string>(ctx, args, "oldPath");
  const auto new_path = required_arg<std::string>(ctx, args, "newPath");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path source = require_markdown_note_path(*policy, old_path);
  // The caller's target name is used as it stands; no free number is looked for, as it is in the
  // bulk copy.
  const fs::path target = resolve_markdown_note_path(*policy, new_path);
  WriterLock writer(*db);
  return note_repository::copy_note(writer.conn, source, target);
}

}  // namespace

fs::path bulk_target_path(const fs::path& folder, const fs::path& note) {
  fs::path candidate = folder / note.filename();
  if (!exists_no_follow(candidate)) return candidate;
  // Numbering goes between stem and extension: a taken "a.b.md" gives stem "a.b" and ext "md", so
  // "a.b (2).md" is tried first. Parts that are not valid UTF-8 are replaced by "note" and "md".
  std::string stem = note.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "note";
  std::string ext = note.extension().native();
  // The size test covers a missing extension and a lone ".", both of which become "md".
  ext = ext.size() > 1 && text::is_valid_utf8(ext) ? ext.substr(1) : "md";
  for (unsigned n = 2;; ++n) {
    candidate = folder / fmt::format("{} ({}).{}", stem, n, ext);
    if (!exists_no_follow(candidate)) return candidate;
  }
}

std::vector<CommandEntry> file_bulk_commands() {
  return {
      {"bulk_move", CommandMode::Sync, bulk_move},
      {"bulk_copy", CommandMode::Sync, bulk_copy},
      {"copy_note", CommandMode::Sync, copy_note},
  };
}

}  // namespace quillora::commands
