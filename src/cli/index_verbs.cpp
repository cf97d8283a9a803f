/*
 * Answers the index verbs by querying the command-line database and shaping the rows into JSON
 * values, which render_output turns into text according to "--json". search and backlinks walk the
 * notes folder first, so that their answers match the files; tag list and ocr status read the
 * index as it stands. The manifest is built from constants and needs no database.
 */
#include "cli/index_verbs.h"

#include "cli/cli_config.h"
#include "cli/dispatcher.h"
#include "cli/note_lookup.h"
#include "handover/cli_database.h"
#include "handover/folder_index.h"
#include "handover/note_files.h"
#include "cli/output.h"
#include "core/error.h"
#include "db/database.h"
#include "db/listings.h"
#include "db/note_links.h"
#include "db/search.h"
#include "db/tags.h"

namespace quillora::cli {

using handover::NoteRef;
using handover::index_notes_folder;
using handover::open_cli_database;

namespace {

// Any failure to prepare or run the query, such as a missing table, counts as 0, so ocr status
// still answers; a zero therefore does not prove that the table was read.
std::int64_t count_or_zero(db::Connection& conn, const char* sql) {
  try {
    SQLite::Statement stmt(conn.sqlite(), sql);
    if (!stmt.executeStep()) return 0;
    return stmt.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string search_command(const Args& args) {
  auto query = positional_arg(args, 1);
  if (!query) throw Error("missing search query");
  db::queries::check_search_query(*query);  // before the folder is walked
  // The query runs while the folder is walked, and again after the pass only
  // when the pass changed the index.
  // The search reads without the file mapping: pages it maps would stay in
  // the process for its life (a CJK query over frequent characters reads
  // thousands of notes), while read pages stay within the page cache.
  std::vector<db::NoteSearchHit> hits;
  // Each run assigns the whole hit list, so a second run replaces the first one's hits instead of
  // adding to them. The mapping is switched off in here because the two runs may use different
  // connections.
  const auto search = [&](db::Connection& conn) {
    db::set_file_mapping(conn, false);
    hits = db::queries::search_notes(conn, *query);
  };
  // False means the hits taken during the walk no longer stand, so the query is repeated on a
  // fresh connection.
  if (!index_notes_folder(notes_dir(args), search)) {
    auto conn = open_cli_database();
    db::translate_errors([&] { search(*conn); });
  }
  Json out = Json::array();
  for (const auto& hit : hits) {
    out.push_back({{"id", hit.id},
                   {"title", hit.title},
                   {"path", hit.file_path},
                   {"snippet", hit.snippet},
                   {"score", hit.score}});
  }
  return render_output(out, has_flag(args, "--json"));
}

std::string backlinks_command(const Args& args) {
  auto target = positional_arg(args, 1);
  if (!target) throw Error("missing note title or path");
  // resolve_note brings the index up to date before it looks the note up, so the connection opened
  // next reads current links. It throws for an unknown note, which leaves an empty array to mean a
  // note without backlinks.
  NoteRef note = resolve_note(*target, notes_dir(args));
  auto conn = open_cli_database();
  auto links = db::translate_errors([&] { return db::queries::backlinks_of(*conn, note.id); });
  Json out = Json::array();
  for (const auto& link : links) {
    out.push_back({{"id", link.source_note_id},
                   {"title", link.source_title},
                   {"path", link.source_file_path},
                   {"context", link.context}});
  }
  return render_output(out, has_flag(args, "--json"));
}

std::string tag_command(const Args& args) {
  if (args.size() < 2 || args[1] != "list") throw Error("usage: quillora tag list");
  auto conn = open_cli_database();
  auto tags = db::translate_errors([&] { return db::queries::list_tags(*conn); });
  Json out = Json::array();
  for (const auto& tag : tags) out.push_back({{"id", tag.id}, {"name", tag.name}, {"color", tag.color}});
  return render_output(out, has_flag(args, "--json"));
}

std::string ocr_command(const Args& args) {
  if (args.size() < 2 || args[1] != "status") throw Error("usage: quillora ocr status");
  auto conn = open_cli_database();
  // One resource can have several rows. A path with two complete rows and one error row adds 1 to
  // the total, 1 to indexed, 1 to failed and 2 to pages, so indexed and failed may add up to more
  // than the total.
  const auto total = count_or_zero(*conn, "SELECT COUNT(DISTINCT resource_path) FROM search_resources");
  const auto indexed = count_or_zero(
      *conn, "SELECT COUNT(DISTINCT resource_path) FROM search_resources WHERE status = 'complete'");
  const auto failed = count_or_zero(
      *conn, "SELECT COUNT(DISTINCT resource_path) FROM search_resources WHERE status = 'error'");
  const auto pages = count_or_zero(*conn, "SELECT COUNT(*) FROM search_resources WHERE status = 'complete'");
  if (has_flag(args, "--json")) {
    return render_output({{"total_resources", total},
                          {"indexed_resources", indexed},
                          {"failed_resources", failed},
                          {"indexed_pages", pages}},
                         true);
  }
  return "Total resources: " + std::to_string(total) + "\nIndexed resources: " + std::to_string(indexed) +
         "\nFailed resources: " + std::to_string(failed) + "\nIndexed pages: " + std::to_string(pages);
}

Json manifest_value() {
  // A braced list becomes an object when every element is a pair starting with a string, otherwise
  // an array; that is why the command names form an array.
  return {{"name", "Quillora Local Automation"},
          {"version", std::string(kVersion)},
          {"commands", {"status", "new", "daily", "append", "capture", "clip", "search", "task", "tag",
                        "backlinks", "graph", "ocr"}},
          {"api",
           {{"serve", "quillora api serve --port 8765"},
            {"endpoint", "POST /v1/clips with a Bearer pairing token"}}}};
}

std::string mcp_manifest(const Args& args) {
  if (args.size() < 2 || args[1] != "manifest") throw Error("usage: quillora mcp manifest");
  // The manifest is JSON with or without "--json".
  return json_output(manifest_value());
}

}  // namespace quillora::cli
