/*
 * Builds note and sub-folder lists from the index and from the disk. list_notes reads rows through
 * the locked writer connection; list_notes_fast loads the active rows through the reader, then
 * walks the disk and uses a file's row, or an item made from its metadata when it has none. That
 * walk and the one for sub-folders go through walk_notes_folder, which skips internal entries and
 * limits the depth.
 */
#include "commands/file_commands_listing.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <unordered_map>

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "db/note_paths.h"
#include "db/listings.h"
#include "index/library_walk.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

inline constexpr std::size_t kDiskIdBytes = 12;

// A blank dirPath means the notes root; anything else must pass ensure_directory.
fs::path chosen_folder(const path_policy::PathPolicy& policy, const std::string& dir_path) {
  if (text::trim_white_space(dir_path).empty()) return policy.notes_root();
  return ensure_directory(policy, dir_path);
}

Json list_notes(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  // The first rows alone: the page shows them before the whole listing is read.
  const auto limit = bridge::optional_arg<std::uint32_t>(ctx, args, "limit");
  const fs::path folder = chosen_folder(*policy, dir_path);
  WriterLock writer(*db);
  try {
    return Json(db::queries::list_notes_in_folder(writer.conn, path_text::path_to_text(folder), limit));
  } catch (const SQLite::Exception& e) {
    throw Error(std::string("获取笔记列表失败: ") + e.what());
  }
}

std::string local_time_text(const struct statx_timestamp& ts) {
  return time::local_text(time::TimePoint(std::chrono::seconds(ts.tv_sec)));
}

// Makes the item for a file without an index row. The id is "disk-" plus 24 hex digits, 12 bytes
// of the key's hash, so it stays the same between listings as long as the path does. If statx
// fails, both times stay empty.
db::NoteListItem disk_item(const fs::path& file, const std::string& text, const std::string& key) {
  db::NoteListItem item;
  item.id = "disk-" + hash::sha256_hex(key).substr(0, kDiskIdBytes * 2);
  item.title = note_repository::note_title_from_path(text);
  item.file_path = text;
  struct statx st {};
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &st) == 0) {
    item.updated_at = local_time_text(st.stx_mtime);
    // Not every file system records a birth time. The mask tells whether it was filled in; if not,
    // the modification time takes its place.
    item.created_at = (st.stx_mask & STATX_BTIME) ? local_time_text(st.stx_btime) : item.updated_at;
  }
  return item;
}

Json list_notes_fast(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  const fs::path folder = chosen_folder(*policy, dir_path);

  std::unordered_map<std::string, db::NoteListItem> rows;
  {
    // The reader's mutex is held for the query alone and released before the disk walk, which can
    // be slow.
    std::lock_guard lock(db->reader->mutex);
    try {
      // Rows whose paths normalize alike share a key, and the last one stays. std::move is only a
      // cast, so the key is built from file_path before the assignment takes the row over.
      for (auto& row : db::queries::list_active_notes(*db->reader->connection))
        rows[db::normalize_note_path(row.file_path)] = std::move(row);
    } catch (const SQLite::Exception& e) {
      throw Error(std::string("读取现有笔记目录失败: ") + e.what());
    }
  }
  std::vector<db::NoteListItem> items;
  // The walk decides what is listed: a row whose file is gone does not appear, and "A.MD" is left
  // out because the extension is compared exactly.
  walk_notes_folder(folder, kMaxWalkDepth, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec) || entry.path().extension() != ".md") return;
    const std::string text = path_text::path_to_text(entry.path());
    const std::string key = db::normalize_note_path(text);
    if (auto it = rows.find(key); it != rows.end()) {
      db::NoteListItem item = it->second;
      // The path as found on disk replaces the stored one, which may be spelled differently and
      // still normalize to the same key.
      item.file_path = text;
      items.push_back(std::move(item));
    } else {
      items.push_back(disk_item(entry.path(), text, key));
    }
  });
  // Newest first by comparing the time texts; items with an empty text go to the end, and ties
  // keep the walk's order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return Json(items);
}

// True when the folder holds a file somewhere outside its ".trash" folders
// other than a tag sidecar: the sidecar of a trashed note that sync brought
// back is the program's file, not something of the user's to show.
bool has_file_outside_trash(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto kind = own_names::classify(it->path().filename().native());
    if (kind == own_names::Kind::trash) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    // Links and folders do not count, so a folder holding only empty sub-folders gives false.
    if (!it->is_symlink(type_ec) && !it->is_directory(type_ec) && kind != own_names::Kind::tag_sidecar) return true;
  }
  return false;
}

Json list_subdirs(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto policy = policy_of(ctx);
  const fs::path folder = ensure_directory(*policy, dir_path);
  std::vector<std::string> out;
  walk_notes_folder(folder, kMaxWalkDepth, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) return;
    // Leaves out a folder that has a trash folder but nothing to show outside it; an empty folder
    // without one is still listed. Returning does not stop the walk, so its sub-folders are judged
    // on their own.
    if (fs::exists(fs::symlink_status(entry.path() / own_names::kTrash, ec)) && !has_file_outside_trash(entry.path()))
      return;
    std::string rel = text::lossy_utf8(entry.path().lexically_relative(folder).native());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(std::move(rel));
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool is_internal_entry(const fs::path& name) {
  return own_names::is(name.filename().native(), own_names::kInternalFolders);
}

// With max_depth 2, an entry at depth 0 is visited and entered (1 < 2), and one at depth 1 is
// visited but not entered (2 >= 2). The folder's own entries are visited even for 0. An iteration
// error ends the walk quietly, so callers keep what was visited up to then.
void walk_notes_folder(const fs::path& folder, std::size_t max_depth,
                       const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (is_internal_entry(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    // depth() counts from 0 for the folder's own entries.
    if (static_cast<std::size_t>(it.depth()) + 1 >= max_depth) it.disable_recursion_pending();
    visit(*it);
  }
}

std::vector<CommandEntry> file_listing_commands() {
  return {
      {"list_notes", CommandMode::Async, list_notes},
      {"list_notes_fast", CommandMode::Async, list_notes_fast},
      {"list_subdirs", CommandMode::Sync, list_subdirs},
  };
}

}  // namespace quillora::commands
