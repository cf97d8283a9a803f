// graph_export_text against the generic JSON writer over the same rows: the
// streamed text must be the bytes the whole-document rendering printed.
#include "cli/graph_verb.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/output.h"
#include "core/json.h"
#include "db/listings.h"
#include "db/note_links.h"
#include "support/db_fixture.h"

namespace quillora::cli {
namespace {

// The answer as a document built whole and rendered by render_output.
std::string rendered_whole(db::Connection& conn) {
  const auto pairs = db::queries::backlink_pairs(conn);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  Json edges = Json::array();
  for (const auto& pair : pairs) {
    for (const auto* id : {&pair.source_id, &pair.target_id}) {
      if (seen.insert(*id).second) ids.push_back(*id);
    }
    edges.push_back({{"target", pair.target_id}, {"source", pair.source_id}});
  }
  Json nodes = Json::array();
  for (const auto& row : db::queries::notes_by_ids(conn, ids)) {
    nodes.push_back({{"title", row.title}, {"path", row.file_path}, {"id", row.id}});
  }
  Json answer = Json::object();
  answer["nodes"] = std::move(nodes);
  answer["edges"] = std::move(edges);
  return render_output(answer, true);
}

// The reader and writer as they were before the vector and id table: the
// reference every faster path must print byte for byte.
std::string_view view_of(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  return {col.getText(), static_cast<std::size_t>(col.getBytes())};
}

void previous_link_graph_part(db::Connection& conn,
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
  db::translate_errors([&] {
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
        active.emplace(db::column_text(notes, 1),
                       Note{notes.getColumn(0).getInt64(), db::column_text(notes, 2), db::column_text(notes, 3)});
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
        const auto source = view_of(pairs, 0), target = view_of(pairs, 1);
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

std::string previous_export_text(db::Connection& conn) {
  auto string = [](std::string_view text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out = "{\n  \"edges\": [";
  bool first = true;
  bool in_nodes = false;
  auto open_nodes = [&] {
    if (in_nodes) return;
    in_nodes = true;
    out += first ? "],\n  \"nodes\": [" : "\n  ],\n  \"nodes\": [";
    first = true;
  };
  previous_link_graph_part(
      conn,
      [&](std::string_view source, std::string_view target) {
        out += first ? "\n    {" : ",\n    {";
        out += "\n      \"source\": " + string(source) + ",\n      \"target\": " + string(target) + "\n    }";
        first = false;
      },
      [&](std::string_view id, std::string_view title, std::string_view path) {
        open_nodes();
        out += first ? "\n    {" : ",\n    {";
        out += "\n      \"id\": " + string(id) + ",\n      \"path\": " + string(path) + ",\n      \"title\": " +
               string(title) + "\n    }";
        first = false;
      });
  open_nodes();
  out += first ? "]\n}" : "\n  ]\n}";
  return out;
}

class GraphExportTest : public testing::DbFixture {
 protected:
  void link(const std::string& source, std::vector<std::string> targets) {
    db::queries::update_backlinks(conn(), source, targets);
  }
};

TEST_F(GraphExportTest, EmptyGraphsKeepTheirShape) {
  const std::string empty = "{\n  \"edges\": [],\n  \"nodes\": []\n}";
  EXPECT_EQ(graph_export_text(conn()), empty);
  add_note("a", "A", "", "/n/A.md");
  add_note("b", "B", "", "/n/B.md");
  EXPECT_EQ(graph_export_text(conn()), empty);
  link("a", {"B"});
  trash_note("b");
  EXPECT_EQ(graph_export_text(conn()), empty);
  EXPECT_EQ(rendered_whole(conn()), empty);
}

TEST_F(GraphExportTest, OneLinkIsWrittenInTheGenericLayout) {
  add_note("a", "A", "", "/n/A.md");
  add_note("b", "B \"quoted\"", "", "/n/B.md");
  link("a", {"/n/B.md"});
  EXPECT_EQ(graph_export_text(conn()),
            "{\n  \"edges\": [\n    {\n      \"source\": \"a\",\n      \"target\": \"b\"\n    }\n  ],\n"
            "  \"nodes\": [\n    {\n      \"id\": \"a\",\n      \"path\": \"/n/A.md\",\n"
            "      \"title\": \"A\"\n    },\n    {\n      \"id\": \"b\",\n      \"path\": \"/n/B.md\",\n"
            "      \"title\": \"B \\\"quoted\\\"\"\n    }\n  ]\n}");
}

TEST_F(GraphExportTest, EscapesSelfLinksTrashAndRepeatsMatchTheWholeDocument) {
  add_note("n1", "明月 \"光\"", "", "/n/明月.md");
  add_note("n2", "tab\tnew\nline\\back\x01", "", "/n/dir with space/b.md");
  add_note("n3", "emoji 😀 and \u2028", "", "/n/c.md");
  add_note("n4", "trashed", "", "/n/d.md");
  add_note("n5", "bad bytes", "", "/n/e.md");
  conn().execute_batch("UPDATE notes SET title = CAST(X'41FF42C3' AS TEXT) WHERE id = 'n5'");
  link("n1", {"/n/dir with space/b.md", "/n/c.md", "/n/c.md", "/n/明月.md", "/n/d.md"});
  link("n2", {"/n/明月.md", "/n/e.md"});
  link("n3", {"/n/dir with space/b.md"});
  link("n4", {"/n/明月.md"});
  trash_note("n4");
  const std::string streamed = graph_export_text(conn());
  EXPECT_EQ(streamed, rendered_whole(conn()));
  const Json parsed = Json::parse(streamed);
  EXPECT_EQ(parsed["edges"].size(), 6u);
  EXPECT_EQ(parsed["nodes"].size(), 4u);
  EXPECT_NE(streamed.find("A\xEF\xBF\xBD" "B"), std::string::npos);  // invalid bytes as U+FFFD
}

TEST_F(GraphExportTest, ALibraryOfRandomLinksMatchesTheWholeDocument) {
  // Ids that do not sort in insertion order, so the node lookup's order is
  // not the edges' first-seen order.
  std::mt19937 random(46);
  constexpr int kNotes = 400;
  auto id_of = [](int i) { return std::to_string((i * 7919) % 1009) + "-id"; };
  for (int i = 0; i < kNotes; ++i) {
    add_note(id_of(i), "Note " + std::to_string(i), "", "/lib/" + std::to_string(i) + ".md");
  }
  for (int i = 0; i < kNotes; i += 2) {
    std::vector<std::string> targets;
    for (int k = 0; k < 3; ++k) targets.push_back("/lib/" + std::to_string(random() % kNotes) + ".md");
    link(id_of(i), targets);
  }
  for (int i = 0; i < kNotes; i += 37) trash_note(id_of(i));
  EXPECT_EQ(graph_export_text(conn()), rendered_whole(conn()));
}

TEST_F(GraphExportTest, PrintsThePreviousReadersBytes) {
  // Titles the writer copies and titles it must escape or mend: quotes,
  // controls, DEL, separators, and every kind of ill-formed UTF-8.
  const std::vector<std::string> titles = {
      "plain", "明月 几时有", "emoji 😀", "q\"uote", "back\\slash", "tab\tline\n", "\x01\x1f\x7f", "\u2028\u2029",
      "\xC0\xAF overlong", "\xE0\x80\xAF overlong", "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 past",
      "\xF5\x80 lead", "cut \xE6\x98", "cut end \xF0\x9F\x98", "\x80 lone", "\xC3\x28 bad follow", "ok \xC3\xA9",
      "\xEF\xBF\xBD kept", "\xF0\x90\x80\x80 first"};
  std::mt19937 random(67);
  constexpr int kNotes = 120;
  auto id_of = [](int i) { return "id-" + std::to_string((i * 37) % 211); };
  for (int i = 0; i < kNotes; ++i)
    add_note(id_of(i), "t", "", "/lib/" + std::to_string(i) + (i % 9 == 0 ? " \"x\".md" : ".md"));
  for (int i = 0; i < kNotes; ++i) {
    SQLite::Statement set(conn().sqlite(), "UPDATE notes SET title = CAST(?1 AS TEXT) WHERE id = ?2");
    const std::string& title = titles[i % titles.size()];
    set.bind(1, title.data(), static_cast<int>(title.size()));
    set.bind(2, id_of(i));
    set.exec();
  }
  for (int i = 0; i < kNotes; i += 3) {
    std::vector<std::string> targets;
    for (int k = 0; k < 4; ++k) targets.push_back("/lib/" + std::to_string(random() % kNotes) + ".md");
    targets.push_back(targets.front());  // a repeat
    link(id_of(i), targets);
  }
  // Pairs with an end no note has, as an older index could leave them.
  conn().execute_batch("PRAGMA foreign_keys = OFF; INSERT INTO backlinks (source_note_id, target_note_id) VALUES "
                       "('id-0','gone'),('gone','id-0'),('id-37','id-37'); PRAGMA foreign_keys = ON");
  for (int i = 5; i < kNotes; i += 23) trash_note(id_of(i));
  const std::string expected = previous_export_text(conn());
  ASSERT_NE(expected.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(graph_export_text(conn()), expected);
  // A list past the connection's marks is read in row order by both.
  const int limit = sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 8);
  const std::string scanned = previous_export_text(conn());
  EXPECT_EQ(graph_export_text(conn()), scanned);
  sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  EXPECT_NE(scanned, expected);
}

}  // namespace
}  // namespace quillora::cli
