/*
 * Carries out the commands on single notes and folders, plus bulk deletion. A command typically
 * decodes its arguments, takes the database and the path policy, turns path texts into checked
 * paths and hands the work to the note or folder repository. Saves, renames, deletions, restores
 * and folder changes run as a job inside in_local_operation, and WriterLock is taken within that
 * job, so the order is operation first, writer second. The creation commands take the writer
 * alone, and portable_note_path works on the path text without touching the disk.
 */
#include "commands/file_commands.h"

#include <chrono>

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "db/listings.h"
#include "library/folder_repository.h"
#include "library/knowledge_metadata.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::optional_arg;
using bridge::required_arg;

// Counted in bytes of the whole file name, extension included. With characters of three UTF-8
// bytes, 65 of them plus ".md" make 198 and pass, while 66 make 201 and are refused.
inline constexpr std::size_t kMaxPortableNameBytes = 200;
inline constexpr std::string_view kNameTooLong = "文件名超过跨平台长度上限，请使用兼容文件名";
inline constexpr std::string_view kNotMarkdownFile = "目标不是 Markdown 笔记文件";
inline constexpr std::string_view kNoteChangedElsewhere = "笔记已在别处修改，未覆盖磁盘上的内容";

std::string text_arg(const CommandContext& ctx, const Json& args, std::string_view key) {
  return required_arg<std::string>(ctx, args, key);
}

// --- read and write ---

Json read_note(CommandContext& ctx, const Json& args) {
  const auto file_path = text_arg(ctx, args, "filePath");
  const auto policy = policy_of(ctx);
  const fs::path note = require_markdown_note_path(*policy, file_path);
  return read_file(note, "读取文件失败", true);
}

// Saves a note, guarded by the deleted-name check and, when the caller sends `expectedContent`, by
// a comparison with the disk. Without that argument the comparison is skipped.
Json write_note(CommandContext& ctx, const Json& args) {
  const auto file_path = text_arg(ctx, args, "filePath");
  const auto content = text_arg(ctx, args, "content");
  // The text the editor last read or wrote: a file that holds neither it nor
  // `content` was changed by someone else and is not overwritten.
  const auto expected = optional_arg<std::string>(ctx, args, "expectedContent");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path note = resolve_markdown_note_path(*policy, file_path);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, false, root, true, [&]() -> Json {
    // Held from before the disk is read until the save is done, so two saves that both take this
    // lock cannot each compare against the same old text and then overwrite one another.
    WriterLock writer(*db);
    note_repository::check_name_not_deleted(writer.conn, note, root);
    if (expected) {
      // Read without the UTF-8 check, so this is a plain byte comparison. A file that cannot be
      // opened throws here, which means a save with `expectedContent` fails when the note is
      // missing.
      const std::string disk = read_file(note, "读取文件失败", false);
      // Disk text equal to `content` is accepted so that repeating a save that already landed
      // succeeds. With expected "a" and content "b", a disk holding "a" or "b" passes and one
      // holding "c" is refused.
      if (disk != *expected && disk != content) throw Error(std::string(kNoteChangedElsewhere));
    }
    note_repository::save_note(writer.conn, note, content, root);
    return nullptr;
  });
}

// Stricter than write_note when `expectedContent` is given: the disk must hold exactly that text,
// and a file that already equals `content` is refused too. The comparison and the save share one
// WriterLock, as in write_note.
Json write_task_note(CommandContext& ctx, const Json& args) {
  const auto file_path = text_arg(ctx, args, "filePath");
  const auto content = text_arg(ctx, args, "content");
  const auto expected = optional_arg<std::string>(ctx, args, "expectedContent");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path note = resolve_markdown_note_path(*policy, file_path);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, false, root, false, [&]() -> Json {
    WriterLock writer(*db);
    if (expected && read_file(note, "读取任务来源失败", true) != *expected)
      throw Error("来源笔记已发生变化，已保留最新内容；请刷新任务后重试");
    note_repository::save_note(writer.conn, note, content, root);
    return nullptr;
  });
}

Json portable_note_path(CommandContext& ctx, const Json& args) {
  const fs::path path = text_arg(ctx, args, "path");
  // The last component, ignoring "." parts and a trailing separator, is
  // replaced when it is a name; otherwise the new name is appended.
  fs::path folder;
  fs::path last;
  // `last` trails one part behind: it joins `folder` when a further part turns up, so the final
  // name stays out of it. "/a/b/x.txt/" ends with folder "/a/b" and last "x.txt", whose stem "x"
  // then goes to portable_file_name with "md".
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (!last.empty()) folder /= last;
    last = part;
  }
  // An empty path, a path ending in ".." and a bare root have no name to replace, so the new name
  // is appended to the path as given.
  const bool named = !last.empty() && last != ".." && last != last.root_path();
  std::string stem = named ? last.stem().string() : "";
  // Reached with an empty stem when there was no name, and also for names whose bytes are not
  // valid UTF-8; both take the untitled name.
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = std::string(portable_names::kUntitled);
  const std::string name = portable_names::portable_file_name(stem, "md");
  return path_text::path_to_text(named ? folder / name : path / name);
}

// --- creation ---

Json list_item(const note_repository::SavedNote& saved, const std::string& created,
               const std::string& updated) {
  db::NoteListItem item{saved.id, saved.title, saved.file_path, created, updated, false, 0};
  return Json(item);
}

// The writer is released when this returns, so the callers build their timestamps and answer
// without holding it.
note_repository::SavedNote create_in(const db::DbState& db, const fs::path& folder, const fs::path& root,
                                     std::string_view title, std::string_view content) {
  WriterLock writer(db);
  return note_repository::create_note_file(writer.conn, folder, title, content, root);
}

// Both creation commands call this before they look up the folder or take the writer, so an
// overlong title fails with nothing touched.
void require_title_length(std::string_view title) {
  if (!portable_names::title_within_limit(title)) {
    throw note_repository::RepositoryError::validation(std::string(portable_names::kTitleTooLong));
  }
}

Json create_note(CommandContext& ctx, const Json& args) {
  const auto dir_path = text_arg(ctx, args, "dirPath");
  const auto title = text_arg(ctx, args, "title");
  require_title_length(title);
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path folder = ensure_directory(*policy, dir_path);
  const fs::path root = policy->notes_root();
  const auto saved = create_in(*db, folder, root, title, "");
  // The times in the answer come from the clock after the file was created, not from the file or
  // its row. The clock is read twice, so the updated time can be slightly later than the created
  // one.
  const auto created = time::rfc3339_local(std::chrono::system_clock::now());
  return list_item(saved, created, time::rfc3339_local(std::chrono::system_clock::now()));
}

Json create_note_with_content(CommandContext& ctx, const Json& args) {
  const auto dir_path = text_arg(ctx, args, "dirPath");
  const auto title = text_arg(ctx, args, "title");
  const auto content = text_arg(ctx, args, "content");
  require_title_length(title);
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path folder = ensure_directory(*policy, dir_path);
  const fs::path root = policy->notes_root();
  const auto saved = create_in(*db, folder, root, title, content);
  // One reading serves as both the created and the updated time, so the two are equal in the
  // answer.
  const auto now = time::rfc3339_local(std::chrono::system_clock::now());
  return list_item(saved, now, now);
}

// --- rename, trash, restore ---

Json rename_note(CommandContext& ctx, const Json& args) {
  const auto old_path = text_arg(ctx, args, "oldPath");
  const auto new_path = text_arg(ctx, args, "newPath");
  const auto title = optional_arg<std::string>(ctx, args, "title");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  // The paths are resolved inside the job, after the library check, so they are judged against the
  // disk as it is when the rename runs and not when the command arrived. `root` is taken
  // beforehand because it is what that check compares with.
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    const fs::path source = require_markdown_note_path(*policy, old_path);
    const fs::path target = resolve_markdown_note_path(*policy, new_path);
    WriterLock writer(*db);
    if (target.filename().string().size() > kMaxPortableNameBytes) throw Error(std::string(kNameTooLong));
    return note_repository::move_note(writer.conn, source, target, root, title);
  });
}

// Trashes one note, or drops the index of one whose file is gone.
void trash_or_forget(db::Connection& conn, const fs::path& note, const fs::path& root) {
  // exists_no_follow looks at the entry itself, so a link whose target is gone still counts as
  // present and goes to trash_note.
  if (!exists_no_follow(note))
    note_repository::remove_stale_index(conn, note, root);
  else
    note_repository::trash_note(conn, note, root, std::nullopt);
}

Json delete_note(CommandContext& ctx, const Json& args) {
  const auto file_path = text_arg(ctx, args, "filePath");
  (void)optional_arg<std::string>(ctx, args, "notesDir");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  // The root comes from the policy; the `notesDir` argument is decoded and its value dropped.
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    const fs::path note = resolve_markdown_note_path(*policy, file_path);
    WriterLock writer(*db);
    std::error_code ec;
    // The status is that of the entry itself, so a symbolic link is refused like a folder. A
    // missing entry passes, because deleting a note whose file is gone should still clear its
    // index.
    const auto status = fs::symlink_status(note, ec);
    if (!ec && status.type() != fs::file_type::not_found && !fs::is_regular_file(status))
      throw Error(std::string(kNotMarkdownFile));
    try {
      trash_or_forget(writer.conn, note, root);
    } catch (const Error&) {
      // The file may disappear between the existence check and the trashing. If it is gone now,
      // the deletion has in effect happened and the index is dropped; if it is still there, the
      // first failure is the real one and goes to the caller.
      if (exists_no_follow(note)) throw;
      note_repository::remove_stale_index(writer.conn, note, root);
    }
    return nullptr;
  });
}

// The note is named by its trash entry id, so no path is resolved here; the root serves the
// library check alone.
Json restore_note(CommandContext& ctx, const Json& args) {
  const auto entry_id = text_arg(ctx, args, "entryId");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    WriterLock writer(*db);
    note_repository::restore_trash_entry(writer.conn, entry_id);
    return nullptr;
  });
}

Json bulk_result(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed) {
  return OrderedJson{{"succeeded", succeeded}, {"failed", failed}};
}

Json bulk_delete(CommandContext& ctx, const Json& args) {
  const auto paths = required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  (void)optional_arg<std::string>(ctx, args, "notesDir");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  // The whole list runs as one local operation, while the writer below is taken anew for each
  // note, so other writers can get in between two notes.
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    const fs::path current_root = policy->notes_root();
    std::vector<std::string> succeeded, failed;
    for (const auto& path : paths) {
      // An Error is caught per note, so one bad path does not stop the rest, and notes trashed
      // before it stay trashed.
      try {
        const fs::path note = resolve_markdown_note_path(*policy, path);
        WriterLock writer(*db);
        trash_or_forget(writer.conn, note, current_root);
        succeeded.push_back(path);
      } catch (const Error& e) {
        failed.push_back(path + ": " + e.what());
      }
    }
    return bulk_result(succeeded, failed);
  });
}

// --- folders ---

Json create_directory(CommandContext& ctx, const Json& args) {
  const auto dir_path = text_arg(ctx, args, "dirPath");
  const bool exclusive = optional_arg<bool>(ctx, args, "exclusive").value_or(false);
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    const fs::path folder = policy->resolve_in_root(dir_path);
    std::error_code ec;
    // A folder that is already there counts as success and the writer is not taken. With
    // `exclusive` it goes on to the repository instead, and so does a path held by something other
    // than a folder.
    if (fs::is_directory(folder, ec) && !exclusive) return nullptr;
    WriterLock writer(*db);
    folder_repository::create_directory(writer.conn, root, folder);
    return nullptr;
  });
}

Json rename_directory(CommandContext& ctx, const Json& args) {
  const auto old_path = text_arg(ctx, args, "oldPath");
  const auto new_path = text_arg(ctx, args, "newPath");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    // The source has to be an existing folder, whereas the target is merely resolved inside the
    // root, since it need not exist yet.
    const fs::path source = ensure_directory(*policy, old_path);
    const fs::path target = policy->resolve_in_root(new_path);
    WriterLock writer(*db);
    folder_repository::move_directory(writer.conn, root, source, target);
    return nullptr;
  });
}

Json delete_directory(CommandContext& ctx, const Json& args) {
  const auto dir_path = text_arg(ctx, args, "dirPath");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  return in_local_operation(ctx, true, root, true, [&]() -> Json {
    const fs::path folder = ensure_directory(*policy, dir_path);
    WriterLock writer(*db);
    // The repository's result is the command's answer, unlike the other folder commands, which
    // answer null.
    return folder_repository::trash_directory(writer.conn, root, folder);
  });
}

}  // namespace

std::vector<CommandEntry> file_commands() {
  return {
      {"read_note", CommandMode::Async, read_note},
      {"write_note", CommandMode::Async, write_note},
      {"write_task_note", CommandMode::Async, write_task_note},
      {"portable_note_path", CommandMode::Sync, portable_note_path},
      {"create_note", CommandMode::Sync, create_note},
      {"create_note_with_content", CommandMode::Async, create_note_with_content},
      {"rename_note", CommandMode::Async, rename_note},
      {"delete_note", CommandMode::Async, delete_note},
      {"restore_note", CommandMode::Async, restore_note},
      {"bulk_delete", CommandMode::Async, bulk_delete},
      {"create_directory", CommandMode::Async, create_directory},
      {"rename_directory", CommandMode::Async, rename_directory},
      {"delete_directory", CommandMode::Async, delete_directory},
  };
}

}  // namespace quillora::commands
