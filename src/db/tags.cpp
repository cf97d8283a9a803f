#include "db/tags.h"

#include "core/text.h"

namespace quillora::db {

void to_json(Json& j, const Tag& v) { j = Json{{"id", v.id}, {"name", v.name}, {"color", v.color}}; }

}  // namespace quillora::db

namespace quillora::db::queries {

namespace {

Tag read_tag(SQLite::Statement& s, int first) {
  return Tag{column_int64(s, first), column_text(s, first + 1), column_text(s, first + 2)};
}

}  // namespace

constexpr std::size_t kTagLevels = 2;

std::optional<std::string> normalize_tag_name(std::string_view name) {
  std::string trimmed = text::trim_white_space(name);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  std::vector<std::string> parts;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string part = text::trim_white_space(rest.substr(0, slash));
    if (!part.empty() && parts.size() < kTagLevels) parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + "/" + parts[1];
}

Tag find_or_create_tag(Connection& conn, std::string_view name, const std::string& color) {
  auto normalized = normalize_tag_name(name);
  if (!normalized) throw invalid_query_error();
  return translate_errors([&] {
    {
      SQLite::Statement find(conn.sqlite(),
                             "SELECT id, name, color FROM tags WHERE name = ?1 COLLATE NOCASE LIMIT 1");
      find.bind(1, *normalized);
      if (find.executeStep()) return read_tag(find, 0);
    }
    SQLite::Statement ins(conn.sqlite(), "INSERT INTO tags (name, color) VALUES (?1, ?2)");
    ins.bind(1, *normalized);
    ins.bind(2, color);
    ins.exec();
    return Tag{conn.last_insert_rowid(), *normalized, color};
  });
}

void rename_tag_row(Connection& conn, std::int64_t tag_id, std::string_view name,
                    const std::string& color) {
  auto normalized = normalize_tag_name(name);
  if (!normalized) throw invalid_query_error();
  translate_errors([&] {
    {
      SQLite::Statement clash(conn.sqlite(),
                              "SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE AND id != ?2 LIMIT 1");
      clash.bind(1, *normalized);
      clash.bind(2, tag_id);
      if (clash.executeStep()) throw invalid_query_error();
    }
    SQLite::Statement upd(conn.sqlite(), "UPDATE tags SET name = ?1, color = ?2 WHERE id = ?3");
    upd.bind(1, *normalized);
    upd.bind(2, color);
    upd.bind(3, tag_id);
    upd.exec();
  });
}

void add_note_tag(Connection& conn, const std::string& note_id, std::int64_t tag_id) {
  translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)");
    stmt.bind(1, note_id);
    stmt.bind(2, tag_id);
    stmt.exec();
  });
}

std::vector<Tag> list_tags(Connection& conn) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), "SELECT id, name, color FROM tags ORDER BY name");
    std::vector<Tag> out;
    while (stmt.executeStep()) out.push_back(read_tag(stmt, 0));
    return out;
  });
}

std::vector<Tag> note_tags_of(Connection& conn, const std::string& note_id) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT t.id, t.name, t.color FROM tags t "
                           "JOIN note_tags nt ON nt.tag_id = t.id WHERE nt.note_id = ?1 "
                           "ORDER BY t.name");
    stmt.bind(1, note_id);
    std::vector<Tag> out;
    while (stmt.executeStep()) out.push_back(read_tag(stmt, 0));
    return out;
  });
}

std::vector<NoteTag> all_note_tags(Connection& conn) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT nt.note_id, t.id, t.name, t.color FROM note_tags nt "
                           "JOIN tags t ON t.id = nt.tag_id JOIN notes n ON n.id = nt.note_id "
                           "WHERE n.is_trashed = FALSE ORDER BY nt.note_id, t.name");
    std::vector<NoteTag> out;
    while (stmt.executeStep()) out.push_back({column_text(stmt, 0), read_tag(stmt, 1)});
    return out;
  });
}

std::vector<TagCount> tag_note_counts(Connection& conn) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT nt.tag_id, COUNT(*) as cnt FROM note_tags nt "
                           "JOIN notes n ON n.id = nt.note_id WHERE n.is_trashed = FALSE "
                           "GROUP BY nt.tag_id ORDER BY cnt DESC");
    std::vector<TagCount> out;
    while (stmt.executeStep()) out.push_back({column_int64(stmt, 0), column_int64(stmt, 1)});
    return out;
  });
}

}  // namespace quillora::db::queries
