/*
 * Turns one note's wiki-link targets into backlinks rows and reads such rows back.
 * update_backlinks clears the source's old rows, sends each target through resolve_link, which
 * tries paths before titles, and inserts a row for each target that finds a note. The readers join
 * notes at both ends, so a link with a trashed or missing note at either end is left out of the
 * results while its row stays in the table.
 */
#include "db/note_links.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/wiki_links.h"

namespace quillora::db {

void to_json(Json& j, const Backlink& v) {
  j = Json{{"source_note_id", v.source_note_id},
           {"source_title", v.source_title},
           {"source_file_path", v.source_file_path},
           {"context", v.context}};
}

}  // namespace quillora::db

namespace quillora::db::queries {

// Titles may repeat: the statement has no ORDER BY and only its first row is read, so callers must
// not count on which of several notes they get.
std::optional<std::string> note_ids_by_title(Connection& conn, const std::string& title) {
  return translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached("SELECT id FROM notes WHERE title = ?1");
    stmt->bind(1, title);
    if (!stmt->executeStep()) return std::nullopt;
    return column_text(*stmt, 0);
  });
}

namespace {

std::optional<std::string> resolve_link(Connection& conn, const std::string& source_id,
                                        const std::string& target) {
  // A target as extract_wiki_links gives it reads back unchanged; a whole
  // inside is cut as the grammar cuts it.
  const std::string name = wiki_links::target_of(target);
  // A target with no name part points into the note it stands in, so it resolves to the source
  // itself.
  if (name.empty()) return source_id;

  std::string link_path = name;
  std::replace(link_path.begin(), link_path.end(), '\\', '/');
  // The ending is tested on a lowered copy, so "Plan.MD" is kept as it is and does not become
  // "Plan.MD.md".
  std::string path_pattern =
      text::to_lower_full(link_path).ends_with(".md") ? link_path : link_path + ".md";
  // The leading slash makes the suffix match start at a folder boundary: "/Plan.md" fits
  // "work/Plan.md" but not "work/MyPlan.md".
  std::string suffix_pattern = "/" + path_pattern;

  std::vector<std::string> found = translate_errors([&] {
    // Either match implies that the note's file name (the text after the
    // last "/") equals the pattern's, up to ASCII case: that narrowing goes
    // through idx_notes_file_name, so no row is scanned. lower() and NOCASE
    // both fold ASCII only.
    auto stmt = conn.prepare_cached(
        "SELECT id FROM notes WHERE is_trashed=FALSE AND "
        "substr(file_path, length(rtrim(file_path, replace(file_path, '/', ''))) + 1) = ?3 COLLATE NOCASE "
        "AND (lower(file_path)=lower(?1) OR lower(substr(file_path,-length(?2)))=lower(?2)) LIMIT 2");
    stmt->bind(1, path_pattern);
    stmt->bind(2, suffix_pattern);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole pattern is the file
    // name; "work/Plan.md" gives "Plan.md".
    stmt->bind(3, path_pattern.substr(path_pattern.rfind('/') + 1));
    std::vector<std::string> ids;
    while (stmt->executeStep()) ids.push_back(column_text(*stmt, 0));
    return ids;
  });
  // Two rows are enough to tell a unique match from an ambiguous one, hence the LIMIT 2 above.
  if (found.size() == 1) return found.front();
  if (found.size() > 1) return std::nullopt;  // ambiguous
  // A target that names a folder is a path only; the title is tried for bare names alone.
  if (link_path.find('/') != std::string::npos) return std::nullopt;
  std::string title = link_path;
  if (title.ends_with(".md")) title.resize(title.size() - 3);
  return note_ids_by_title(conn, title);
}

}  // namespace

void update_backlinks(Connection& conn, const std::string& source_note_id,
                      const std::vector<std::string>& targets) {
  // Deleting first drops links that are no longer in the text; with no targets, this is all that
  // happens.
  translate_errors([&] {
    auto del = conn.prepare_cached("DELETE FROM backlinks WHERE source_note_id = ?1");
    del->bind(1, source_note_id);
    del->exec();
  });
  for (const auto& target : targets) {
    auto target_id = resolve_link(conn, source_note_id, target);
    if (!target_id) continue;
    translate_errors([&] {
      auto ins = conn.prepare_cached(
          "INSERT OR IGNORE INTO backlinks (source_note_id, target_note_id) VALUES (?1, ?2)");
      ins->bind(1, source_note_id);
      ins->bind(2, *target_id);
      ins->exec();
    });
  }
}

std::vector<BacklinkPair> backlink_pairs(Connection& conn) {
  std::vector<BacklinkPair> out;
  // The views die when the visit returns, so both ids are copied into strings here.
  each_backlink_pair(conn, [&](std::string_view source, std::string_view target) {
    out.push_back({std::string(source), std::string(target)});
  });
  return out;
}

void each_backlink_pair(Connection& conn,
                        const std::function<void(std::string_view source, std::string_view target)>& visit) {
  // visit runs while the statement is still open, and an exception it throws ends the walk.
  translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT DISTINCT b.source_note_id, b.target_note_id FROM backlinks b "
                           "JOIN notes src ON src.id = b.source_note_id "
                           "JOIN notes tgt ON tgt.id = b.target_note_id "
                           "WHERE src.is_trashed = FALSE AND tgt.is_trashed = FALSE");
    while (stmt.executeStep()) visit(column_view(stmt, 0), column_view(stmt, 1));
  });
}

std::vector<Backlink> backlinks_of(Connection& conn, const std::string& target_note_id) {
  // Newest links come first. COALESCE is there because column_text rejects a value that is not
  // text, and a NULL context would otherwise fail the whole list.
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT n.id, n.title, n.file_path, COALESCE(b.context, '') "
                           "FROM backlinks b JOIN notes n ON n.id = b.source_note_id "
                           "JOIN notes tgt ON tgt.id = b.target_note_id "
                           "WHERE b.target_note_id = ?1 AND n.is_trashed = FALSE "
                           "AND tgt.is_trashed = FALSE ORDER BY b.created_at DESC");
    stmt.bind(1, target_note_id);
    std::vector<Backlink> out;
    while (stmt.executeStep()) {
      out.push_back({column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2),
                     column_text(stmt, 3)});
    }
    return out;
  });
}

}  // namespace quillora::db::queries
