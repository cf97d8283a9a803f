// graph_export_text against the generic JSON writer over the same rows: the
// streamed text must be the bytes the whole-document rendering printed.
#include "cli/graph_verb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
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

}  // namespace
}  // namespace quillora::cli
