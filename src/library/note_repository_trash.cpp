// Note trash, tombstones and restore.
#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/durable_file.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/uuid.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "library/library_paths.h"
#include "library/own_names.h"
#include "library/note_repository.h"
#include "library/sync_intents.h"
#include "library/transaction.h"
#include "library/trash_resources.h"

namespace fs = std::filesystem;
namespace queries = quillora::db::queries;

namespace quillora::note_repository {

using db::normalize_note_path;

namespace {

std::string slashed(std::string t) {
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

// Highest intent id so far. On an empty table COALESCE still yields one row, with 0.
std::int64_t intent_watermark(db::Connection& conn) {
  return library::sql([&] {
    SQLite::Statement q(conn.sqlite(), "SELECT COALESCE(MAX(id),0) FROM sync_local_intents");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

// Runs when the files already lie in the trash entry and brings rows, sync records and manifest in
// line with that in one transaction. A throw skips the commit, and trash_note then moves the files
// back.
void record_trashed_note(db::Connection& conn, const fs::path& note, const std::string& note_text,
                         const std::string& new_text, const std::optional<fs::path>& root,
                         std::string_view bytes, const std::string& entry_id,
                         trash_resources::ResourceManifest& manifest,
                         const trash_resources::ResourceMoveGuard& guard,
                         const std::optional<std::string>& target_id, const fs::path& entry) {
  library::Transaction tx(conn);
  // Taken before any tombstone is recorded, so that the ids above it are the intents added by this
  // call.
  const std::int64_t watermark = intent_watermark(conn);
  auto id = library::sql([&] { return queries::note_id_by_path(conn, note_text); });
  // A deletion another device made is applied to the file even when the
  // index never held it; the entry then lists no note.
  if (!id && !target_id) throw RepositoryError::validation("笔记索引不存在");
  if (id) {
    int changed = library::sql([&] {
      SQLite::Statement u(conn.sqlite(),
                          "UPDATE notes SET file_path = ?1, is_trashed = TRUE, updated_at = datetime('now') "
                          "WHERE id = ?2 AND is_trashed = FALSE");
      u.bind(1, new_text);
      u.bind(2, *id);
      return u.exec();
    });
    // The row was found a moment ago, so no change here means that it is already marked as
    // trashed.
    if (changed != 1) throw RepositoryError::conflict("笔记已被其他操作移动或删除");
  }
  std::optional<std::string> rel;
  if (root) rel = record_tombstone(conn, note, *root, bytes);
  library::sql([&] {
    SQLite::Statement ins(conn.sqlite(),
                          "INSERT INTO trash_entries (id, kind, original_path, trash_path, note_ids, sync_rel_path) "
                          "VALUES (?1, 'note', ?2, ?3, ?4, ?5)");
    ins.bind(1, entry_id);
    ins.bind(2, normalize_note_path(note_text));
    ins.bind(3, new_text);
    // A JSON list such as ["n1"], or [] for a file the index did not hold. record_restored_entry
    // walks this list to find the rows to bring back.
    ins.bind(4, (id ? Json::array({*id}) : Json::array()).dump());
    if (rel) ins.bind(5, *rel);
    else ins.bind(5);
    ins.exec();
  });
  if (root) {
    manifest.sync_paths.push_back(*rel);
    // These files have already moved: the bytes are read at their new place, while the tombstone
    // names the path they left.
    for (const auto& f : guard.sync_files) {
      std::string fbytes = read_file_bytes(f.to);
      manifest.sync_paths.push_back(record_tombstone(conn, f.from, *root, fbytes));
    }
  }
  // Marks the new intents as known to the target that asked for the deletion. With a watermark of
  // 41 and new intents 42 and 43, both are acknowledged for it; other targets get no such mark.
  if (target_id) {
    library::sql([&] {
      SQLite::Statement ack(conn.sqlite(),
                            "INSERT OR IGNORE INTO sync_intent_ack(target_id,intent_id) "
                            "SELECT ?1,id FROM sync_local_intents WHERE id>?2");
      ack.bind(1, *target_id);
      ack.bind(2, watermark);
      ack.exec();
    });
  }
  // Written after the sync paths are complete and before the commit, so a failed write still
  // prevents the rows from being committed.
  trash_resources::write_resource_manifest(entry, manifest);
  tx.commit();
}

// One trash_entries row. note_ids is JSON text, and sync_rel_path is empty when the note was
// trashed without a notes root.
struct EntryRow {
  std::string kind, original_path, trash_path, note_ids;
  std::optional<std::string> sync_rel_path;
};

// Expects the files to be back in place already, since it hashes them from disk. Row changes, log
// changes and the removal of the entry share one transaction; a throw leaves it uncommitted and
// the caller moves the files back.
void record_restored_entry(db::Connection& conn, const EntryRow& e,
                           const std::vector<std::string>& manifest_paths, std::string_view entry_id) {
  library::Transaction tx(conn);
  Json ids;
  try {
    ids = json::parse_strict(e.note_ids);
  } catch (const json::ParseError& ex) {
    throw RepositoryError::serialization(ex.what());
  }
  if (!ids.is_array()) throw RepositoryError::serialization("invalid type: expected a sequence");
  // An empty list is valid and touches no note row; the logs and the entry are still handled
  // below.
  for (const auto& idv : ids) {
    if (!idv.is_string()) throw RepositoryError::serialization("invalid type: expected a string");
    const std::string id = idv.get<std::string>();
    std::string file_path = library::sql([&] {
      SQLite::Statement q(conn.sqlite(), "SELECT file_path FROM notes WHERE id = ?1 AND is_trashed = TRUE");
      q.bind(1, id);
      if (!q.executeStep()) throw RepositoryError::database(kNoRowsText);
      return q.getColumn(0).getString();
    });
    std::string new_path;
    if (e.kind == "directory") {
      // Carries the note's place inside the trashed folder over to the original one: trash path
      // /t/d, file /t/d/s/a.md and original /n/d give /n/d/s/a.md.
      auto rel = library::relative_components(normalize_note_path(e.trash_path), normalize_note_path(file_path));
      if (!rel) throw RepositoryError::validation("回收目录中的笔记路径无效");
      fs::path p(e.original_path);
      for (const auto& c : *rel) p /= c;
      new_path = p.native();
    } else {
      new_path = e.original_path;
    }
    int changed = library::sql([&] {
      SQLite::Statement u(conn.sqlite(),
                          "UPDATE notes SET file_path = ?1, is_trashed = FALSE, updated_at = datetime('now') "
                          "WHERE id = ?2 AND is_trashed = TRUE");
      u.bind(1, library::canonical_text(new_path));
      u.bind(2, id);
      return u.exec();
    });
    if (changed != 1) throw RepositoryError::conflict("回收笔记状态已发生变化");
  }
  library::sql([&] {
    SQLite::Statement d(conn.sqlite(), "DELETE FROM deleted_log WHERE rel_path = ?1");
    if (e.sync_rel_path) {
      d.bind(1, *e.sync_rel_path);
      d.exec();
      // SQLite refuses new bindings on a statement that has run until it is reset, and this one is
      // reused for each path.
      d.reset();
    }
    for (const auto& p : manifest_paths) {
      d.bind(1, p);
      d.exec();
      d.reset();
    }
  });
  if (e.sync_rel_path) {
    // The notes root is not stored, so it is found by climbing one level for each component of the
    // relative path: /n/a/b.md with a/b.md climbs two levels to /n. Reaching the top of the file
    // system first means that the two do not fit together.
    std::size_t n = library::path_components(*e.sync_rel_path).size();
    fs::path root(e.original_path);
    for (std::size_t i = 0; i < n; ++i) {
      if (!root.has_parent_path() || root.parent_path() == root)
        throw RepositoryError::validation("恢复记录中的笔记库路径无效");
      root = root.parent_path();
    }
    std::vector<std::string> all = manifest_paths;
    all.push_back(*e.sync_rel_path);
    for (const auto& rel : all) {
      const fs::path file = root / rel;
      std::error_code ec;
      // A path with no file on disk now gets neither a restored_log row nor a restore intent.
      if (!fs::is_regular_file(fs::status(file, ec))) continue;
      const std::string h = hash::sha256_hex(read_file_bytes(file));
      library::sql([&] {
        SQLite::Statement r(conn.sqlite(), "INSERT OR REPLACE INTO restored_log(rel_path, last_hash) VALUES (?1, ?2)");
        r.bind(1, rel);
        r.bind(2, h);
        r.exec();
        library::record_local_intent(conn, root, rel, "restore", h);
      });
    }
  }
  library::sql([&] {
    SQLite::Statement d(conn.sqlite(), "DELETE FROM trash_entries WHERE id = ?1");
    d.bind(1, std::string(entry_id));
    d.exec();
  });
  tx.commit();
}

}  // namespace

// Records a deletion for sync and returns the path relative to the root. It opens no transaction;
// the callers here run it inside theirs. The bytes are passed in because the file has usually
// moved away by then.
std::string record_tombstone(db::Connection& conn, const fs::path& file, const fs::path& root,
                             std::string_view bytes) {
  const std::string rel = sync_rel_path(file, root);
  const std::string bytes_hash = hash::sha256_hex(bytes);
  library::sql([&] {
    // deleted_log prefers the hash stored in sync_state and falls back to the given bytes when
    // there is none or it is empty. The intent further down takes the hash of the bytes in either
    // case.
    std::string h = bytes_hash;
    {
      SQLite::Statement q(conn.sqlite(), "SELECT last_hash FROM sync_state WHERE rel_path = ?1");
      q.bind(1, rel);
      if (q.executeStep() && !q.getColumn(0).isNull()) {
        std::string stored = q.getColumn(0).getString();
        if (!stored.empty()) h = stored;
      }
    }
    // A path just deleted must not stay listed as restored; record_restored_entry clears
    // deleted_log in the same way for the opposite direction.
    SQLite::Statement d(conn.sqlite(), "DELETE FROM restored_log WHERE rel_path = ?1");
    d.bind(1, rel);
    d.exec();
    SQLite::Statement ins(conn.sqlite(),
                          "INSERT OR REPLACE INTO deleted_log (rel_path, deleted_at, synced, last_hash) "
                          "VALUES (?1, datetime('now'), 0, ?2)");
    ins.bind(1, rel);
    ins.bind(2, h);
    ins.exec();
    library::record_local_intent(conn, root, rel, "delete", bytes_hash);
  });
  return rel;
}

// Moves the private resources first, then the note, then records both. Each failure path puts back
// what had moved before the error goes on. Returns the sync paths gathered in the manifest.
std::vector<std::string> trash_note(db::Connection& conn, const fs::path& note,
                                    const std::optional<fs::path>& notes_root,
                                    const std::optional<std::string>& sync_target_id) {
  if (!note.has_parent_path()) throw RepositoryError::validation("笔记路径缺少父目录");
  if (!note.has_filename()) throw RepositoryError::validation("笔记路径缺少文件名");
  const std::string entry_id = uuid::new_v4();
  // A fresh id gives each trashing its own folder, so two notes of the same name do not collide in
  // the trash.
  const fs::path entry = note.parent_path() / own_names::kTrash / entry_id;
  // Read before the move, since both the resource search and the tombstone need these bytes.
  const std::string bytes = read_file_bytes(note);
  std::error_code ec;
  platform::durable_file::create_folders(entry, ec);
  if (ec) throw RepositoryError::io(ec);
  const fs::path new_path = entry / note.filename();
  std::optional<trash_resources::PrivateResources> res;
  try {
    res.emplace(trash_resources::move_private_resources(note, bytes, notes_root.value_or(note.parent_path()),
                                                        entry));
  } catch (...) {
    trash_resources::remove_entry_leftovers(entry);
    throw;
  }
  if (auto rerr = rename_no_replace(note, new_path)) {
    // Destroying res first lets its uncommitted guard act while the entry folder still exists; the
    // leftovers are cleared after that.
    res.reset();
    trash_resources::remove_entry_leftovers(entry);
    throw RepositoryError(ErrorKind::io, "移动到回收站失败: " + error_text::io(rerr));
  }
  const std::string note_text = path_text::path_to_text(note);
  const std::string new_text = slashed(path_text::path_to_text(new_path));
  try {
    record_trashed_note(conn, note, note_text, new_text, notes_root, bytes, entry_id, res->manifest, res->guard,
                        sync_target_id, entry);
  } catch (...) {
    res.reset();
    // If the note cannot go back, its own error is thrown and the entry folder is left alone,
    // because the note is still inside it.
    if (auto back = rename_no_replace(new_path, note)) throw RepositoryError::io(back);
    trash_resources::remove_entry_leftovers(entry);
    throw;
  }
  // Done after the rows are committed; until then the guard must be able to undo the resource
  // moves.
  res->guard.commit();
  return std::move(res->manifest.sync_paths);
}

// Reverses trash_note: the file goes back first, then its resources, then the rows. The entry's
// leftovers are removed once all of that has held.
void restore_trash_entry(db::Connection& conn, std::string_view entry_id) {
  EntryRow e = library::sql([&] {
    SQLite::Statement q(conn.sqlite(),
                        "SELECT kind, original_path, trash_path, note_ids, sync_rel_path FROM trash_entries WHERE id = ?1");
    q.bind(1, std::string(entry_id));
    if (!q.executeStep()) throw RepositoryError::validation("回收记录不存在");
    // The column numbers follow the SELECT list and the order of the fields in EntryRow; the three
    // must change together.
    EntryRow r{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
               q.getColumn(3).getString(), std::nullopt};
    if (!q.getColumn(4).isNull()) r.sync_rel_path = q.getColumn(4).getString();
    return r;
  });
  const fs::path original(e.original_path);
  const fs::path trash(e.trash_path);
  if (exists_following(original)) throw RepositoryError::conflict("原位置已经存在同名笔记");
  if (!original.has_parent_path()) throw RepositoryError::validation("笔记路径缺少父目录");
  // Links are not followed here, so a trashed link is found even if it points nowhere, whereas the
  // check on the original path ignores a dangling link.
  if (!exists_no_follow(trash)) throw RepositoryError::validation("回收站中未找到该笔记");
  std::error_code ec;
  // The original folder may have been removed since the note was trashed, so it is made again.
  platform::durable_file::create_folders(original.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  if (auto rerr = rename_no_replace(trash, original)) {
    if (rerr.value() == EEXIST) throw RepositoryError::conflict("原位置已经存在同名笔记");
    throw RepositoryError::io(rerr);
  }
  const fs::path entry = trash.has_parent_path() ? trash.parent_path() : original.parent_path();
  std::optional<trash_resources::RestoredResources> res;
  try {
    res.emplace(trash_resources::restore_resources(original.parent_path(), entry));
    record_restored_entry(conn, e, res->sync_paths, entry_id);
  } catch (...) {
    // Undone in reverse: the resources' guard goes first, then the note returns to the trash path
    // that its uncommitted row still names.
    res.reset();
    platform::durable_file::rename_back(original, trash);
    throw;
  }
  // The guard is committed before the entry is cleared, because undoing would need the entry
  // folder.
  res->guard.commit();
  trash_resources::remove_entry_leftovers(entry);
}

}  // namespace quillora::note_repository
