/*
 * Checks how wiki link text becomes rows in backlinks and how those rows are read back.
 * BacklinksTest seeds a set of notes, saves links with update_backlinks and reads the stored
 * targets with plain SQL, so resolution is tested apart from the listing functions.
 * LinkListingTest compares the listing functions and the graph reader with one another and with a
 * hand-written query. Notes have to be added before links are saved, because a link that finds no
 * note leaves no row. Trashing a note afterwards changes what the listings show.
 */
#include "db/note_links.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/note_text.h"
#include "db/listings.h"
#include "db/note_rows.h"
#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

// ---- wiki links ----

class BacklinksTest : public DbFixture {
 protected:
  // Several notes compete for the same link text: MyPlan.md ends in the letters of Plan.md, one
  // title is literally Plan#Goals, and one folder is named Plan.md. gone can be reached by its
  // title, while gonefile has the unrelated title x and could be reached only by its path.
  BacklinksTest() {
    add_note("src", "Source", "", "C:/Notes/src.md");
    add_note("plan", "Plan", "", "C:/Notes/Work/Plan.md");
    add_note("myplan", "MyPlan", "", "C:/Notes/MyPlan.md");
    add_note("idea", "Idea", "", "C:/Notes/t.md");
    add_note("idea_md", "Idea.MD", "", "C:/Notes/u.md");
    add_note("goals", "Plan#Goals", "", "C:/Notes/g.md");
    add_note("gone", "Gone", "", "C:/Notes/gone.md");
    add_note("gonefile", "x", "", "C:/Notes/Gonefile.md");
    add_note("moon", "y", "", "C:/Notes/诗集/明月.md");
    add_note("nested", "z", "", "C:/Notes/Plan.md/Deep.md");
    trash_note("gone");
    trash_note("gonefile");
  }
  // Reads without DISTINCT, so a link written twice gives its target twice and an unresolved link
  // gives an empty vector.
  std::vector<std::string> targets_of(const std::string& source) {
    SQLite::Statement stmt(conn().sqlite(),
                           "SELECT target_note_id FROM backlinks WHERE source_note_id = ?1 ORDER BY id");
    stmt.bind(1, source);
    std::vector<std::string> out;
    while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getString());
    return out;
  }
};

TEST_F(BacklinksTest, ResolutionCases) {
  struct Case {
    const char* link;
    std::vector<std::string> targets;
  };
  // The heading, block mark or alias is cut off before the lookup, so Plan#Goals reaches plan and
  // not the note with that title; when nothing is left before the #, the link points at its own
  // source. Paths match by suffix without regard to case, with or without the extension. Titles
  // match by exact case, which separates Idea.md from Idea.MD. A link with a folder, such as
  // Nowhere/Idea, does not fall back to the title of its last part.
  const Case cases[] = {
      {"Plan", {"plan"}},
      {"Plan#^b1", {"plan"}},
      {"#^b1", {"src"}},
      {R"(Work\Plan)", {"plan"}},
      {"work/plan.MD", {"plan"}},
      {"Idea", {"idea"}},
      {"Idea.md", {"idea"}},
      {"Idea.MD", {"idea_md"}},
      {"Nowhere/Idea", {}},
      {"Plan|Alias", {"plan"}},
      {"Plan#Goals", {"plan"}},
      {"#Goals", {"src"}},
      {"Plan#Goals|Alias", {"plan"}},
      {"Gone", {"gone"}},      // title lookup includes trashed notes
      {"Gonefile", {}},        // path lookup does not
      {"Missing", {}},
      {"明月", {"moon"}},
      {"诗集/明月", {"moon"}},
      {"集/明月", {}},         // a suffix must start at a folder boundary
      {"Plan.md/deep", {"nested"}},
  };
  for (const auto& c : cases) {
    // Saving replaces the rows of src, so the cases do not add up; Nowhere/Idea also shows that
    // the row left by Idea.MD is gone.
    update_backlinks(conn(), "src", {c.link});
    EXPECT_EQ(targets_of("src"), c.targets) << c.link;
  }
}

TEST_F(BacklinksTest, AmbiguousPathProducesNoRowEvenWithAMatchingTitle) {
  // Now C:/Notes/Work/Plan.md and C:/B/Plan.md both fit the link. The path lookup finds two
  // candidates and the link is dropped, although the title Plan belongs to one note only.
  add_note("plan2", "Other", "", "C:/B/Plan.md");
  update_backlinks(conn(), "src", {"Plan", "Plan"});
  EXPECT_TRUE(targets_of("src").empty());
}

TEST_F(BacklinksTest, DuplicateLinksGiveTwoRowsAndAnEmptySaveKeepsIncomingRows) {
  update_backlinks(conn(), "src", note_text::extract_wiki_links("[[Plan]] and [[ Plan ]]"));
  EXPECT_EQ(targets_of("src"), (std::vector<std::string>{"plan", "plan"}));
  update_backlinks(conn(), "plan", {"Source"});
  // An empty list deletes only rows whose source is src; the row from plan to src belongs to the
  // save of plan and stays.
  update_backlinks(conn(), "src", {});
  EXPECT_TRUE(targets_of("src").empty());
  EXPECT_EQ(targets_of("plan"), (std::vector<std::string>{"src"}));
}

class LinkListingTest : public DbFixture {};


// The graph's reader gives what the pairs statement and the id-list
// statement give: the same distinct pairs between active notes, in the order
// of the pairs statement's plan without statistics, then each linked note
// once in the id-list statement's order; links from or to a trashed note,
// repeats and self-links included, and contents long enough to overflow
// their pages.
TEST_F(LinkListingTest, LinkGraphIsThePairsAndTheirNotes) {
  const std::string long_text(9000, 'x');
  for (int i = 0; i < 40; ++i) {
    // 17 and 40 share no factor, so the ids n0 to n39 come up once each but out of order: n0, n17,
    // n34, n11 and so on. Row order therefore differs from id order, and a reader that used the
    // wrong one would fail.
    const std::string id = "n" + std::to_string((i * 17) % 40);
    add_note(id, "标题 " + std::to_string(i), i % 3 ? long_text : "", "/n/" + std::to_string(i) + ".md");
  }
  trash_note("n5");
  trash_note("n12");
  // Few links (the id-list statement looks each id up) and many (it scans).
  auto check = [&](const std::string& links) -> std::vector<BacklinkPair> {
    conn().execute_batch("DELETE FROM backlinks; INSERT INTO backlinks (source_note_id, target_note_id) VALUES " + links);
    // The pairs statement's rows in the order its plan without statistics
    // gives them (active sources by row, then targets).
    std::vector<BacklinkPair> pairs;
    SQLite::Statement ordered(conn().sqlite(),
                              "SELECT DISTINCT b.source_note_id, b.target_note_id FROM backlinks b "
                              "JOIN notes src ON src.id = b.source_note_id JOIN notes tgt ON tgt.id = b.target_note_id "
                              "WHERE src.is_trashed = FALSE AND tgt.is_trashed = FALSE "
                              "ORDER BY src.rowid, b.target_note_id");
    while (ordered.executeStep()) pairs.push_back({ordered.getColumn(0).getString(), ordered.getColumn(1).getString()});
    const auto as_read = backlink_pairs(conn());
    if (as_read.size() != pairs.size()) {
      ADD_FAILURE() << as_read.size() << " pairs read, " << pairs.size() << " ordered";
      return {};
    }
    EXPECT_TRUE(std::is_permutation(as_read.begin(), as_read.end(), pairs.begin(),
                                    [](const BacklinkPair& a, const BacklinkPair& b) {
                                      return a.source_id == b.source_id && a.target_id == b.target_id;
                                    }));
    std::vector<std::string> first_seen;
    for (const auto& pair : pairs) {
      for (const auto* id : {&pair.source_id, &pair.target_id})
        if (std::find(first_seen.begin(), first_seen.end(), *id) == first_seen.end()) first_seen.push_back(*id);
    }
    const auto notes = notes_by_ids(conn(), first_seen);

    std::vector<BacklinkPair> edges;
    std::vector<NoteRef> nodes;
    each_link_graph_part(
        conn(), [&](std::string_view s, std::string_view t) { edges.push_back({std::string(s), std::string(t)}); },
        [&](std::string_view id, std::string_view title, std::string_view path) {
          nodes.push_back({std::string(id), std::string(title), std::string(path)});
        });
    EXPECT_EQ(edges.size(), pairs.size());
    for (std::size_t i = 0; i < std::min(edges.size(), pairs.size()); ++i) {
      EXPECT_EQ(edges[i].source_id, pairs[i].source_id) << i;
      EXPECT_EQ(edges[i].target_id, pairs[i].target_id) << i;
    }
    EXPECT_EQ(nodes.size(), notes.size());
    for (std::size_t i = 0; i < std::min(nodes.size(), notes.size()); ++i) {
      EXPECT_EQ(nodes[i].id, notes[i].id) << i;
      EXPECT_EQ(nodes[i].title, notes[i].title) << i;
      EXPECT_EQ(nodes[i].file_path, notes[i].file_path) << i;
    }
    EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [](const NoteRef& n) { return n.id == "n5" || n.id == "n12"; }));
    return edges;
  };
  // More linked notes than the connection takes marks: read in row order, no failure.
  {
    conn().execute_batch("DELETE FROM backlinks; INSERT INTO backlinks (source_note_id, target_note_id) VALUES "
                         "('n1','n2'),('n3','n4'),('n6','n7')");
    // The call returns the old limit, which is put back below before other statements run on this
    // connection. The six linked notes exceed four marks.
    const int limit = sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 4);
    std::vector<std::string> ids;
    each_link_graph_part(
        conn(), [](std::string_view, std::string_view) {},
        [&](std::string_view id, std::string_view, std::string_view) { ids.emplace_back(id); });
    sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
    std::vector<std::string> by_row = ids;
    const auto rowid = [&](const std::string& id) {
      SQLite::Statement q(conn().sqlite(), "SELECT rowid FROM notes WHERE id = ?1");
      q.bind(1, id);
      q.executeStep();
      return q.getColumn(0).getInt64();
    };
    std::sort(by_row.begin(), by_row.end(), [&](const auto& a, const auto& b) { return rowid(a) < rowid(b); });
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids, by_row);
  }
  // Five rows make three pairs: the repeated n7 to n3 counts once, and n5 to n3 is dropped because
  // n5 is trashed.
  const auto few = check("('n7','n3'),('n7','n3'),('n3','n7'),('n5','n3'),('n1','n1')");
  EXPECT_EQ(few.size(), 3u);
  std::string many = "('n1','n1'),('n1','n1'),('n5','n4'),('n4','n5'),('n12','n12')";
  for (int i = 0; i < 120; ++i)
    many += ",('n" + std::to_string((i * 7) % 40) + "','n" + std::to_string((i * 11 + i / 5) % 40) + "')";
  const auto edges = check(many);
  EXPECT_EQ(std::count_if(edges.begin(), edges.end(),
                          [](const BacklinkPair& e) { return e.source_id == "n1" && e.target_id == "n1"; }),
            1);
}

TEST_F(LinkListingTest, BacklinkListingsShowActiveNotesOnly) {
  add_note("t", "Target", "", "/n/Target.md");
  add_note("s1", "S1", "", "/n/s1.md");
  add_note("s2", "S2", "", "/n/s2.md");
  update_backlinks(conn(), "s1", {"Target", "Target"});
  update_backlinks(conn(), "s2", {"Target"});
  EXPECT_EQ(backlinks_of(conn(), "t").size(), 3u);  // no DISTINCT
  EXPECT_EQ(backlink_pairs(conn()).size(), 2u);
  // A trashed source takes its links out of both listings, which leaves the two rows from s1 and
  // their single distinct pair.
  trash_note("s2");
  EXPECT_EQ(backlinks_of(conn(), "t").size(), 2u);
  EXPECT_EQ(backlinks_of(conn(), "t")[0].context, "");
  EXPECT_EQ(backlink_pairs(conn()).size(), 1u);
  trash_note("t");
  EXPECT_TRUE(backlinks_of(conn(), "t").empty());
  EXPECT_TRUE(backlink_pairs(conn()).empty());
}

}  // namespace
}  // namespace quillora::db::queries
