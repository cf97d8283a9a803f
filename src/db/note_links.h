// The backlinks table: resolving a note's wiki-link targets to notes, and
// reading the links back as pairs, as the link graph and as a note's
// backlinks.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; update_backlinks needs the writer connection and belongs to
// the caller's transaction. Failures come back as DbError; the readers stop
// at the first row they cannot read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db {

struct Backlink {
  std::string source_note_id;
  std::string source_title;
  std::string source_file_path;
  std::string context;
};

struct BacklinkPair {
  std::string source_id;
  std::string target_id;
};

void to_json(Json& j, const Backlink& v);

}  // namespace quillora::db

namespace quillora::db::queries {

// Replaces the source note's backlink rows with the targets (as
// note_text::extract_wiki_links gives them) that resolve to exactly one
// active note (by path or suffix path, else by title). A target that
// resolves to none or to several writes no row.
void update_backlinks(Connection& conn, const std::string& source_note_id,
                      const std::vector<std::string>& targets);
// First row of "SELECT id FROM notes WHERE title = ?1"; trashed rows included.
std::optional<std::string> note_ids_by_title(Connection& conn, const std::string& title);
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
// The active notes linking to the target.
std::vector<Backlink> backlinks_of(Connection& conn, const std::string& target_note_id);

}  // namespace quillora::db::queries
