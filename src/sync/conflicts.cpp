/*
 * Lists pending sync conflicts, settles one in favour of a side, and writes the side given up back
 * as a new note. Settling saves the losing text as a backup under the data folder and then marks
 * the row; it does not write the note itself. Restoring takes the losing text from the row, not
 * from that backup, and works only after settling. Both build their file paths through
 * conflict_relative_path, which refuses stored paths that could climb out of their folder.
 */
#include "sync/conflicts.h"

#include <algorithm>
#include <chrono>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/lenient_rows.h"
#include "library/note_index.h"
#include "library/portable_names.h"
#include "library/sync_intents.h"
#include "platform/durable_file.h"

namespace quillora::sync::conflicts {
namespace {

namespace fs = std::filesystem;
namespace lenient = db::lenient;

// An absent value becomes an explicit null, so the key is present in every object.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

constexpr const char* kBackupFolder = "sync-conflict-backups";
constexpr const char* kConflictNotFound = "找不到对应的同步冲突";
constexpr const char* kRestoredStemFallback = "恢复的笔记";
constexpr const char* kRestoredExtensionFallback = "md";


struct ConflictRow {
  std::string file_path;
  std::optional<std::string> local_content;
  std::optional<std::string> remote_content;
  std::string resolution;
};

// Every failure, a database error included, ends as the same not-found text; the invalid_argument
// exists only to reach the catch below.
ConflictRow read_conflict(db::Connection& conn, std::int64_t id) {
  try {
    auto stmt = conn.prepare_cached(
        "SELECT file_path, local_content, remote_content, resolution FROM sync_conflicts WHERE id = ?1");
    stmt->bind(1, static_cast<int64_t>(id));
    if (!stmt->executeStep()) throw std::invalid_argument("no row");
    return ConflictRow{lenient::required_text(*stmt, 0), lenient::optional_text(*stmt, 1),
                       lenient::optional_text(*stmt, 2), lenient::required_text(*stmt, 3)};
  } catch (const std::exception&) {
    throw Error(kConflictNotFound);
  }
}

// Creates or replaces the file with exactly `text`; a failure throws
// `prefix` and the system's text.
void write_text(const fs::path& file, const std::string& text, std::string_view prefix) {
  try {
    platform::durable_file::publish_file(file, text, {.mode = 0644});
  } catch (const platform::durable_file::FileError& e) {
    throw Error(std::string(prefix) + error_text::io_errno(e.code()));
  }
}

// The text given up by a settled conflict and the label of its side.
struct DiscardedSide {
  // Refers into the ConflictRow given to discarded_side, so that row must outlive this value.
  const std::optional<std::string>& text;
  const char* label;
};

// The resolution names the side kept, so the other one is returned. A row still pending throws,
// since neither side has been given up yet.
DiscardedSide discarded_side(const ConflictRow& row) {
  if (row.resolution == "keep_local") return {row.remote_content, "云端旧版本"};
  if (row.resolution == "keep_remote") return {row.local_content, "这台电脑旧版本"};
  throw Error("请先完成冲突选择，再恢复被舍弃版本");
}

// "<stem> (<label>-<stamp>[-n]).<ext>"; counter 1 means no counter.
std::string restored_name(const fs::path& conflicted, std::string_view label, std::string_view stamp, int counter) {
  // For "a/plan.txt", label L, stamp S and counter 2 the name is "plan (L-S-2).txt". A name such
  // as ".env" is all stem to std::filesystem, so it gets the extension md.
  std::string stem = conflicted.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = kRestoredStemFallback;
  std::string extension = conflicted.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension.empty() || !text::is_valid_utf8(extension)) extension = kRestoredExtensionFallback;
  std::string name = stem + " (" + std::string(label) + "-" + std::string(stamp);
  if (counter > 1) name += "-" + std::to_string(counter);
  return name + ")." + extension;
}

// Refuses a target folder that would leave the root through a link: its
// nearest existing ancestor must resolve inside the root, so the folders
// created below it are inside too.
void ensure_folder_stays_in_root(const path_policy::PathPolicy& policy, const fs::path& folder) {
  fs::path existing = folder;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and gets checked
  // itself. If only /vault exists, /vault/a/b climbs to /vault.
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path())
    existing = existing.parent_path();
  policy.ensure_in_root(existing);
}

}  // namespace

void to_json(Json& j, const PendingConflict& c) {
  j = Json{{"id", c.id},
           {"file_path", c.file_path},
           {"local_content", or_null(c.local_content)},
           {"remote_content", or_null(c.remote_content)},
           {"merged_content", or_null(c.merged_content)},
           {"resolution", c.resolution},
           {"created_at", c.created_at},
           {"local_present", or_null(c.local_present)},
           {"remote_present", or_null(c.remote_present)},
           {"remote_versions", c.remote_versions}};
}

void to_json(Json& j, const Settled& s) {
  j = Json{{"file_path", s.file_path}, {"resolution", s.resolution}, {"backup_path", or_null(s.backup_path)}};
}

void to_json(Json& j, const Restored& r) { j = Json{{"file_path", r.file_path}, {"title", r.title}}; }

// Without `target` the pending conflicts of all targets are listed, highest id first. "legacy"
// selects the rows with an empty target_id, another value those of that target, and an empty
// string selects nothing. For rows without a target the two presence flags are NULL, meaning
// unknown rather than absent.
std::vector<PendingConflict> list_pending(db::Connection& conn, const std::optional<std::string>& target) {
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] {
      auto s = conn.prepare_cached(
          "SELECT id, file_path, local_content, remote_content, merged_content, resolution, created_at, "
          "CASE WHEN target_id<>'' THEN (local_hash IS NOT NULL) ELSE NULL END, "
          "CASE WHEN target_id<>'' THEN EXISTS(SELECT 1 FROM sync_event_cache e WHERE "
          "e.target_id=sync_conflicts.target_id AND e.event_id=sync_conflicts.remote_event_id AND "
          "json_extract(e.event_json,'$.hash') IS NOT NULL) ELSE NULL END, "
          "COALESCE(json_array_length(remote_heads),0) FROM sync_conflicts "
          "WHERE resolution = 'pending' AND (?1 IS NULL OR (target_id=?1 AND target_id<>'') OR "
          "(?1='legacy' AND target_id='')) ORDER BY id DESC");
      if (target) s->bind(1, *target);
      else s->bind(1);
      return s;
    }));
  } catch (const db::DbError& e) {
    throw Error(std::string("查询冲突失败: ") + e.what());
  }
  std::vector<PendingConflict> out;
  lenient::for_each_lenient_row(**stmt, out, [](SQLite::Statement& row) {
    PendingConflict c;
    c.id = lenient::required_int(row, 0);
    c.remote_versions = lenient::required_int(row, 9);
    if (c.remote_versions < 0 || c.remote_versions > UINT32_MAX) throw std::invalid_argument("versions");
    c.file_path = lenient::required_text(row, 1);
    c.local_content = lenient::optional_text(row, 2);
    c.remote_content = lenient::optional_text(row, 3);
    c.merged_content = lenient::optional_text(row, 4);
    c.resolution = lenient::required_text(row, 5);
    c.created_at = lenient::text_or(row, 6, "");
    c.local_present = lenient::optional_flag(row, 7);
    c.remote_present = lenient::optional_flag(row, 8);
    return c;
  });
  return out;
}

// Rebuilds the stored path from its segments, dropping empty ones, so the result is relative even
// when the text starts with a slash. "\notes\\a.md" becomes notes/a.md, while a "." or ".."
// segment or a colon, as in "C:/x", throws.
fs::path conflict_relative_path(std::string_view stored) {
  std::string text(stored);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path out;
  std::size_t start = 0;
  // The last segment sets start to size + 1, which ends the loop; an empty text runs once and
  // leaves `out` empty.
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string segment = text.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find(':') != std::string::npos)
      throw Error("冲突文件路径不安全，已取消操作");
    out /= segment;
  }
  if (out.empty()) throw Error("冲突文件路径为空");
  return out;
}

Settled resolve(db::Connection& conn, const fs::path& data_dir, std::int64_t id, const std::string& resolution,
                const std::optional<std::string>& notes_dir) {
  if (resolution != "keep_local" && resolution != "keep_remote") throw Error("不支持的冲突解决方式");
  const auto row = read_conflict(conn, id);
  // An early answer only: the UPDATE below repeats the test, because the row can change in
  // between.
  if (row.resolution != "pending") throw Error("这个冲突已经处理过了");

  // A conflict whose target is not in sync_targets gives nullopt and skips the library check.
  std::optional<std::string> target_root;
  try {
    target_root = db::translate_errors([&]() -> std::optional<std::string> {
      auto stmt = conn.prepare_cached(
          "SELECT t.root FROM sync_conflicts c JOIN sync_targets t ON t.id=c.target_id WHERE c.id=?1");
      stmt->bind(1, static_cast<int64_t>(id));
      if (!stmt->executeStep()) return std::nullopt;
      return db::column_text(*stmt, 0);
    });
  } catch (const db::DbError& e) {
    throw Error(e.what());
  }
  if (target_root) {
    if (!notes_dir) throw Error("请选择冲突原属的笔记库");
    std::error_code ec;
    const fs::path canonical = fs::canonical(*notes_dir, ec);
    if (ec || !fs::is_directory(canonical, ec)) throw Error("笔记库不可用");
    if (library::sync_root_key(canonical) != *target_root) throw Error("冲突属于另一笔记库，请切回原笔记库处理");
  }

  const auto& given_up = resolution == "keep_local" ? row.remote_content : row.local_content;
  Settled settled{row.file_path, resolution, std::nullopt};
  // The backup comes before the UPDATE: if writing it fails, the conflict stays pending and can be
  // settled again. If the UPDATE fails, a retry with the same choice writes to the same path. A
  // side without text has nothing to save, and backup_path stays empty.
  if (given_up) {
    // The id keeps conflicts on the same note apart: conflict 7 on notes/a.md goes to
    // sync-conflict-backups/7/notes/a.md.
    const fs::path backup = data_dir / kBackupFolder / std::to_string(id) / conflict_relative_path(row.file_path);
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec) throw Error("创建冲突备份目录失败: " + error_text::io(ec));
    write_text(backup, *given_up, "保存被舍弃版本失败: ");
    settled.backup_path = path_text::path_to_text(backup);
  }

  int changed = 0;
  try {
    changed = db::translate_errors([&] {
      auto stmt = conn.prepare_cached(
          "UPDATE sync_conflicts SET resolution = ?1, resolved_at = datetime('now') WHERE id = ?2 AND resolution = 'pending'");
      stmt->bind(1, resolution);
      stmt->bind(2, static_cast<int64_t>(id));
      return stmt->exec();
    });
  } catch (const db::DbError& e) {
    throw Error(std::string("解决冲突失败: ") + e.what());
  }
  // No row changes when the conflict was settled or removed after read_conflict; a backup written
  // above then remains.
  if (changed != 1) throw Error("冲突状态已变化，请刷新后重试");
  return settled;
}

// Leaves the conflict row as it is, so the same side can be restored again under another name.
Restored restore_discarded(db::Connection& conn, const path_policy::PathPolicy& policy, std::int64_t id,
                           const std::string& notes_dir) {
  const auto row = read_conflict(conn, id);
  const auto side = discarded_side(row);
  if (!side.text) throw Error("这个版本不是可恢复的文本文件");
  const fs::path conflicted = fs::path(notes_dir) / conflict_relative_path(row.file_path);
  const fs::path folder = conflicted.parent_path();
  if (folder.empty()) throw Error("无法确定恢复目录");
  // Must run before create_directories, which would otherwise follow a link and create folders
  // outside the root.
  ensure_folder_stays_in_root(policy, folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("创建恢复目录失败: " + error_text::io(ec));

  const std::string stamp = time::file_stamp(std::chrono::system_clock::now());
  fs::path target;
  for (int counter = 1;; ++counter) {
    target = folder / restored_name(conflicted, side.label, stamp, counter);
    // symlink_status also sees a dangling link as a taken name.
    std::error_code status_error;
    const auto status = fs::symlink_status(target, status_error);
    // Metadata that cannot be read, absence included, ends the search.
    if (status_error || status.type() == fs::file_type::not_found) break;
  }
  write_text(target, *side.text, "恢复被舍弃版本失败: ");

  Restored restored{path_text::path_to_text(target), note_repository::note_title_from_path(target)};
  try {
    // The file comes first and the index second, so no entry is made for a note that was not
    // written. When indexing fails, the file stays.
    note_index::index_note(conn, {restored.file_path, restored.title, *side.text});
  } catch (const db::DbError& e) {
    throw Error(std::string("索引恢复笔记失败: ") + e.what());
  }
  return restored;
}

}  // namespace quillora::sync::conflicts
