#include "db/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "core/note_text.h"
#include "core/text.h"
#include "db/transaction.h"

namespace quillora::db {

void to_json(Json& j, const NoteSearchHit& v) {
  j = Json{{"id", v.id}, {"title", v.title}, {"file_path", v.file_path}, {"snippet", v.snippet},
           {"score", v.score}};
}

}  // namespace quillora::db

namespace quillora::db::queries {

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
    if (!note_text::is_cjk_ideograph(c)) return false;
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
    if (c >= 0x80 && !note_text::is_cjk_ideograph(c)) return {};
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
  hit.score = text::ascii_iequals(hit.title, phrase) ? 120.0 : in_title ? 100.0 : 45.0;
  auto it = hits.find(rowid);
  if (it == hits.end()) {
    hits.emplace(rowid, std::move(c));
  } else if (hit.score > it->second.hit.score) {
    it->second = std::move(c);
  }
}

// A phrase of two ideographs stands in a note either before a third
// character of the same column, and so at the start of one of the trigram
// index's terms, or at the end of the title or the content, which the tail
// indexes (idx_notes_title_tail, idx_notes_content_tail) find. Those notes
// are the candidates, read by rowid; the statement asks what the character
// index's statements ask, so the hits are theirs. Past kCjkPairMaxNotes
// such notes (counted with repeats) the character index's walk, which
// stops at the newest candidates, is cheaper: false then, nothing merged.
constexpr std::int64_t kCjkPairMaxNotes = 2000;

std::string cjk_pair_candidate_sql(bool with_terms) {
  std::string sql =
      "SELECT n.rowid, n.id, n.title, n.file_path, n.content FROM notes n\n"
      "  WHERE n.rowid IN (";
  if (with_terms) sql += "SELECT rowid FROM notes_trigram WHERE notes_trigram MATCH ?4 UNION ALL ";
  return sql +
         "SELECT rowid FROM notes WHERE substr(title, -2) = ?3"
         " UNION ALL SELECT rowid FROM notes WHERE substr(content, -2) = ?3)\n"
         "  AND n.is_trashed = FALSE\n"
         "  AND EXISTS (SELECT 1 FROM note_cjk_chars g WHERE g.character = ?1 AND g.note_id = n.id)\n"
         "  AND EXISTS (SELECT 1 FROM note_cjk_chars g WHERE g.character = ?2 AND g.note_id = n.id)\n"
         "  AND (instr(n.content, ?3) > 0 OR instr(n.title, ?3) > 0)\n"
         "  ORDER BY n.updated_at DESC, n.id\n  LIMIT " + std::to_string(kCjkCandidateLimit);
}

bool run_cjk_pair(Connection& conn, const std::string& phrase, const std::vector<std::string>& chars,
                  CandidateMap& hits) {
  try {
    conn.execute_batch(std::string(kTrigramTermsTable));
  } catch (const std::exception&) {
    return false;  // a connection that takes no write, not even of its own temporary tables
  }
  std::string match;
  const bool few = translate_errors([&] {
    std::int64_t notes = 0;
    auto tails = conn.prepare_cached(
        "SELECT (SELECT COUNT(*) FROM notes WHERE substr(title, -2) = ?1)"
        " + (SELECT COUNT(*) FROM notes WHERE substr(content, -2) = ?1)");
    tails->bind(1, phrase);
    tails->executeStep();
    notes += tails->getColumn(0).getInt64();
    // Every term is the phrase and one character more.
    auto terms = conn.prepare_cached("SELECT term, doc FROM temp.quillora_trigram_terms WHERE term >= ?1 AND term <= ?2");
    terms->bind(1, phrase);
    terms->bind(2, phrase + "\U0010FFFF");
    while (notes <= kCjkPairMaxNotes && terms->executeStep()) {
      notes += terms->getColumn(1).getInt64();
      if (!match.empty()) match += " OR ";
      match += fts_phrase(terms->getColumn(0).getString());
    }
    return notes <= kCjkPairMaxNotes;
  });
  if (!few) return false;
  auto stmt = translate_errors([&] {
    auto stmt = conn.prepare_cached(cjk_pair_candidate_sql(!match.empty()));
    stmt->bind(1, chars.front());
    stmt->bind(2, chars.back());
    stmt->bind(3, phrase);
    if (!match.empty()) stmt->bind(4, match);
    return stmt;
  });
  const std::string lowered_phrase = text::to_lower_full(phrase);
  while (true) {
    try {
      if (!stmt->executeStep()) break;
    } catch (const SQLite::Exception&) {
      break;  // as in the character index's statements, a row that fails ends the candidates
    }
    merge_cjk_row(*stmt, phrase, lowered_phrase, hits);
  }
  return true;
}

void run_cjk_strategy(Connection& conn, const std::string& phrase, CjkPairs pairs, CandidateMap& hits) {
  std::vector<std::string> chars = note_text::cjk_characters(phrase);
  if (chars.empty()) return;
  const std::size_t n = chars.size();
  const auto large_library = [&] {
    return translate_errors([&] {
      auto bound = conn.prepare_cached("SELECT COALESCE(MAX(rowid), 0) FROM notes");
      bound->executeStep();
      return bound->getColumn(0).getInt64() >= kCjkPairMinNotes;  // the largest rowid bounds the notes
    });
  };
  if (pairs != CjkPairs::characters && text::code_point_count(phrase) == 2 && ideographs_only(phrase) &&
      (pairs == CjkPairs::trigrams || large_library()) && run_cjk_pair(conn, phrase, chars, hits))
    return;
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

std::vector<NoteSearchHit> search_notes(Connection& conn, std::string_view query, CjkPairs pairs) {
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
    run_cjk_strategy(conn, phrase, pairs, hits);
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

}  // namespace quillora::db::queries
