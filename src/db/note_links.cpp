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
  if (name.empty()) return source_id;

  std::string link_path = name;
  std::replace(link_path.begin(), link_path.end(), '\\', '/');
  std::string path_pattern =
      text::to_lower_full(link_path).ends_with(".md") ? link_path : link_path + ".md";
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
    stmt->bind(3, path_pattern.substr(path_pattern.rfind('/') + 1));
    std::vector<std::string> ids;
    while (stmt->executeStep()) ids.push_back(column_text(*stmt, 0));
    return ids;
  });
  if (found.size() == 1) return found.front();
  if (found.size() > 1) return std::nullopt;  // ambiguous
  if (link_path.find('/') != std::string::npos) return std::nullopt;
  std::string title = link_path;
  if (title.ends_with(".md")) title.resize(title.size() - 3);
  return note_ids_by_title(conn, title);
}

}  // namespace

void update_backlinks(Connection& conn, const std::string& source_note_id,
                      const std::vector<std::string>& targets) {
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
  each_backlink_pair(conn, [&](std::string_view source, std::string_view target) {
    out.push_back({std::string(source), std::string(target)});
  });
  return out;
}

void each_backlink_pair(Connection& conn,
                        const std::function<void(std::string_view source, std::string_view target)>& visit) {
  translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT DISTINCT b.source_note_id, b.target_note_id FROM backlinks b "
                           "JOIN notes src ON src.id = b.source_note_id "
                           "JOIN notes tgt ON tgt.id = b.target_note_id "
                           "WHERE src.is_trashed = FALSE AND tgt.is_trashed = FALSE");
    while (stmt.executeStep()) visit(column_view(stmt, 0), column_view(stmt, 1));
  });
}

void each_link_graph_part(Connection& conn,
                          const std::function<void(std::string_view source, std::string_view target)>& edge,
                          const std::function<void(std::string_view id, std::string_view title,
                                                   std::string_view path)>& node) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct Note {
    std::int64_t rowid;
    std::string title, path;
    // Its distinct active targets in byte order: entries of `active`.
    std::vector<std::pair<const std::string, Note>*> targets{};
    bool linked = false;
  };
  translate_errors([&] {
    // The active notes from the listing's index, which holds their id, title
    // and path: the rows keep the trash flag and the path past the content,
    // so a lookup per link end read all of a note's overflow pages.
    std::unordered_map<std::string, Note, Hash, std::equal_to<>> active;
    {
      SQLite::Statement notes(conn.sqlite(),
                              "SELECT rowid, id, title, file_path FROM notes INDEXED BY idx_notes_listing "
                              "WHERE is_trashed = FALSE");
      while (notes.executeStep()) {
        if (notes.getColumn(1).isNull()) continue;  // no link can name it
        active.emplace(column_text(notes, 1),
                       Note{notes.getColumn(0).getInt64(), column_text(notes, 2), column_text(notes, 3)});
      }
    }
    std::vector<std::pair<const std::string, Note>*> sources;
    sources.reserve(active.size());
    for (auto& entry : active) sources.push_back(&entry);
    std::sort(sources.begin(), sources.end(), [](const auto* a, const auto* b) { return a->second.rowid < b->second.rowid; });
    // Each source's distinct targets in byte order, as the source index holds
    // them; a pair with an end in the trash or unknown gives no edge.
    {
      SQLite::Statement pairs(conn.sqlite(),
                              "SELECT source_note_id, target_note_id FROM backlinks "
                              "ORDER BY source_note_id, target_note_id");
      std::vector<std::pair<const std::string, Note>*>* list = nullptr;
      std::string last_source;
      bool first = true;
      while (pairs.executeStep()) {
        const auto source = column_view(pairs, 0), target = column_view(pairs, 1);
        if (first || source != last_source) {
          first = false;
          last_source.assign(source);
          const auto from = active.find(source);
          list = from == active.end() ? nullptr : &from->second.targets;
        }
        if (list == nullptr) continue;
        const auto to = active.find(target);
        if (to == active.end()) continue;
        if (list->empty() || list->back() != &*to) list->push_back(&*to);
      }
    }
    // The pairs statement's order: sources as the trash-flag index lists the
    // active notes (by row), each one's targets in order.
    std::vector<const std::string*> linked;
    auto mark = [&](std::pair<const std::string, Note>& note) {
      if (note.second.linked) return;
      note.second.linked = true;
      linked.push_back(&note.first);
    };
    for (auto* source : sources) {
      for (auto* target : source->second.targets) {
        mark(*source);
        mark(*target);
        edge(source->first, target->first);
      }
    }
    // The id-list statement's order: by row where its plan scans the table
    // (a long list), by id where it looks each id up.
    // Past the connection's limit of marks that statement could not be
    // prepared at all (nor its plan asked for); so long a list is scanned.
    const auto mark_limit =
        static_cast<std::size_t>(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    bool scans = linked.size() > mark_limit;
    if (!scans && !linked.empty()) {
      std::string marks;
      marks.reserve(linked.size() * 2);
      for (std::size_t i = 0; i < linked.size(); ++i) marks += i > 0 ? ",?" : "?";
      SQLite::Statement plan(conn.sqlite(),
                             "EXPLAIN QUERY PLAN SELECT id, title, file_path FROM notes WHERE id IN (" + marks + ")");
      while (plan.executeStep()) scans = scans || plan.getColumn(3).getString().starts_with("SCAN");
    }
    if (scans)
      std::sort(linked.begin(), linked.end(), [&](const std::string* a, const std::string* b) {
        return active.find(*a)->second.rowid < active.find(*b)->second.rowid;
      });
    else
      std::sort(linked.begin(), linked.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const auto* id : linked) {
      const auto& note = active.find(*id)->second;
      node(*id, note.title, note.path);
    }
  });
}

std::vector<Backlink> backlinks_of(Connection& conn, const std::string& target_note_id) {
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
