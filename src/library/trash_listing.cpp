/*
 * Reads the trash rows that belong to one notes root and turns each into a TrashListing whose
 * title is derived from the original path. The root is matched in SQL both as an exact path and as
 * a prefix. Preparing the statement is kept apart from reading it because the two report failure
 * differently.
 */
#include "library/trash_listing.h"

#include <optional>

#include "core/error.h"
#include "core/path_text.h"
#include "db/note_paths.h"

namespace quillora::trash_listing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTrashFallbackTitle = "回收项目";

// The last path component is the title, so /n/a/b.md gives b.md. An empty path, or one ending in a
// slash, has no file name and takes the fallback.
std::string trash_title(const std::string& original_path) {
  const fs::path path(original_path);
  const auto name = path.filename().string();
  if (name.empty() || name == "..") return kTrashFallbackTitle;
  return name;
}

}  // namespace

void to_json(Json& j, const TrashListing& t) {
  j = Json{{"id", t.id},
           {"title", t.title},
           {"original_path", t.original_path},
           {"kind", t.kind},
           {"deleted_at", t.deleted_at}};
}

std::vector<TrashListing> list_trash(db::Connection& conn, const fs::path& notes_root) {
  const std::string root = db::normalize_note_path(path_text::path_to_text(notes_root));
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps siblings out: with root /n, /n/a.md matches and /n2/a.md does not.
  prefix += '/';
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] {
      return conn.prepare_cached(
          "SELECT id, kind, original_path, deleted_at FROM trash_entries "
          "WHERE original_path = ?1 OR substr(original_path, 1, length(?2)) = ?2 COLLATE NOCASE "
          "ORDER BY julianday(deleted_at) DESC, deleted_at DESC");
    }));
  } catch (const db::DbError& e) {
    throw Error(std::string("获取回收站列表失败: ") + e.what());
  }
  return db::translate_errors([&] {
    (*stmt)->bind(1, root);
    (*stmt)->bind(2, prefix);
    std::vector<TrashListing> out;
    while ((*stmt)->executeStep()) {
      auto original = db::column_text(**stmt, 2);
      out.push_back(TrashListing{db::column_text(**stmt, 0), trash_title(original), original,
                                 db::column_text(**stmt, 1), db::column_text(**stmt, 3)});
    }
    return out;
  });
}

}  // namespace quillora::trash_listing
