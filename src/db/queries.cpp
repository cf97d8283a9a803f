#include "db/queries.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/hash.h"
#include "core/text.h"
#include "core/utf8_walk.h"
#include "core/wiki_links.h"
#include "db/note_paths.h"
#include "db/transaction.h"

namespace quillora::db {

void to_json(Json& j, const NoteSearchHit& v) {
  j = Json{{"id", v.id}, {"title", v.title}, {"file_path", v.file_path}, {"snippet", v.snippet},
           {"score", v.score}};
}

void to_json(Json& j, const NoteListItem& v) {
  j = Json{{"id", v.id},
           {"title", v.title},
           {"file_path", v.file_path},
           {"created_at", v.created_at},
           {"updated_at", v.updated_at},
           {"is_pinned", v.is_pinned},
           {"note_order", v.note_order}};
}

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

void to_json(Json& j, const Backlink& v) {
  j = Json{{"source_note_id", v.source_note_id},
           {"source_title", v.source_title},
           {"source_file_path", v.source_file_path},
           {"context", v.context}};
}

void to_json(Json& j, const Tag& v) { j = Json{{"id", v.id}, {"name", v.name}, {"color", v.color}}; }

std::size_t word_count(std::string_view content) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < content.size();) {
    const char32_t c = text::next_code_point(content, i);
    if (text::is_white_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

std::vector<std::string> extract_wiki_links(std::string_view content) { return wiki_links::targets(content); }

}  // namespace quillora::db

namespace quillora::db::queries {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

std::vector<NoteListItem> read_list_items(SQLite::Statement& s) {
  std::vector<NoteListItem> items;
  while (s.executeStep()) items.push_back(read_note_list_item(s));
  return items;
}

NoteRef read_note_ref(SQLite::Statement& s) {
  return NoteRef{column_text(s, 0), column_text(s, 1), column_text(s, 2)};
}

Tag read_tag(SQLite::Statement& s, int first) {
  return Tag{column_int64(s, first), column_text(s, first + 1), column_text(s, first + 2)};
}

// column_text without the copy: valid until the statement steps again.
std::string_view column_view(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() != SQLITE_TEXT) {
    column_text(stmt, index);  // throws the type error
    return {};
  }
  const char* text = col.getText();
  return {text, static_cast<std::size_t>(col.getBytes())};
}

constexpr const char* kListOrder = " ORDER BY is_pinned DESC, note_order ASC, updated_at DESC";
// The listings read idx_notes_listing alone, already in kListOrder: the row's
// path and times sit behind its content, so reading rows would walk every
// note's overflow pages.
constexpr const char* kListColumnsIndexed =
    "SELECT id, title, file_path, is_pinned, created_at, updated_at, note_order "
    "FROM notes INDEXED BY idx_notes_listing ";

}  // namespace

// ---- note rows ----

NoteListItem read_note_list_item(SQLite::Statement& s, NullColumns nulls) {
  const bool refuse = nulls == NullColumns::refused;
  NoteListItem item;
  item.id = column_text(s, 0);
  item.title = column_text(s, 1);
  item.file_path = column_text(s, 2);
  item.is_pinned = column_bool(s, 3);
  item.created_at = refuse ? column_text(s, 4) : column_text_or_null(s, 4).value_or("");
  item.updated_at = refuse ? column_text(s, 5) : column_text_or_null(s, 5).value_or("");
  item.note_order = !refuse && s.getColumn(6).isNull() ? 0 : column_int64(s, 6);
  return item;
}

void upsert_note(Connection& conn, const std::string& id, const std::string& title,
                 const std::string& content, std::string_view file_path,
                 const std::string* metadata) {
  std::string canonical = note_repository::normalize_note_path(file_path);
  auto words = static_cast<std::int64_t>(word_count(content));
  translate_errors([&] {
    auto stmt = conn.prepare_cached(
        metadata ? "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order, metadata) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), "
                   "COALESCE((SELECT MAX(note_order) + 1 FROM notes), 1), ?6) "
                   "ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
                   "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now'), "
                   "metadata=excluded.metadata"
                 : "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), "
                   "COALESCE((SELECT MAX(note_order) + 1 FROM notes), 1)) "
                   "ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
                   "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now')");
    stmt->bind(1, id);
    stmt->bind(2, title);
    // The content is bound in place: a long note is not copied once more.
    // Bound as terminated text, the full-text triggers read it as it is;
    // bound with its length, each would make a terminated copy. Text with
    // a NUL byte keeps its length so that it is stored whole.
    if (content.find('\0') == std::string::npos)
      stmt->bindNoCopy(3, content.c_str());
    else
      stmt->bindNoCopy(3, content);
    stmt->bind(4, canonical);
    stmt->bind(5, words);
    if (metadata) stmt->bind(6, *metadata);
    try {
      stmt->exec();
    } catch (...) {
      stmt->clearBindings();
      throw;
    }
    stmt->clearBindings();
  });
  std::string row_id = note_id_by_path(conn, canonical).value_or(id);
  index_cjk_chars(conn, row_id, title, content);
}

std::optional<std::string> note_id_by_path(Connection& conn, std::string_view file_path) {
  std::string canonical = note_repository::normalize_note_path(file_path);
  return translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached("SELECT id FROM notes WHERE file_path = ?1");
    stmt->bind(1, canonical);
    if (!stmt->executeStep()) return std::nullopt;
    return column_text(*stmt, 0);
  });
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::vector<std::string> cjk_characters(std::string_view text) {
  std::unordered_set<char32_t> seen;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::next_code_point(text, i);
    if (is_cjk_ideograph(c)) seen.insert(c);
  }
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (char32_t c : seen) out.push_back(text::to_utf8(c));
  std::sort(out.begin(), out.end());
  return out;
}

void index_cjk_chars(Connection& conn, const std::string& note_id, std::string_view title,
                     std::string_view content) {
  std::vector<std::string> chars = cjk_characters(title);
  std::vector<std::string> more = cjk_characters(content);
  chars.insert(chars.end(), more.begin(), more.end());
  std::sort(chars.begin(), chars.end());
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  translate_errors([&] {
    // Only the rows that change are written: an edit rarely changes the set,
    // and every row rewritten dirties a page of its own (rows are keyed by
    // character first).
    std::vector<std::string> stored;
    {
      auto q = conn.prepare_cached("SELECT character FROM note_cjk_chars WHERE note_id = ?1");
      q->bind(1, note_id);
      while (q->executeStep()) stored.push_back(q->getColumn(0).getString());
    }
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> gone, added;
    std::set_difference(stored.begin(), stored.end(), chars.begin(), chars.end(), std::back_inserter(gone));
    std::set_difference(chars.begin(), chars.end(), stored.begin(), stored.end(), std::back_inserter(added));
    if (!gone.empty()) {
      auto del = conn.prepare_cached("DELETE FROM note_cjk_chars WHERE character = ?1 AND note_id = ?2");
      for (const auto& c : gone) {
        del->bind(1, c);
        del->bind(2, note_id);
        del->exec();
        del->reset();
      }
    }
    auto ins = conn.prepare_cached(
        "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?1, ?2)");
    for (const auto& c : added) {
      ins->bind(1, c);
      ins->bind(2, note_id);
      ins->exec();
      ins->reset();
    }
  });
}

// ---- wiki links ----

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

// ---- search ----

namespace {

std::string sanitize_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    switch (c) {
      case '(': case ')': case '"': case '*': case '+': case '-': case '^': case '~':
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string phrase_text(std::string_view query) {
  std::string trimmed = text::trim_white_space(query);
  std::string_view v = trimmed;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::string fts_phrase(std::string_view phrase) {
  std::string out = "\"";
  for (char c : phrase) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A full-text strategy runs in two steps: a ranking statement that touches
// neither the note rows nor snippets (reading a note row walks the overflow
// pages of its content, and snippet() would be computed for every match
// before the sort), then, only for the hits that survive the merge and the
// cut, a lookup of the row and its snippet. Trashed notes are excluded through
// the is_trashed index: exactly the rows for which "is_trashed = FALSE" holds
// stay. The three ranges are separate selects so that the index is searched,
// not scanned, also once the planner has statistics.
struct FtsTable {
  const char* rank_sql;
  const char* snippet_sql;
  double fallback_score;
};

const FtsTable kWordTable{
    "SELECT notes_fts.rowid, -bm25(notes_fts, 8.0, 1.0) FROM notes_fts "
    "WHERE notes_fts MATCH ?1 AND notes_fts.rowid NOT IN "
    "(SELECT rowid FROM notes WHERE is_trashed > 0 UNION ALL SELECT rowid FROM notes WHERE is_trashed < 0 "
    "UNION ALL SELECT rowid FROM notes WHERE is_trashed IS NULL) "
    "ORDER BY bm25(notes_fts, 8.0, 1.0) LIMIT 80",
    "SELECT n.id, n.title, n.file_path, quillora_word_snippet(notes_fts, 1, '<mark>', '</mark>', '...', 32) "
    "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid WHERE notes_fts MATCH ?1 AND notes_fts.rowid = ?2",
    1.0};

const FtsTable kSubstringTable{
    "SELECT notes_trigram.rowid, -bm25(notes_trigram, 8.0, 1.0) FROM notes_trigram "
    "WHERE notes_trigram MATCH ?1 AND notes_trigram.rowid NOT IN "
    "(SELECT rowid FROM notes WHERE is_trashed > 0 UNION ALL SELECT rowid FROM notes WHERE is_trashed < 0 "
    "UNION ALL SELECT rowid FROM notes WHERE is_trashed IS NULL) "
    "ORDER BY bm25(notes_trigram, 8.0, 1.0) LIMIT 80",
    "SELECT n.id, n.title, n.file_path, quillora_trigram_snippet(notes_trigram, 1, '<mark>', '</mark>', '...', 32) "
    "FROM notes_trigram JOIN notes n ON n.rowid = notes_trigram.rowid WHERE notes_trigram MATCH ?1 AND notes_trigram.rowid = ?2",
    45.0};

struct Candidate {
  NoteSearchHit hit;  // id, title and path are empty until loaded for a full-text hit
  const FtsTable* table = nullptr;  // null: a CJK hit, complete already
  std::string match;
};

// Keyed by notes.rowid, which stands for the note id one to one.
using CandidateMap = std::unordered_map<std::int64_t, Candidate>;

enum class Merge { replace, keep_existing };

// Ranks one full-text strategy; any failure ends it quietly with the rows
// read so far.
void run_fts_strategy(Connection& conn, const FtsTable& table, const std::string& match,
                      Merge merge, CandidateMap& hits) {
  try {
    auto stmt = conn.prepare_cached(table.rank_sql);
    stmt->bind(1, match);
    while (stmt->executeStep()) {
      Candidate c;
      std::int64_t rowid = stmt->getColumn(0).getInt64();
      auto score_col = stmt->getColumn(1);
      c.hit.score = score_col.getType() == SQLITE_FLOAT ? score_col.getDouble() : table.fallback_score;
      c.table = &table;
      c.match = match;
      if (merge == Merge::replace) {
        hits.insert_or_assign(rowid, std::move(c));
      } else {
        hits.try_emplace(rowid, std::move(c));
      }
    }
  } catch (const std::exception&) {
    // A query that is no valid full-text expression simply finds nothing here.
  }
}

// Reads the row and the snippet of a full-text hit; false when the row is
// gone or a value cannot be read as text.
bool load_fts_hit(Connection& conn, std::int64_t rowid, Candidate& c) {
  try {
    auto stmt = conn.prepare_cached(c.table->snippet_sql);
    stmt->bind(1, c.match);
    stmt->bind(2, rowid);
    if (!stmt->executeStep()) return false;
    for (int i = 0; i < 4; ++i)
      if (!column_is_text(*stmt, i)) return false;
    c.hit.id = stmt->getColumn(0).getString();
    c.hit.title = stmt->getColumn(1).getString();
    c.hit.file_path = stmt->getColumn(2).getString();
    c.hit.snippet = stmt->getColumn(3).getString();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

constexpr std::size_t kSnippetLead = 32;
constexpr std::size_t kSnippetChars = 110;
// Below this many index rows for the rarest character, candidates come from
// a join over the CJK index starting at that character (cost grows with its
// rows: about 20 ms at 5,000). Above it, the active notes are walked newest
// first with one index probe per character, which stops as soon as enough
// candidates are found but reads every note when few match; so the walk
// first takes only the newest notes, as many as an eighth of the join's cost
// pays for, and when that finds too few, the rest goes to whichever of the
// two is cheaper. The join's cost is counted in index rows (its characters'
// rows and, at most, the rarest one's notes read); a walked note costs
// kCjkWalkedNoteRows of them (1.4 against 0.8 µs at 88,000 notes).
constexpr std::int64_t kCjkJoinedMaxRows = 5000;
constexpr std::int64_t kCjkListedRowsFactor = 32;
constexpr double kCjkWalkedNoteRows = 1.75;
constexpr double kCjkFirstWalkShare = 0.125;

// chars_before: the characters before the match in the lowered content;
// none when the phrase is only in the title.
std::string cjk_snippet(std::string_view content, std::optional<std::size_t> chars_before,
                        const std::string& file_path) {
  if (!chars_before) return file_path;
  const std::size_t h = *chars_before;
  std::size_t start = h < kSnippetLead ? 0 : h - kSnippetLead;
  std::u32string chars = text::to_u32(content);
  std::u32string window =
      start < chars.size() ? chars.substr(start, kSnippetChars) : std::u32string();
  std::string out = text::to_utf8(window);
  return h > kSnippetLead ? "\u2026" + out : out;
}

bool ideographs_only(std::string_view s) {
  for (char32_t c : text::to_u32(s)) {
    if (!is_cjk_ideograph(c)) return false;
  }
  return true;
}

// How the candidate statement checks that the phrase stands together (not
// just its characters somewhere), so that its limit counts matches: a phrase
// of ideographs is found as stored, since lower-casing never makes or moves
// an ideograph; one with ASCII beside them is compared ASCII-lowered (as
// lower() does); with any other character the statement leaves the test to
// merge_cjk_row. The phrase goes to the placeholder after the characters'.
struct PhraseFilter {
  std::string sql;     // "" or " AND (...)"
  std::string phrase;  // bound when sql is not empty
};

PhraseFilter phrase_filter(const std::string& phrase, int placeholder) {
  const std::string p = "?" + std::to_string(placeholder);
  if (ideographs_only(phrase)) return {" AND (instr(n.content, " + p + ") > 0 OR instr(n.title, " + p + ") > 0)", phrase};
  std::string lowered;
  for (char32_t c : text::to_u32(phrase)) {
    if (c >= 0x80 && !is_cjk_ideograph(c)) return {};
  }
  for (char c : phrase) lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return {" AND (instr(lower(n.content), " + p + ") > 0 OR instr(lower(n.title), " + p + ") > 0)", lowered};
}

// The statement listing the (at most kCjkCandidateLimit) most recently
// updated active notes whose index holds every character and that pass the
// phrase filter: the rows of the first (rarest) character, in the order the
// walk below meets them. rows[i] is the index rows of character i + 1. A
// character of at most kCjkListedRowsFactor times the first's rows is read
// as one list (its rows lie together under the primary key, a few pages); a
// more frequent one is looked up under each note (a few scattered pages each).
std::string cjk_candidate_sql(const std::vector<std::int64_t>& rows, const std::string& filter) {
  std::string sql = "SELECT n.rowid, n.id, n.title, n.file_path, n.content\n  FROM note_cjk_chars g1";
  std::string listed;
  for (std::size_t i = 2; i <= rows.size(); ++i) {
    const std::string p = "?" + std::to_string(i);
    if (rows[i - 1] <= kCjkListedRowsFactor * rows[0]) {
      // The unary plus keeps the planner on the first character's rows.
      listed += "\n  AND +g1.note_id IN (SELECT note_id FROM note_cjk_chars WHERE character = " + p + ")";
      continue;
    }
    const std::string g = "g" + std::to_string(i);
    sql += "\n  CROSS JOIN note_cjk_chars " + g + " ON " + g + ".character = " + p + " AND " + g + ".note_id = g1.note_id";
  }
  return sql + "\n  CROSS JOIN notes n ON n.id = g1.note_id\n  WHERE g1.character = ?1" + listed + " AND n.is_trashed = FALSE" +
         filter + "\n  ORDER BY n.updated_at DESC, n.id\n  LIMIT " + std::to_string(kCjkCandidateLimit);
}

// Which active notes a walk takes: all of them, those updated at or after
// the ?(n+2)-th newest one's time, or the others.
enum class WalkPart { all, newest, rest };

// The same candidates for frequent characters, walking the active notes
// newest first; the rarest character is probed first, the phrase last. At
// most ?(n+3) rows.
std::string frequent_cjk_candidate_sql(std::size_t n, const std::string& filter, WalkPart part) {
  std::string sql =
      "SELECT n.rowid, n.id, n.title, n.file_path, n.content\n"
      "  FROM notes n INDEXED BY idx_notes_active_updated\n"
      "  WHERE n.is_trashed = FALSE";
  if (part != WalkPart::all) {
    const std::string cutoff =
        "(n.updated_at >= (SELECT updated_at FROM notes INDEXED BY idx_notes_active_updated"
        " WHERE is_trashed = FALSE ORDER BY updated_at DESC, id LIMIT 1 OFFSET ?" + std::to_string(n + 2) + " - 1))";
    sql += "\n  AND " + cutoff + (part == WalkPart::rest ? " IS NOT TRUE" : "");
  }
  for (std::size_t i = 1; i <= n; ++i) {
    sql += "\n  AND EXISTS (SELECT 1 FROM note_cjk_chars g WHERE g.character = ?" +
           std::to_string(i) + " AND g.note_id = n.id)";
  }
  return sql + filter + "\n  ORDER BY n.updated_at DESC\n  LIMIT ?" + std::to_string(n + 3);
}

// Verifies one candidate row (rowid, id, title, file_path, content) and
// merges it as a hit.
void merge_cjk_row(SQLite::Statement& row, const std::string& phrase, const std::string& lowered_phrase,
                   CandidateMap& hits) {
  if (!column_is_text(row, 1) || !column_is_text(row, 2) || !column_is_text(row, 3)) return;
  const std::int64_t rowid = row.getColumn(0).getInt64();
  Candidate c;
  NoteSearchHit& hit = c.hit;
  hit.id = row.getColumn(1).getString();
  hit.title = row.getColumn(2).getString();
  hit.file_path = row.getColumn(3).getString();
  std::string content = column_is_text(row, 4) ? row.getColumn(4).getString() : "";
  // Lower-casing never makes or moves an ideograph, so a phrase of ideographs
  // is found in the title and content as stored; the text before the match
  // is only counted in characters as the lowered content has them.
  const bool ideographs = ideographs_only(phrase);
  const bool in_title = (ideographs ? hit.title : text::to_lower_full(hit.title)).find(lowered_phrase) != std::string::npos;
  std::optional<std::size_t> chars_before;
  if (ideographs) {
    const std::size_t at = content.find(lowered_phrase);
    if (at != std::string::npos) chars_before = text::lowered_code_point_count(std::string_view(content).substr(0, at));
  } else {
    const std::string lowered_content = text::to_lower_full(content);
    const std::size_t at = lowered_content.find(lowered_phrase);
    if (at != std::string::npos) chars_before = text::code_point_count(std::string_view(lowered_content).substr(0, at));
  }
  if (!in_title && !chars_before) return;
  hit.snippet = cjk_snippet(content, chars_before, hit.file_path);
  hit.score = ascii_iequals(hit.title, phrase) ? 120.0 : in_title ? 100.0 : 45.0;
  auto it = hits.find(rowid);
  if (it == hits.end()) {
    hits.emplace(rowid, std::move(c));
  } else if (hit.score > it->second.hit.score) {
    it->second = std::move(c);
  }
}

void run_cjk_strategy(Connection& conn, const std::string& phrase, CandidateMap& hits) {
  std::vector<std::string> chars = cjk_characters(phrase);
  if (chars.empty()) return;
  const std::size_t n = chars.size();
  const std::string lowered_phrase = text::to_lower_full(phrase);
  std::vector<std::pair<std::int64_t, std::string>> by_rows;
  translate_errors([&] {
    auto count = conn.prepare_cached("SELECT COUNT(*) FROM note_cjk_chars WHERE character = ?1");
    for (const auto& c : chars) {
      count->bind(1, c);
      count->executeStep();
      by_rows.emplace_back(count->getColumn(0).getInt64(), c);
      count->reset();
    }
  });
  std::sort(by_rows.begin(), by_rows.end());
  const int phrase_at = static_cast<int>(n + 1);
  const int walk_at = static_cast<int>(n + 2);
  const int limit_at = static_cast<int>(n + 3);
  const PhraseFilter filter = phrase_filter(phrase, phrase_at);
  std::vector<std::int64_t> rows;
  for (const auto& [count, c] : by_rows) rows.push_back(count);

  // Prepares and binds one candidate statement (a failure ends the search),
  // then merges its rows; false when a row failed while being read. A row
  // merged twice (read by the first walk and again by the join) changes
  // nothing, and the join meets new rows in the walk's order.
  const auto run = [&](const std::string& sql, std::int64_t walk_notes, std::int64_t limit,
                       std::size_t* rows_read) {
    auto stmt = translate_errors([&] {
      auto s = conn.prepare_cached(sql);
      for (std::size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 1), by_rows[i].second);
      if (!filter.sql.empty()) s->bind(phrase_at, filter.phrase);
      if (walk_notes > 0) s->bind(walk_at, walk_notes);
      if (limit > 0) s->bind(limit_at, limit);
      return s;
    });
    while (true) {
      try {
        if (!stmt->executeStep()) return true;
      } catch (const SQLite::Exception&) {
        return false;  // a row that fails while being read ends the candidates
      }
      merge_cjk_row(*stmt, phrase, lowered_phrase, hits);
      if (rows_read) ++*rows_read;
    }
  };
  const auto joined = [&] { run(cjk_candidate_sql(rows, filter.sql), 0, 0, nullptr); };
  const auto limit = static_cast<std::int64_t>(kCjkCandidateLimit);
  if (rows.front() <= kCjkJoinedMaxRows) return joined();

  double join_rows = static_cast<double>(rows.front());
  for (std::int64_t r : rows) join_rows += static_cast<double>(r);
  const auto first_walk = static_cast<std::int64_t>(join_rows * kCjkFirstWalkShare / kCjkWalkedNoteRows) + 1;
  const auto [cutoff_found, notes_bound] = translate_errors([&] {
    auto cutoff = conn.prepare_cached(
        "SELECT updated_at IS NOT NULL FROM notes INDEXED BY idx_notes_active_updated WHERE is_trashed = FALSE "
        "ORDER BY updated_at DESC, id LIMIT 1 OFFSET ?1 - 1");
    cutoff->bind(1, first_walk);
    const bool found = cutoff->executeStep() && cutoff->getColumn(0).getInt() != 0;
    auto bound = conn.prepare_cached("SELECT COALESCE(MAX(rowid), 0) FROM notes");
    bound->executeStep();
    return std::pair{found, bound->getColumn(0).getInt64()};
  });
  if (!cutoff_found) {
    // Few notes past the first walk's share, or times missing there: one walk.
    run(frequent_cjk_candidate_sql(n, filter.sql, WalkPart::all), 0, limit, nullptr);
    return;
  }
  std::size_t found = 0;
  if (!run(frequent_cjk_candidate_sql(n, filter.sql, WalkPart::newest), first_walk, limit, &found) ||
      found >= kCjkCandidateLimit)
    return;
  // The rest of the walk, from the rate the first part found candidates at,
  // and at most every note left (the largest rowid bounds their number).
  const double left = static_cast<double>(std::max<std::int64_t>(notes_bound - first_walk, 0));
  const double needed = static_cast<double>(kCjkCandidateLimit - found);
  const double walk_left =
      found == 0 ? left : std::min(left, needed * static_cast<double>(first_walk) / static_cast<double>(found));
  if (walk_left * kCjkWalkedNoteRows > join_rows) return joined();
  run(frequent_cjk_candidate_sql(n, filter.sql, WalkPart::rest), first_walk, limit - static_cast<std::int64_t>(found),
      nullptr);
}

// One read transaction over a search that finds none open: every statement
// sees the same snapshot, and the file locks are taken once, not per statement.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& conn) {
    if (!conn.in_transaction()) tx_.emplace(conn, TransactionKind::read);
  }

 private:
  std::optional<Transaction> tx_;
};

}  // namespace

void check_search_query(std::string_view query) {
  if (query.size() <= kSearchQueryMaxChars) return;
  std::size_t chars = 0;
  for (const char c : query) {
    // Every byte but a UTF-8 continuation byte starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kSearchQueryMaxChars)
      throw DbError(std::string(kSearchQueryTooLong), SQLITE_TOOBIG, DbErrorKind::invalid_query);
  }
}

std::vector<NoteSearchHit> search_notes(Connection& conn, std::string_view query) {
  check_search_query(query);
  std::string sanitized = sanitize_query(query);
  if (sanitized.empty()) return {};
  ReadSnapshot snapshot(conn);
  CandidateMap hits;

  run_fts_strategy(conn, kWordTable, sanitized, Merge::replace, hits);
  std::string phrase = phrase_text(query);
  if (text::code_point_count(phrase) >= 3) {
    run_fts_strategy(conn, kSubstringTable, fts_phrase(phrase), Merge::keep_existing, hits);
  } else {
    run_cjk_strategy(conn, phrase, hits);
  }

  std::vector<std::pair<std::int64_t, Candidate>> ranked(std::make_move_iterator(hits.begin()),
                                                         std::make_move_iterator(hits.end()));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second.hit.score > b.second.hit.score;
  });
  if (ranked.size() > kSearchLimit) ranked.resize(kSearchLimit);

  std::vector<NoteSearchHit> out;
  out.reserve(ranked.size());
  for (auto& [rowid, c] : ranked) {
    if (c.table != nullptr && !load_fts_hit(conn, rowid, c)) continue;
    out.push_back(std::move(c.hit));
  }
  return out;
}

// ---- listings and metadata ----

namespace {

std::string folder_prefix(std::string_view folder) {
  std::string prefix = note_repository::normalize_note_path(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + '/';
}

// A prefix test on bytes: the folder text is literal and letter case
// matters, since folders differing only in case are distinct here.
constexpr const char* kInFolder =
    "substr(CAST(REPLACE(file_path, '\\', '/') AS BLOB), 1, "
    "length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)";

}  // namespace

std::vector<NoteListItem> list_notes_in_folder(Connection& conn, std::string_view folder,
                                               std::optional<std::uint32_t> limit) {
  return translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), std::string(kListColumnsIndexed) + "WHERE is_trashed = FALSE AND " +
                                              kInFolder + kListOrder + " LIMIT ?2");
    stmt.bind(1, folder_prefix(folder));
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
  if (ids.empty()) return;
  translate_errors([&] {
    // Bare "?" marks take the numbers 1 to N as "?1" … "?N" would; SQLite
    // looks each numbered mark up in its list of names while it codes the
    // statement, which is quadratic in the count (half a second at 15,000).
    std::string marks;
    marks.reserve(ids.size() * 2);
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i > 0 ? ",?" : "?";
    SQLite::Statement stmt(conn.sqlite(), "SELECT id, title, file_path FROM notes WHERE id IN (" + marks + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), std::string(ids[i]));
    while (stmt.executeStep()) visit(column_view(stmt, 0), column_view(stmt, 1), column_view(stmt, 2));
  });
}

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

std::optional<std::string> parse_ai_summary(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("ai_summary");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  std::string summary = it->get<std::string>();
  if (text::trim_white_space(summary).empty()) return std::nullopt;
  return summary;
}

}  // namespace

std::vector<std::string> parse_tag_list(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& element : parsed) {
    if (!element.is_string()) return {};
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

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

std::optional<NoteMeta> note_meta_by_id(Connection& conn, const std::string& id) {
  return translate_errors([&]() -> std::optional<NoteMeta> {
    auto stmt = conn.prepare_cached(std::string(kNoteMetaColumns) + " FROM notes WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->executeStep()) return std::nullopt;
    return parse_note_meta(*stmt);
  });
}

void update_note_meta(Connection& conn, const std::string& id, const std::string& title,
                      const std::string& tags_json, bool is_pinned) {
  std::string old_title = translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), "SELECT title FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) throw no_rows_error();
    return column_text(stmt, 0);
  });
  translate_errors([&] {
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
  if (title == old_title) return;
  std::string content = translate_errors([&] {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(content, '') FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) throw no_rows_error();
    return column_text(stmt, 0);
  });
  index_cjk_chars(conn, id, title, content);
}

namespace {

std::optional<std::string> stored_metadata(SQLite::Statement& stmt) {
  if (!stmt.executeStep()) return "{}";
  if (!column_is_text(stmt, 0)) return std::nullopt;
  return column_text(stmt, 0);
}

}  // namespace

std::optional<std::string> read_note_metadata(Connection& conn, std::string_view note_id) {
  SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(metadata, '{}') FROM notes WHERE id = ?1");
  stmt.bind(1, std::string(note_id));
  return stored_metadata(stmt);
}

std::optional<std::string> read_note_metadata_at(Connection& conn, std::string_view file_path) {
  SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(metadata, '{}') FROM notes WHERE file_path = ?1");
  stmt.bind(1, note_repository::normalize_note_path(file_path));
  return stored_metadata(stmt);
}

std::string merged_note_metadata(const std::optional<std::string>& stored, const Json& members,
                                 StoredMetadata policy) {
  const bool refuse = policy == StoredMetadata::must_be_object;
  const auto refused = [](const std::string& why) { return DbError(why, 0, DbErrorKind::conversion); };
  constexpr const char* kNotAnObject = "note metadata is not a JSON object";
  if (!stored && refuse) throw refused(kNotAnObject);
  Json value = Json::object();
  if (stored) {
    try {
      json::StrictOptions options;
      options.reject_duplicates = false;
      value = json::parse_strict(*stored, options);
    } catch (const std::exception& e) {
      if (refuse) throw refused(e.what());
      value = Json::object();
    }
    if (!value.is_object()) {
      if (refuse) throw refused(kNotAnObject);
      value = Json::object();
    }
  }
  for (const auto& [name, member] : members.items()) value[name] = member;
  return json::sort_members(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_note_metadata(Connection& conn, std::string_view note_id, const std::string& text) {
  SQLite::Statement stmt(conn.sqlite(), "UPDATE notes SET metadata = ?1, updated_at = updated_at WHERE id = ?2");
  stmt.bind(1, text);
  stmt.bind(2, std::string(note_id));
  stmt.exec();
}

std::optional<NoteRow> note_row_by_id(Connection& conn, const std::string& id) {
  return translate_errors([&]() -> std::optional<NoteRow> {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT id, title, file_path, is_trashed FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) return std::nullopt;
    return NoteRow{column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2),
                   column_bool(stmt, 3)};
  });
}

void remove_note_record(Connection& conn, std::string_view note_path) {
  std::string canonical = note_repository::normalize_note_path(note_path);
  // A failed lookup fails the call: the caller's fingerprint must not go
  // while the row stays.
  const std::optional<std::string> id = translate_errors([&]() -> std::optional<std::string> {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT id FROM notes WHERE REPLACE(file_path, '\\', '/') = ?1");
    stmt.bind(1, canonical);
    if (stmt.executeStep()) return column_text(stmt, 0);
    return std::nullopt;
  });
  if (id) delete_note_rows(conn, *id);
}

void delete_note_rows(Connection& conn, const std::string& id) {
  translate_errors([&] {
    for (const char* sql : {"DELETE FROM backlinks WHERE source_note_id = ?1 OR target_note_id = ?1",
                            "DELETE FROM note_tags WHERE note_id = ?1",
                            "DELETE FROM notes WHERE id = ?1"}) {
      SQLite::Statement stmt(conn.sqlite(), sql);
      stmt.bind(1, id);
      stmt.exec();
    }
  });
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

// ---- tags ----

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

// ---- index fingerprints ----

namespace {

struct FileFacts {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};

std::optional<FileFacts> file_facts(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  FileFacts facts;
  facts.size = st.st_size < 0 ? 0 : static_cast<std::int64_t>(st.st_size);
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) {
    facts.modified_ns = 0;
  } else if (sec > (kMax - nsec) / 1'000'000'000) {
    facts.modified_ns = kMax;
  } else {
    facts.modified_ns = sec * 1'000'000'000 + nsec;
  }
  return facts;
}

std::string path_key(const std::filesystem::path& p) {
  return note_repository::normalize_note_path(text::lossy_utf8(p.native()));
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::pair<std::string, std::string>> index_state_key(
    const std::filesystem::path& root, const std::filesystem::path& file) {
  std::string root_key = path_key(root);
  while (!root_key.empty() && root_key.back() == '/') root_key.pop_back();
  std::string prefix = root_key + "/";
  std::string file_key = path_key(file);
  if (file_key.size() < prefix.size()) return std::nullopt;
  if (file_key.size() > prefix.size() && is_continuation_byte(file_key[prefix.size()])) {
    return std::nullopt;
  }
  if (!ascii_iequals(std::string_view(file_key).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  return std::make_pair(root_key, file_key.substr(prefix.size()));
}

void record_index_state(Connection& conn, const std::filesystem::path& root,
                        const std::filesystem::path& file, std::string_view content) {
  record_index_state_hash(conn, root, file, hash::sha256_hex(content));
}

void record_index_state_hash(Connection& conn, const std::filesystem::path& root,
                             const std::filesystem::path& file, const std::string& hash) {
  auto facts = file_facts(file);
  if (!facts) return;
  auto key = index_state_key(root, file);
  if (!key) return;
  translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "INSERT INTO note_index_state "
        "(root_path, rel_path, file_size, modified_ns, content_hash, index_version, indexed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
        "ON CONFLICT(root_path, rel_path) DO UPDATE SET file_size=excluded.file_size, "
        "modified_ns=excluded.modified_ns, content_hash=excluded.content_hash, "
        "index_version=excluded.index_version, indexed_at=datetime('now')");
    stmt->bind(1, key->first);
    stmt->bind(2, key->second);
    stmt->bind(3, facts->size);
    stmt->bind(4, facts->modified_ns);
    stmt->bind(5, hash);
    stmt->bind(6, kIndexVersion);
    stmt->exec();
  });
}

bool index_state_current(Connection& conn, const std::filesystem::path& root,
                         const std::filesystem::path& file) {
  auto facts = file_facts(file);
  if (!facts) return false;
  auto key = index_state_key(root, file);
  if (!key) return false;
  return translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM note_index_state WHERE root_path = ?1 "
        "AND lower(rel_path) = lower(?2) AND file_size = ?3 AND modified_ns = ?4 "
        "AND index_version = ?5)");
    stmt->bind(1, key->first);
    stmt->bind(2, key->second);
    stmt->bind(3, facts->size);
    stmt->bind(4, facts->modified_ns);
    stmt->bind(5, kIndexVersion);
    stmt->executeStep();
    return stmt->getColumn(0).getInt() != 0;
  });
}

}  // namespace quillora::db::queries
