/*
 * Searches the text extracted from attachments, reports how far their indexing has come, and hands
 * out an attachment's bytes as base64. search_ocr_text derives several forms of one query, lets
 * SQLite pick the rows and cuts a snippet from each; the status and failure queries leave
 * documents out and are limited to one library by a path prefix bound as ?1. read_ocr_resource
 * consults no index row: it canonicalises the paths, checks containment, then looks for a note
 * whose text references the file before reading it. Only read_ocr_resource takes the connection's
 * lock itself.
 */
#include "index/attachment_text_search.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "access/path_policy.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "index/attachment_references.h"
#include "index/attachment_text_store.h"
#include "index/sql_rows.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

// Takes ?1 the trimmed query, ?2 whether it holds an ideograph, ?3 the query without spacing, ?4
// whether it has at least three code points and ?5 the quoted phrase. Documents use the substring
// index for longer queries and a scan for shorter ones, as a trigram index cannot match below
// three characters. Other resources are scanned; with an ideograph they are also compared with
// spacing removed, so "识别" finds "识 别". The nested replace calls must strip the same characters as
// is_spacing.
const std::string kSearchSql =
    "SELECT r.note_id, n.title, n.file_path, r.extracted_text, r.resource_path, r.resource_type,"
    " r.page_number, r.section_label, r.resource_display_name"
    " FROM search_resources r JOIN notes n ON n.id = r.note_id"
    " WHERE r.status = 'complete' AND n.is_trashed = FALSE AND ("
    "  (r.resource_type = 'document' AND ("
    "    (?4 = 1 AND r.id IN (SELECT rowid FROM search_resource_substrings"
    "                          WHERE search_resource_substrings MATCH ?5))"
    "    OR (?4 = 0 AND instr(lower(r.extracted_text), lower(?1)) > 0)))"
    "  OR (r.resource_type <> 'document' AND ("
    "    instr(lower(r.extracted_text), lower(?1)) > 0"
    "    OR (?2 = 1 AND instr(replace(replace(replace(replace(lower(r.extracted_text),"
    "        ' ', ''), char(9), ''), char(160), ''), char(12288), ''), lower(?3)) > 0))))"
    " ORDER BY r.indexed_at DESC LIMIT 100";

// Distinct paths count files, since one file can have several rows: two complete rows of one path
// add 1 to the indexed files and 2 to the SUM. A path with both complete and error rows counts in
// both columns. Over no rows SUM and MAX give NULL.
const std::string kStatusSql =
    "SELECT COUNT(DISTINCT resource_path),"
    " COUNT(DISTINCT CASE WHEN status = 'complete' THEN resource_path END),"
    " COUNT(DISTINCT CASE WHEN status = 'error' THEN resource_path END),"
    " COUNT(DISTINCT CASE WHEN status = 'ignored' THEN resource_path END),"
    " SUM(CASE WHEN status = 'complete' THEN 1 ELSE 0 END),"
    " MAX(CASE WHEN status = 'complete' THEN indexed_at END)"
    " FROM search_resources WHERE resource_type <> 'document' AND " +
    note_path_prefix_sql("note_path");

// The LEFT JOIN keeps failures that have no note row, with an empty title. Grouping folds several
// failed rows of one file in one note into a single entry, and MAX picks a value for each
// remaining column.
const std::string kFailuresSql =
    "SELECT r.note_id, COALESCE(MAX(n.title), ''), MAX(r.note_path), r.resource_path,"
    " MAX(r.resource_hash), MAX(r.resource_type), MAX(r.error_message)"
    " FROM search_resources r LEFT JOIN notes n ON n.id = r.note_id"
    " WHERE r.status = 'error' AND r.resource_type <> 'document' AND " +
    note_path_prefix_sql("r.note_path") +
    " GROUP BY r.note_id, r.resource_path ORDER BY MAX(r.indexed_at) DESC LIMIT 50";

const std::string kLibraryNotesSql =
    "SELECT file_path, content FROM notes WHERE is_trashed = FALSE AND " + note_path_prefix_sql("file_path");

// Kana (U+3042) and Hangul (U+AC00) lie outside these ranges, so spacing next to them is kept in
// snippets.
bool is_ocr_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_spacing(char32_t c) { return c == U'\t' || c == U' ' || c == U'\u00A0' || c == U'\u3000'; }

std::string compact_query(std::string_view query) {
  std::u32string out;
  for (char32_t c : text::to_u32(query))
    if (!is_spacing(c)) out.push_back(c);
  return text::to_utf8(out);
}

// Inside a quoted FTS string, operators such as AND or * are plain text, and a quote is written
// twice: say "hi" becomes "say ""hi""".
std::string trigram_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// A value that column_u32 throws on counts as 0, so one such column does not fail the whole
// status.
std::uint32_t count_or_zero(SQLite::Statement& stmt, int index) {
  try {
    return db::column_u32(stmt, index);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void to_json(OrderedJson& j, const OcrSearchHit& v) {
  j = OrderedJson::object();
  j["note_id"] = v.note_id;
  j["title"] = v.title;
  j["file_path"] = v.file_path;
  j["snippet"] = v.snippet;
  j["resource_path"] = v.resource_path;
  j["resource_name"] = v.resource_name;
  j["resource_type"] = v.resource_type;
  j["page_number"] = v.page_number;
  j["section_label"] = v.section_label;
  j["score"] = v.score;
}

void to_json(OrderedJson& j, const OcrIndexStatus& v) {
  j = OrderedJson::object();
  j["total_resources"] = v.total_resources;
  j["indexed_resources"] = v.indexed_resources;
  j["failed_resources"] = v.failed_resources;
  j["ignored_resources"] = v.ignored_resources;
  j["indexed_pages"] = v.indexed_pages;
  j["last_indexed_at"] = v.last_indexed_at ? OrderedJson(*v.last_indexed_at) : OrderedJson(nullptr);
}

void to_json(OrderedJson& j, const OcrResource& v) {
  j = OrderedJson::object();
  j["note_id"] = v.note_id;
  j["note_title"] = v.note_title;
  j["note_path"] = v.note_path;
  j["resource_path"] = v.resource_path;
  j["resource_name"] = v.resource_name;
  j["resource_hash"] = v.resource_hash;
  j["resource_type"] = v.resource_type;
  j["status"] = v.status;
  j["indexed_pages"] = v.indexed_pages;
  j["error_message"] = v.error_message ? OrderedJson(*v.error_message) : OrderedJson(nullptr);
}

std::string resource_file_name(std::string_view resource_path) {
  const std::string name = fs::path(resource_path).filename().string();
  // The name is empty for a path ending in "/", and one that is not valid UTF-8 cannot go into
  // JSON text; both get the fallback.
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(kFallbackResourceName);
  return name;
}

// Casting to BLOB makes length and substr count bytes, and unlike LIKE it gives "%" and "_" in a
// folder name no special meaning. For the prefix "/n/" the first 3 bytes of "/n/a.md" are
// compared. The column goes into the SQL as it stands, so it must be a name from the code, never
// user text. Callers bind the prefix as parameter 1.
std::string note_path_prefix_sql(std::string_view column) {
  const std::string c(column);
  return "substr(CAST(REPLACE(" + c + ", '\\', '/') AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)";
}

std::string library_note_prefix(std::string_view folder) {
  std::string prefix = db::normalize_note_path(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash stops "/home/notes" from matching "/home/notes-old/a.md".
  prefix += '/';
  return prefix;
}

std::string ocr_snippet(std::string_view text_in, std::string_view query) {
  const std::u32string chars = text::to_u32(text_in);
  std::u32string spaced;
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_spacing(chars[i])) {
      spaced.push_back(chars[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && is_spacing(chars[end])) ++end;
    // A gap between two ideographs vanishes, while other gaps shrink to a single space: "识 别 ok
    // now" becomes "识别 ok now".
    const bool between_ideographs =
        !spaced.empty() && end < chars.size() && is_ocr_ideograph(spaced.back()) && is_ocr_ideograph(chars[end]);
    if (!between_ideographs && (spaced.empty() || spaced.back() != U' ')) spaced.push_back(U' ');
    i = end;
  }
  const std::string normalised = text::trim_white_space(text::to_utf8(spaced));
  const std::string lowered = text::to_lower_full(normalised);
  const std::size_t at = lowered.find(text::to_lower_full(query));
  // find gives a byte offset but the window is cut in code points: in "é x" the match for "x" is
  // at byte 3 and code point 2. A query that is not found, for example because its spacing was
  // collapsed in the text, gives the beginning of the text.
  const std::size_t before = at == std::string::npos ? 0 : text::code_point_count(std::string_view(lowered).substr(0, at));
  const std::u32string n = text::to_u32(normalised);
  const std::size_t start = before > kOcrSnippetLead ? before - kOcrSnippetLead : 0;
  // start was counted on the lower-cased text, whose length may differ, and substr throws when it
  // lies past the end.
  const std::string window = start < n.size() ? text::to_utf8(n.substr(start, kOcrSnippetChars)) : std::string();
  return before > kOcrSnippetLead ? "\u2026" + window : window;
}

std::vector<OcrSearchHit> search_ocr_text(db::Connection& conn, std::string_view query) {
  const std::string q1 = text::trim_white_space(query);
  if (q1.empty()) return {};
  bool has_ideograph = false;
  for (char32_t c : text::to_u32(q1)) has_ideograph = has_ideograph || is_ocr_ideograph(c);

  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] { return conn.prepare_cached(kSearchSql); }));
  } catch (const db::DbError& e) {
    throw_prefixed(kPrepareSearchFailed, e);
  }
  try {
    // The query "识 别" binds 1 for ?2, "识别" for ?3 and, its space counting as a third code point, 1
    // for ?4.
    db::translate_errors([&] {
      (*stmt)->bind(1, q1);
      (*stmt)->bind(2, has_ideograph ? 1 : 0);
      (*stmt)->bind(3, compact_query(q1));
      (*stmt)->bind(4, text::code_point_count(q1) >= 3 ? 1 : 0);
      (*stmt)->bind(5, trigram_phrase(q1));
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kSearchFailed, e);
  }

  std::vector<OcrSearchHit> hits;
  read_rows_leniently(**stmt, [&](SQLite::Statement& row) {
    OcrSearchHit hit;
    hit.note_id = db::column_text(row, 0);
    hit.title = db::column_text(row, 1);
    hit.file_path = db::column_text(row, 2);
    const std::string extracted = db::column_text(row, 3);
    hit.resource_path = db::column_text(row, 4);
    hit.resource_type = db::column_text(row, 5);
    hit.page_number = db::column_u32(row, 6);
    hit.section_label = db::column_text(row, 7);
    const std::string display_name = db::column_text(row, 8);
    hit.resource_name = display_name.empty() ? resource_file_name(hit.resource_path) : display_name;
    hit.snippet = ocr_snippet(extracted, q1);
    hits.push_back(std::move(hit));
  });
  return hits;
}

OcrIndexStatus ocr_index_status(db::Connection& conn, std::string_view notes_dir) {
  OcrIndexStatus status;
  try {
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached(kStatusSql);
      stmt->bind(1, library_note_prefix(notes_dir));
      if (!stmt->executeStep()) return;
      status.total_resources = count_or_zero(*stmt, 0);
      status.indexed_resources = count_or_zero(*stmt, 1);
      status.failed_resources = count_or_zero(*stmt, 2);
      status.ignored_resources = count_or_zero(*stmt, 3);
      status.indexed_pages = count_or_zero(*stmt, 4);
      // MAX gives NULL while nothing is complete; last_indexed_at is then left unset.
      if (db::column_is_text(*stmt, 5)) status.last_indexed_at = stmt->getColumn(5).getString();
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kStatusReadFailed, e);
  }
  return status;
}

std::vector<OcrResource> list_ocr_failures(db::Connection& conn, std::string_view notes_dir) {
  std::vector<OcrResource> out;
  try {
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached(kFailuresSql);
      stmt->bind(1, library_note_prefix(notes_dir));
      read_rows_leniently(*stmt, [&](SQLite::Statement& row) {
        OcrResource r;
        r.note_id = db::column_text(row, 0);
        r.note_title = db::column_text(row, 1);
        r.note_path = db::column_text(row, 2);
        r.resource_path = db::column_text(row, 3);
        r.resource_hash = db::column_text(row, 4);
        r.resource_type = db::column_text(row, 5);
        r.error_message = db::column_text_or_null(row, 6);
        r.resource_name = resource_file_name(r.resource_path);
        r.status = kStatusError;
        out.push_back(std::move(r));
      });
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kFailuresReadFailed, e);
  }
  return out;
}

std::string read_ocr_resource(const fs::path& resource_path, const fs::path& notes_dir,
                              const std::optional<fs::path>& trusted_root, db::ConnectionCell& notes) {
  std::error_code ec;
  // Resolved before the containment checks, which would otherwise compare paths that still hold
  // ".." or links.
  const fs::path resource = fs::canonical(resource_path, ec);
  if (ec) throw Error(std::string(kInvalidResourcePath) + error_text::io(ec));
  const fs::path folder = fs::canonical(notes_dir, ec);
  if (ec) throw Error(std::string(kInvalidNotesDir) + error_text::io(ec));
  if (!trusted_root || !path_policy::is_inside(resource, folder) || !path_policy::is_inside(resource, *trusted_root))
    throw Error(std::string(kOutsideNotesDir));

  // Only a file that a note of the library references, read under the lock
  // only for the note rows.
  std::vector<std::pair<std::string, std::string>> library_notes;
  {
    std::lock_guard lock(notes.mutex);
    try {
      db::translate_errors([&] {
        auto stmt = notes.connection->prepare_cached(kLibraryNotesSql);
        stmt->bind(1, library_note_prefix(path_text::path_to_text(*trusted_root)));
        read_rows_leniently(*stmt, [&](SQLite::Statement& row) {
          library_notes.emplace_back(db::column_text(row, 0), db::column_text_or_null(row, 1).value_or(""));
        });
      });
    } catch (const db::DbError&) {
      // Rows read before the error are dropped too: with no notes the file counts as not
      // referenced and the request is refused.
      library_notes.clear();
    }
  }
  bool referenced = false;
  for (const auto& [note_path, content] : library_notes) {
    const fs::path note = fs::canonical(note_path, ec);
    // A stored note whose file is gone, or whose links lead out of trusted_root, cannot vouch for
    // the resource.
    if (ec || !path_policy::is_inside(note, *trusted_root)) continue;
    if (note_references_attachment(note, content, resource)) {
      referenced = true;
      break;
    }
  }
  if (!referenced) throw Error(std::string(kNotReferenced));

  const auto size = fs::file_size(resource, ec);
  if (ec) throw Error(std::string(kReadResourceFailed) + error_text::io(ec));
  // Checked before reading, so that an oversized file is not loaded; a file of exactly the limit
  // passes.
  if (size > kMaxOcrResourceBytes) throw Error(std::string(kResourceTooLarge));
  std::ifstream in(resource, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) throw Error(std::string(kReadResourceFailed) + error_text::io_errno(errno));
  return base64::encode(bytes);
}

}  // namespace quillora::index
