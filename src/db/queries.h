// The shared statements over the note tables: note rows and their CJK
// character index, wiki links and backlinks, full-text search, listings and
// metadata, tags, and the fingerprints of indexed files.
//
// Every operation runs on a connection its caller has locked and never begins
// or ends a transaction: writes belong to the caller's transaction, and
// failures are handed back as DbError unchanged (a listing fails as a whole on
// the first row it cannot read). Writes need the writer connection. Every SQL
// parameter is bound; statement texts built at run time only insert numbered
// placeholders and counts. The pure helpers touch no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db {

struct NoteSearchHit {
  std::string id;
  std::string title;
  std::string file_path;
  std::string snippet;
  double score = 0;
};

struct NoteListItem {
  std::string id;
  std::string title;
  std::string file_path;
  std::string created_at;
  std::string updated_at;
  bool is_pinned = false;
  std::int64_t note_order = 0;
};

struct NoteMeta {
  std::string id;
  std::string title;
  std::string file_path;
  std::vector<std::string> tags;
  std::uint32_t word_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> ai_summary;
  bool is_pinned = false;
};

struct Backlink {
  std::string source_note_id;
  std::string source_title;
  std::string source_file_path;
  std::string context;
};

inline constexpr const char* kDefaultTagColor = "#6366f1";

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::string color;
};

// (id, title, file path) of a note.
struct NoteRef {
  std::string id;
  std::string title;
  std::string file_path;
};

struct NoteRow {
  std::string id;
  std::string title;
  std::string file_path;
  bool is_trashed = false;
};

struct BacklinkPair {
  std::string source_id;
  std::string target_id;
};

struct NoteTag {
  std::string note_id;
  Tag tag;
};

struct TagCount {
  std::int64_t tag_id = 0;
  std::int64_t count = 0;
};

void to_json(Json& j, const NoteSearchHit& v);
void to_json(Json& j, const NoteListItem& v);
void to_json(Json& j, const NoteMeta& v);
void to_json(Json& j, const Backlink& v);
void to_json(Json& j, const Tag& v);

// Runs of characters that are not Unicode White_Space.
std::size_t word_count(std::string_view content);

// The targets of the text's wiki links in order of appearance, duplicates
// kept (core/wiki_links.h); an empty one refers to the note itself.
std::vector<std::string> extract_wiki_links(std::string_view content);

}  // namespace quillora::db

namespace quillora::db::queries {

inline constexpr std::size_t kSearchLimit = 80;
inline constexpr std::size_t kCjkCandidateLimit = 240;
// The version of the indexing rules a fingerprint was written under; one of
// another version is never current and its note is indexed again (3: the
// wiki-link grammar of core/wiki_links).
inline constexpr int kIndexVersion = 3;

// ---- note rows ----

// Inserts or updates the row of the canonical path, then refreshes the CJK
// index of the row's id (the caller's id only matters for a new row). With
// `metadata`, the row's metadata text is written in the same statement, so
// that a long row is not written again for it.
void upsert_note(Connection& conn, const std::string& id, const std::string& title,
                 const std::string& content, std::string_view file_path,
                 const std::string* metadata = nullptr);
// Exact, case-sensitive match on the canonical path; trashed rows included.
std::optional<std::string> note_id_by_path(Connection& conn, std::string_view file_path);
// Replaces the note's note_cjk_chars rows with the ideographs of title and content.
void index_cjk_chars(Connection& conn, const std::string& note_id, std::string_view title,
                     std::string_view content);
// Distinct ideographs (U+3400..4DBF, U+4E00..9FFF, U+F900..FAFF), ascending.
std::vector<std::string> cjk_characters(std::string_view text);
// The ranges note_cjk_chars indexes.
bool is_cjk_ideograph(char32_t c);

// ---- wiki links ----

// Replaces the source note's backlink rows with the targets that resolve to
// exactly one active note (by path or suffix path, else by title).
void update_backlinks(Connection& conn, const std::string& source_note_id,
                      const std::vector<std::string>& targets);
// First row of "SELECT id FROM notes WHERE title = ?1"; trashed rows included.
std::optional<std::string> note_ids_by_title(Connection& conn, const std::string& title);

// ---- search ----

// The longest query a search takes, in characters. Every character of a
// query is a term of the substring phrase, and each term reads that
// trigram's whole row list, so a long query costs about 0.15 ms a
// character at 20,000 notes: a pasted page would hold the connection for
// seconds.
inline constexpr std::size_t kSearchQueryMaxChars = 256;
inline constexpr std::string_view kSearchQueryTooLong = "搜索内容过长，最多 256 个字符";

// Refuses a query of more than kSearchQueryMaxChars characters with
// DbError(kSearchQueryTooLong); looks at no more of it than that.
void check_search_query(std::string_view query);

// At most kSearchLimit hits over active notes, best first. A query refused
// by check_search_query and the CJK strategy's statement fail the search;
// the full-text strategies swallow their errors.
std::vector<NoteSearchHit> search_notes(Connection& conn, std::string_view query);

// ---- listings and metadata ----

// Active notes whose stored path (backslashes read as "/") starts with the
// canonical folder text and "/": exact and case-sensitive, no wildcards.
// With a limit, only that many of the first rows.
std::vector<NoteListItem> list_notes_in_folder(Connection& conn, std::string_view folder,
                                               std::optional<std::uint32_t> limit = std::nullopt);
std::vector<NoteListItem> list_active_notes(Connection& conn);
// The columns a NoteListItem is read from, in the order read_note_list_item
// takes them; the caller adds the WHERE clause.
inline constexpr const char* kNoteListColumns =
    "SELECT id, title, file_path, is_pinned, created_at, updated_at, note_order FROM notes ";
// A NULL in created_at, updated_at or note_order: read as "" and 0 (the
// listings), or refused with the column-type error (readers that report a
// column that cannot be read).
enum class NullColumns { as_empty, refused };
// Reads the current row of the kNoteListColumns.
NoteListItem read_note_list_item(SQLite::Statement& row, NullColumns nulls = NullColumns::as_empty);
std::vector<NoteRef> notes_by_ids(Connection& conn, const std::vector<std::string>& ids);
// notes_by_ids one row at a time, in the statement's order; the views live
// for the call only.
void each_note_by_id(Connection& conn, const std::vector<std::string_view>& ids,
                     const std::function<void(std::string_view id, std::string_view title,
                                              std::string_view path)>& visit);
std::vector<NoteRef> notes_by_tag(Connection& conn, std::int64_t tag_id);
// Reads the current row of the nine metadata columns (see kNoteMetaColumns).
NoteMeta parse_note_meta(SQLite::Statement& row);
// A stored tags column: a JSON array of strings, anything else no tags.
std::vector<std::string> parse_tag_list(const std::string& text);
inline constexpr const char* kNoteMetaColumns =
    "SELECT id, title, file_path, COALESCE(tags, '[]'), word_count, is_pinned, created_at, "
    "updated_at, COALESCE(metadata, '{}')";
std::vector<NoteMeta> list_note_meta(Connection& conn);
std::optional<NoteMeta> note_meta_by_id(Connection& conn, const std::string& id);
// Fails with the no-rows error when the note does not exist.
void update_note_meta(Connection& conn, const std::string& id, const std::string& title,
                      const std::string& tags_json, bool is_pinned);
std::optional<NoteRow> note_row_by_id(Connection& conn, const std::string& id);

// ---- the metadata column: one JSON object per note, shared by its writers ----

// What a merge makes of a stored value that is no JSON object (not TEXT,
// not JSON, or another JSON value): a fresh object, or a refusal.
enum class StoredMetadata { start_afresh, must_be_object };
// The note's metadata text: "{}" for NULL or no such note, nullopt for a
// value that is not TEXT. SQLite errors pass through as SQLite::Exception.
std::optional<std::string> read_note_metadata(Connection& conn, std::string_view note_id);
// The same for the row of the path (canonicalized).
std::optional<std::string> read_note_metadata_at(Connection& conn, std::string_view file_path);
// The members of `members` (an object) set over the stored object, as
// compact JSON with the members of every object in byte order and text that
// is not UTF-8 replaced. The stored text is read by the strict reader, equal
// member names allowed. must_be_object refuses with DbError (conversion):
// the reader's text, or "note metadata is not a JSON object".
std::string merged_note_metadata(const std::optional<std::string>& stored, const Json& members,
                                 StoredMetadata policy);
// Stores the text; updated_at stays. SQLite errors pass through.
void write_note_metadata(Connection& conn, std::string_view note_id, const std::string& text);
// Drops the rows of the note stored under that path; none there, nothing
// is removed. Failures throw DbError.
void remove_note_record(Connection& conn, std::string_view note_path);
void delete_note_rows(Connection& conn, const std::string& id);
std::vector<BacklinkPair> backlink_pairs(Connection& conn);
// backlink_pairs one row at a time; the views live for the call only.
void each_backlink_pair(Connection& conn,
                        const std::function<void(std::string_view source, std::string_view target)>& visit);
// The link graph as backlink_pairs and notes_by_ids give it, from two
// indexes and no note row: each distinct pair between two notes out of the
// trash, in the order the pairs statement gives them without statistics
// (sources by row, each one's targets in byte order), then every note at an
// end of one, once, in the order the id-list statement gives them (by row
// where its plan scans the table, else by id). No limit on the number of
// linked notes. The views live for the call only.
void each_link_graph_part(Connection& conn,
                          const std::function<void(std::string_view source, std::string_view target)>& edge,
                          const std::function<void(std::string_view id, std::string_view title,
                                                   std::string_view path)>& node);
std::vector<Backlink> backlinks_of(Connection& conn, const std::string& target_note_id);

// ---- tags ----

// Trimmed, leading "#" removed, at most two non-empty "/" levels.
std::optional<std::string> normalize_tag_name(std::string_view name);
// Existing tag of that name (ASCII case ignored) or a new one; an invalid
// name is the invalid-query error.
Tag find_or_create_tag(Connection& conn, std::string_view name, const std::string& color);
// Invalid name, or a name another tag holds (ASCII case ignored), is the
// invalid-query error and changes nothing.
void rename_tag_row(Connection& conn, std::int64_t tag_id, std::string_view name,
                    const std::string& color);
void add_note_tag(Connection& conn, const std::string& note_id, std::int64_t tag_id);
std::vector<Tag> list_tags(Connection& conn);
std::vector<Tag> note_tags_of(Connection& conn, const std::string& note_id);
std::vector<NoteTag> all_note_tags(Connection& conn);
std::vector<TagCount> tag_note_counts(Connection& conn);

// ---- index fingerprints ----

// (root key, relative path) of a file under a notes root, or none when the
// file does not lie under it (ASCII case ignored on the root prefix).
std::optional<std::pair<std::string, std::string>> index_state_key(
    const std::filesystem::path& root, const std::filesystem::path& file);
// Records size, modification time, SHA-256 of content and kIndexVersion.
// A file that cannot be stat'ed or lies outside the root records nothing.
void record_index_state(Connection& conn, const std::filesystem::path& root,
                        const std::filesystem::path& file, std::string_view content);
// The same with the content's SHA-256 (lower-case hex) already made.
void record_index_state_hash(Connection& conn, const std::filesystem::path& root,
                             const std::filesystem::path& file, const std::string& hash);
// True when the stored size, time and version match the file as it is now.
bool index_state_current(Connection& conn, const std::filesystem::path& root,
                         const std::filesystem::path& file);

}  // namespace quillora::db::queries
