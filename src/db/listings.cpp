/*
 * Turns rows of the notes table into list items, references and metadata, and writes the few
 * columns a listing can change. The readers take columns by position, so each SELECT list and its
 * reader have to change together. Folder and active listings share one column list, one order and
 * read_list_items, while lookups by id all pass through each_note_by_id. Database work runs inside
 * translate_errors, and a changed title also leads to the note's characters being indexed again.
 */
#include "db/listings.h"

#include "core/text.h"
#include "db/note_metadata.h"
#include "db/note_paths.h"
#include "db/note_rows.h"

namespace quillora::db {

void to_json(Json& j, const NoteListItem& v) {
  j = Json{{"id", v.id},
           {"title", v.title},
           {"file_path", v.file_path},
           {"created_at", v.created_at},
           {"updated_at", v.updated_at},
           {"is_pinned", v.is_pinned},
           {"note_order", v.note_order}};
}

// A note without a summary gets an explicit null, so the object has the same nine keys for each
// note.
void to_json(Json& j, const NoteMeta& v) {
  j = Json{{"id", v.id},
           {"title", v.title},
           {"file_path", v.file_path},
           {"tags", v.tags},
           {"word_count", v.word_count},
           {"is_pinned", v.is_pinned},
           {"created_at", v.created_at},
           {"updated_at", v.updated_at},
           {"ai_summary", v.ai_summary ? Json(*v.ai_summary) : Json(nullptr)}};
}

}  // namespace quillora::db

namespace quillora::db::queries {

namespace {

// Uses the default NullColumns, so a NULL time or order becomes "" or 0 and does not end the
// listing.
std::vector<NoteListItem> read_list_items(SQLite::Statement& s) {
  std::vector<NoteListItem> items;
  while (s.executeStep()) items.push_back(read_note_list_item(s));
  return items;
}

NoteRef read_note_ref(SQLite::Statement& s) {
  return NoteRef{column_text(s, 0), column_text(s, 1), column_text(s, 2)};
}

// Pinned notes come first whatever their order: a pinned note with note_order 5 precedes an
// unpinned one with 0. The leading space is needed because the text is appended straight to a
// condition.
constexpr const char* kListOrder = " ORDER BY is_pinned DESC, note_order ASC, updated_at DESC";
// The listings read idx_notes_listing alone, already in kListOrder: the row's
// path and times sit behind its content, so reading rows would walk every
// note's overflow pages.
constexpr const char* kListColumnsIndexed =
    "SELECT id, title, file_path, is_pinned, created_at, updated_at, note_order "
    "FROM notes INDEXED BY idx_notes_listing ";

// Ends the folder in exactly one slash, so that a prefix test stops at a folder boundary: "work"
// gives "work/", which matches "work/a.md" but not "workshop/a.md". If nothing is left after the
// slashes are cut, the result is "/".
std::string folder_prefix(std::string_view folder) {
  std::string prefix = db::normalize_note_path(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + '/';
}

// A prefix test on bytes: the folder text is literal and letter case
// matters, since folders differing only in case are distinct here.
constexpr const char* kInFolder =
    "substr(CAST(REPLACE(file_path, '\\', '/') AS BLOB), 1, "
    "length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)";

}  // namespace

// The null mode governs the last three columns only; id, title, path and pinning are read the same
// way in both modes.
NoteListItem read_note_list_item(SQLite::Statement& s, NullColumns nulls) {
  const bool refuse = nulls == NullColumns::refused;
  NoteListItem item;
  item.id = column_text(s, 0);
  item.title = column_text(s, 1);
  item.file_path = column_text(s, 2);
  item.is_pinned = column_bool(s, 3);
  item.created_at = refuse ? column_text(s, 4) : column_text_or_null(s, 4).value_or("");
  item.updated_at = refuse ? column_text(s, 5) : column_text_or_null(s, 5).value_or("");
  // With refused, a NULL goes on to column_int64 and is not replaced by 0 here.
  item.note_order = !refuse && s.getColumn(6).isNull() ? 0 : column_int64(s, 6);
  return item;
}

std::vector<NoteListItem> list_notes_in_folder(Connection& conn, std::string_view folder,
                                               std::optional<std::uint32_t> limit) {
  return translate_errors([&] {
    // INDEXED BY makes the prepare fail when the index is missing or cannot serve the query, so
    // the schema has to keep idx_notes_listing. The sort applies before LIMIT, which therefore
    // keeps the top rows of the listing order.
    SQLite::Statement stmt(conn.sqlite(), std::string(kListColumnsIndexed) + "WHERE is_trashed = FALSE AND " +
                                              kInFolder + kListOrder + " LIMIT ?2");
    stmt.bind(1, folder_prefix(folder));
    // SQLite reads a negative LIMIT as no limit, so one statement serves both cases; a limit of 0
    // gives no rows.
    stmt.bind(2, limit ? static_cast<std::int64_t>(*limit) : std::int64_t{-1});
    return read_list_items(stmt);
  });
}

std::vector<NoteListItem> list_active_notes(Connection& conn) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           std::string(kListColumnsIndexed) + "WHERE is_trashed = FALSE" + kListOrder);
    return read_list_items(stmt);
  });
}

// The rows come in the statement's order, not that of ids, and an id given twice yields one
// NoteRef. The callback copies the three views because they end with the call.
std::vector<NoteRef> notes_by_ids(Connection& conn, const std::vector<std::string>& ids) {
  std::vector<std::string_view> views(ids.begin(), ids.end());
  std::vector<NoteRef> out;
  each_note_by_id(conn, views, [&](std::string_view id, std::string_view title, std::string_view path) {
    out.push_back({std::string(id), std::string(title), std::string(path)});
  });
  return out;
}

void each_note_by_id(Connection& conn, const std::vector<std::string_view>& ids,
                     const std::function<void(std::string_view id, std::string_view title,
                                              std::string_view path)>& visit) {
  // An empty list runs no statement and makes no visit.
  if (ids.empty()) return;
  translate_errors([&] {
    // Bare "?" marks take the numbers 1 to N as "?1" … "?N" would; SQLite
    // looks each numbered mark up in its list of names while it codes the
    // statement, which is quadratic in the count (half a second at 15,000).
    std::string marks;
    // Two bytes per id are enough: three ids give "?,?,?", five bytes of the six reserved.
    marks.reserve(ids.size() * 2);
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i > 0 ? ",?" : "?";
    // The list may hold no more ids than the connection's limit on bound variables, beyond which
    // the statement cannot be prepared.
    SQLite::Statement stmt(conn.sqlite(), "SELECT id, title, file_path FROM notes WHERE id IN (" + marks + ")");
    // SQLite numbers parameters from 1. The temporary string is gone after this statement, so the
    // bind has to be the kind that copies its text.
    for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), std::string(ids[i]));
    while (stmt.executeStep()) visit(column_view(stmt, 0), column_view(stmt, 1), column_view(stmt, 2));
  });
}

// Trashed notes are left out here, unlike in notes_by_ids, and the order is by last update alone,
// without regard to pinning.
std::vector<NoteRef> notes_by_tag(Connection& conn, std::int64_t tag_id) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT n.id, n.title, n.file_path FROM notes n "
                           "JOIN note_tags nt ON nt.note_id = n.id "
                           "WHERE nt.tag_id = ?1 AND n.is_trashed = FALSE "
                           "ORDER BY n.updated_at DESC");
    stmt.bind(1, tag_id);
    std::vector<NoteRef> out;
    while (stmt.executeStep()) out.push_back(read_note_ref(stmt));
    return out;
  });
}

namespace {

// Text that cannot be read, a value that is not an object, and a missing or non-string key all
// count as no summary, so odd metadata does not fail the row.
std::optional<std::string> parse_ai_summary(const std::string& text) {
  const auto parsed = read_stored_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("ai_summary");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string summary = it->get<std::string>();
  // Trimming serves only the test for blank text; the summary is returned with its own spaces. The
  // name before "::" is looked up among namespaces and types, so the parameter called text does
  // not hide the namespace.
  if (text::trim_white_space(summary).empty()) return std::nullopt;
  return summary;
}

}  // namespace

std::vector<std::string> parse_tag_list(const std::string& text) {
  const auto parsed = read_stored_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& element : *parsed) {
    // One element of another type drops the whole list: ["a", 1] gives no tags, not just "a".
    if (!element.is_string()) return {};
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

// kNoteMetaColumns replaces a NULL in tags or metadata with "[]" or "{}", so columns 3 and 8
// arrive as JSON text for such notes too.
NoteMeta parse_note_meta(SQLite::Statement& row) {
  NoteMeta meta;
  meta.id = column_text(row, 0);
  meta.title = column_text(row, 1);
  meta.file_path = column_text(row, 2);
  meta.tags = parse_tag_list(column_text(row, 3));
  meta.word_count = column_u32(row, 4);
  meta.is_pinned = column_bool(row, 5);
  meta.created_at = column_text(row, 6);
  meta.updated_at = column_text(row, 7);
  meta.ai_summary = parse_ai_summary(column_text(row, 8));
  return meta;
}

std::vector<NoteMeta> list_note_meta(Connection& conn) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), std::string(kNoteMetaColumns) +
                                              " FROM notes WHERE is_trashed = FALSE "
                                              "ORDER BY updated_at DESC");
    std::vector<NoteMeta> out;
    while (stmt.executeStep()) out.push_back(parse_note_meta(stmt));
    return out;
  });
}

// There is no filter on the trash flag, so a trashed note is found as well.
std::optional<NoteMeta> note_meta_by_id(Connection& conn, const std::string& id) {
  // The return type is spelled out because the two returns, nullopt and a NoteMeta, would not
  // deduce to one type.
  return translate_errors([&]() -> std::optional<NoteMeta> {
    auto stmt = conn.prepare_cached(std::string(kNoteMetaColumns) + " FROM notes WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->executeStep()) return std::nullopt;
    return parse_note_meta(*stmt);
  });
}

// The statement leaves updated_at alone, so moving a note by hand does not make it look edited.
void set_note_order(Connection& conn, const std::string& id, std::int64_t order) {
  translate_errors([&] {
    auto stmt = conn.prepare_cached("UPDATE notes SET note_order = ?1 WHERE id = ?2");
    stmt->bind(1, order);
    stmt->bind(2, id);
    stmt->exec();
  });
}

// The old title has to be read before the UPDATE overwrites it, since it decides whether the index
// is rebuilt. The statements are separate and are atomic together only inside a transaction of the
// caller's.
void update_note_meta(Connection& conn, const std::string& id, const std::string& title,
                      const std::string& tags_json, bool is_pinned) {
  std::string old_title = translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), "SELECT title FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) throw no_rows_error();
    return column_text(stmt, 0);
  });
  translate_errors([&] {
    // In an UPDATE, SQLite evaluates the right-hand sides on the old row, so "title <> ?1"
    // compares the stored title with the new one. A change of pinning alone keeps updated_at. Tags
    // are compared as text, so the same list with other spacing counts as a change.
    SQLite::Statement stmt(conn.sqlite(),
                           "UPDATE notes SET title = ?1, tags = ?2, is_pinned = ?3, "
                           "updated_at = CASE WHEN title <> ?1 OR tags <> ?2 "
                           "THEN datetime('now') ELSE updated_at END WHERE id = ?4");
    stmt.bind(1, title);
    stmt.bind(2, tags_json);
    stmt.bind(3, is_pinned ? 1 : 0);
    stmt.bind(4, id);
    stmt.exec();
  });
  // With the title unchanged, the possibly large content is not read and the index stays as it is.
  if (title == old_title) return;
  std::string content = translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(content, '') FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) throw no_rows_error();
    return column_text(stmt, 0);
  });
  // The index call takes title and content together, which is why the content is fetched although
  // only the title changed.
  index_cjk_chars(conn, id, title, content);
}

}  // namespace quillora::db::queries
