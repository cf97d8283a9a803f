// Note move, rename and copy.
#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/durable_file.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "core/note_text.h"
#include "db/note_rows.h"
#include "library/library_paths.h"
#include "library/note_repository.h"
#include "library/resource_dirs.h"
#include "library/sync_intents.h"
#include "library/transaction.h"

namespace fs = std::filesystem;
namespace queries = quillora::db::queries;

namespace quillora::library_metadata {

// Logs the move of a tag sidecar as a delete of the old path plus a restore of the new one. It
// opens no transaction itself: update_moved_note_rows calls it inside its own, so a throw here
// also keeps the note's row changes from being committed. The target is read back from disk, so
// the sidecar must already lie at its new place.
void record_sidecar_move(const TagSidecarMove& move, db::Connection& conn, const fs::path& root) {
  if (!move.armed) return;
  note_repository::record_tombstone(conn, move.source_sidecar, root, move.previous_bytes);
  std::string bytes = note_repository::read_file_bytes(move.target_sidecar);
  // Both sides go through canonical_text so that they are compared in one form. No result, or an
  // empty one, leaves no path to log and is refused.
  auto rel = library::relative_components(library::canonical_text(root), library::canonical_text(move.target_sidecar));
  if (!rel || rel->empty()) throw note_repository::RepositoryError::validation("标签移动路径无效");
  std::string rel_path = library::join_components(*rel);
  library::sql([&] { library::record_local_intent(conn, root, rel_path, "restore", sha256_hex(bytes)); });
}

}  // namespace quillora::library_metadata

namespace quillora::note_repository {

using db::normalize_note_path;

namespace {

using resource_dirs::NoteResourceDir;

NoteResourceDir resource_pair(const fs::path& note) {
  auto r = resource_dirs::note_resource_dir(note, library::canonical_text(note));
  if (!r) throw RepositoryError::validation(r.error());
  return *r;
}

// Both failures get kind io and the caller's prefix. Callers run this before they change anything
// on disk, so a note that is not UTF-8 is refused with nothing to undo.
std::string read_utf8_note(const fs::path& p, std::string_view failure_prefix) {
  auto bytes = try_read_file(p);
  if (!bytes) throw RepositoryError(ErrorKind::io, std::string(failure_prefix) + error_text::io(bytes.error()));
  if (!text::is_valid_utf8(*bytes))
    throw RepositoryError(ErrorKind::io, std::string(failure_prefix) + "stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// Errors are dropped because this runs from destructors, where a failed clean-up must not replace
// the error already on its way.
void remove_tree(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Undo ladder of a note move: each step registered is reverted, newest first,
// unless the move is committed.
struct MovePlacement {
  // move_note fills this struct by position, so a new or reordered field means changing that
  // initialiser too. note_moved and dir_moved are raised right after their rename succeeds, so the
  // destructor reverts just what happened.
  fs::path source, target;
  std::optional<NoteResourceDir> source_dir;  // set when the own folder was renamed
  fs::path target_dir;
  bool note_moved = false;
  bool dir_moved = false;
  // Says that the target resource folder belongs to this move. move_note lowers it again when the
  // folder rename fails, since whatever lies there may then be someone else's and must survive the
  // undo.
  bool target_dir_in_use = false;
  bool committed = false;
  std::vector<fs::path> made_folders;  // folders this move created, outermost first
  ~MovePlacement() {
    if (committed) return;
    // An own folder goes back whole. Without one, the target folder holds just adopted copies and
    // can be deleted. note_moved is asked first because nothing was put there if the note itself
    // did not move.
    if (dir_moved) platform::durable_file::rename_back(target_dir, source_dir->dir);
    else if (target_dir_in_use && note_moved) remove_tree(target_dir);
    std::error_code ec;
    if (target_dir_in_use) fs::remove(target_dir.parent_path(), ec);  // only when left empty
    // If something new has taken the source name meanwhile, this rename refuses and the note stays
    // at the target rather than overwriting it.
    if (note_moved) rename_no_replace(target, source);
    for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) fs::remove(*it, ec);  // only when empty
  }
};

// The folders create_directories(dir) would make, outermost first.
std::vector<fs::path> missing_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Walks upwards until something exists, then the result is reversed. With /n present, /n/a/b
  // collects /n/a/b and /n/a and returns /n/a, /n/a/b. Links are not followed, so a dangling link
  // counts as present and is not listed.
  for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    out.push_back(p);
  }
  return {out.rbegin(), out.rend()};
}

// What a moved or copied note does with resources: whether it has its own
// folder, which outside resources it adopts, and the folder rename its links
// need. Refuses when the target's resource folder is taken.
struct NoteResourcePlan {
  // move_note and copy_note unpack these fields by position with structured bindings, so their
  // order is part of the contract.
  bool own = false;
  AdoptionPlan plan;
  bool in_use = false;
  std::optional<std::pair<std::string, std::string>> folders;
};

// Reads the disk but changes nothing, so both callers can still refuse without an undo. A status
// error on the source folder counts as having no own folder.
NoteResourcePlan plan_note_resources(const fs::path& source, const std::string& content,
                                     const NoteResourceDir& src_pair, const NoteResourceDir& dst_pair) {
  NoteResourcePlan out;
  std::error_code ec;
  out.own = fs::is_directory(fs::status(src_pair.dir, ec));
  out.plan = plan_resource_adoption(source, content, out.own ? std::optional(src_pair) : std::nullopt, dst_pair);
  // A taken target folder matters just when something will be put into it; a note without
  // resources may land beside an existing one. When both relative folder names are equal, the
  // links already read right and no folder rewrite is planned.
  if (out.own || !out.plan.empty()) {
    if (exists_following(dst_pair.dir)) throw RepositoryError::conflict("目标位置已存在同名笔记资源目录");
    out.in_use = true;
    if (out.own && src_pair.rel != dst_pair.rel) out.folders = std::pair(src_pair.rel, dst_pair.rel);
  }
  return out;
}

}  // namespace

// REPLACE lets a row stored as n\a.md match n/a.md. Exactly one row must change: none or several
// throws, and the caller's open transaction is then left uncommitted.
void update_note_path(db::Connection& conn, std::string_view old_text, std::string_view new_text) {
  SQLite::Statement u(conn.sqlite(),
                      "UPDATE notes SET file_path = ?1, updated_at = datetime('now') "
                      "WHERE REPLACE(file_path, '\\', '/') = ?2");
  u.bind(1, normalize_note_path(new_text));
  u.bind(2, normalize_note_path(old_text));
  if (u.exec() != 1) throw db::no_rows_error();
}

// Puts the path, title, text, character index and sync records of a move into one transaction. The
// path changes first because the later UPDATE and the id lookup find the row by its target path.
void update_moved_note_rows(db::Connection& conn, std::string_view source_text, std::string_view target_text,
                            std::string_view new_title, std::string_view new_content,
                            const std::optional<fs::path>& notes_root, const fs::path& source,
                            std::string_view old_content, const library_metadata::TagSidecarMove& sidecar) {
  library::Transaction tx(conn);
  library::sql([&] {
    update_note_path(conn, source_text, target_text);
    SQLite::Statement u(conn.sqlite(),
                        "UPDATE notes SET title = ?1, content = ?2, word_count = ?3 "
                        "WHERE REPLACE(file_path, '\\', '/') = ?4");
    u.bind(1, std::string(new_title));
    u.bind(2, std::string(new_content));
    u.bind(3, static_cast<std::int64_t>(note_text::word_count(new_content)));
    u.bind(4, normalize_note_path(target_text));
    u.exec();
    if (auto id = queries::note_id_by_path(conn, target_text))
      queries::index_cjk_chars(conn, *id, new_title, new_content);
  });
  // The tombstone takes the old text, since those are the bytes that lay at the source path;
  // new_content may already have rewritten links. Without a notes root neither the note nor its
  // sidecar gets a sync record.
  if (notes_root) {
    record_tombstone(conn, source, *notes_root, old_content);
    library_metadata::record_sidecar_move(sidecar, conn, *notes_root);
  }
  tx.commit();
}

// Checks and plans first, then renames the note, renames its resource folder, copies adopted
// files, rewrites the text and updates the rows last. Until the rows are committed, a throw
// unwinds the guards in reverse order of declaration. Returns the text the note now holds.
std::string move_note(db::Connection& conn, const fs::path& source, const fs::path& target,
                      const std::optional<fs::path>& notes_root, const std::optional<std::string>& title) {
  // An early answer before any work. rename_no_replace below is what settles it, as a file can
  // appear in between, and it also refuses a dangling link that this check does not see.
  if (exists_following(target)) throw RepositoryError::conflict("目标位置已存在同名笔记");
  const NoteResourceDir src_pair = resource_pair(source);
  const NoteResourceDir dst_pair = resource_pair(target);
  const std::string content = read_utf8_note(source, "读取待移动笔记失败: ");
  // Asked before anything moves, because update_note_path would fail later on a note that has no
  // row.
  if (!library::sql([&] { return queries::note_id_by_path(conn, path_text::path_to_text(source)); }))
    throw RepositoryError::validation("笔记索引不存在");
  library_metadata::TagSidecarMove sidecar = library_metadata::move_tags_sidecar(source, target);
  std::error_code ec;
  auto [own, plan, in_use, folders] = plan_note_resources(source, content, src_pair, dst_pair);
  std::string new_content = rewrite_resource_refs(content, folders, plan);
  if (title) new_content = ensure_title_heading(*title, new_content);

  MovePlacement place{source, target, std::nullopt, dst_pair.dir, false, false, false, false, {}};
  // Must be listed before create_folders runs; afterwards they would exist and the undo could not
  // tell them from older folders.
  place.made_folders = missing_folders(target.parent_path());
  platform::durable_file::create_folders(target.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  place.target_dir_in_use = in_use;
  if (auto rerr = rename_no_replace(source, target)) {
    if (rerr.value() == EEXIST) throw RepositoryError::conflict("目标位置已存在同名笔记");
    throw RepositoryError(ErrorKind::io, "重命名笔记失败: " + error_text::io(rerr));
  }
  place.note_moved = true;
  if (own) {
    platform::durable_file::create_folders(dst_pair.dir.parent_path(), ec);
    if (ec) {
      // Lowered so that the undo neither deletes the target folder nor tries to remove its parent;
      // the note alone is renamed back.
      place.target_dir_in_use = false;
      throw RepositoryError(ErrorKind::io, "创建目标资源目录失败: " + error_text::io(ec));
    }
    if (auto rerr = rename_no_replace(src_pair.dir, dst_pair.dir)) {
      place.target_dir_in_use = false;
      if (rerr.value() == EEXIST) throw RepositoryError::conflict("目标位置已存在同名笔记资源目录");
      throw RepositoryError(ErrorKind::io, "移动笔记图片资源失败: " + error_text::io(rerr));
    }
    // Set before dir_moved, because the destructor reads source_dir once that flag is up.
    place.source_dir = src_pair;
    place.dir_moved = true;
  }
  // Has to follow the folder rename: copying first would create the target folder, and the rename
  // would then fail with EEXIST.
  std::vector<fs::path> copies = copy_adopted_resources(plan);
  struct CopiesGuard {
    // Declared after place, so on a throw the copies are removed while the folder is still at the
    // target, before it is renamed back without them.
    std::vector<fs::path>* list;
    bool done = false;
    ~CopiesGuard() { if (!done) remove_copied_resources(*list); }
  } copies_guard{&copies};
  std::optional<AtomicWrite> write;
  // The note already lies at the target, so the backup holds its original bytes. Being declared
  // last, write is undone first: the old text returns to the target name and then place renames
  // the file back to the source.
  if (new_content != content) write.emplace(write_file_atomically(target, new_content));
  const std::string new_title = note_title_from_path(target);
  update_moved_note_rows(conn, path_text::path_to_text(source), path_text::path_to_text(target), new_title,
                         new_content, notes_root, source, content, sidecar);
  // The rows are committed, so from here the undo steps are switched off one after another.
  if (write) atomic_write_cleanup(*write);
  copies_guard.done = true;
  place.committed = true;
  sidecar.commit();
  // This parent can hold other notes' resource folders too; remove deletes it just when it is
  // empty, and the error otherwise is ignored.
  if (own) fs::remove(src_pair.dir.parent_path(), ec);
  return new_content;
}

std::string copy_note(db::Connection& conn, const fs::path& source, const fs::path& target) {
  if (exists_following(target)) throw RepositoryError::conflict("目标位置已存在同名笔记");
  const std::string content = read_utf8_note(source, "读取待复制笔记失败: ");
  const NoteResourceDir src_pair = resource_pair(source);
  const NoteResourceDir dst_pair = resource_pair(target);
  std::error_code ec;
  auto [own, plan, in_use, folders] = plan_note_resources(source, content, src_pair, dst_pair);
  const std::string new_content = rewrite_resource_refs(content, folders, plan);
  platform::durable_file::create_folders(target.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  struct DirGuard {
    fs::path dir;
    bool armed = false;
    ~DirGuard() { if (armed) remove_tree(dir); }
  } dir_guard{dst_pair.dir, false};
  if (own) {
    // Armed before the copy starts, so a folder copied halfway is deleted too. plan_note_resources
    // has found the target folder absent, so what the guard deletes was made here.
    dir_guard.armed = true;
    copy_resource_dir(src_pair.dir, dst_pair.dir);
  }
  dir_guard.armed = in_use;
  // The returned list is not needed, since dir_guard removes the whole target folder on failure,
  // adopted copies included.
  copy_adopted_resources(plan);
  std::optional<AtomicWrite> sidecar_write;
  const fs::path src_sidecar = library_metadata::tags_sidecar_path(source);
  if (fs::is_regular_file(fs::status(src_sidecar, ec))) {
    const fs::path dst_sidecar = library_metadata::tags_sidecar_path(target);
    if (exists_following(dst_sidecar)) throw RepositoryError::conflict("目标位置已有笔记标签数据");
    std::string bytes = library_metadata::retarget_tags_sidecar(source, target);
    sidecar_write.emplace(write_file_atomically(dst_sidecar, bytes));
  }
  // The last step that can fail here. If it throws, sidecar_write is destroyed uncommitted and
  // removes the new sidecar, and dir_guard then deletes the copied resources.
  save_note(conn, target, new_content);
  dir_guard.armed = false;
  if (sidecar_write) atomic_write_cleanup(*sidecar_write);
  return new_content;
}

}  // namespace quillora::note_repository
