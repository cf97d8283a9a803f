/*
 * Checks the text form of a sync root, the folding of several values into one, and the rows kept
 * for local intents. The first two work on plain values; the last writes through the fixture's
 * database connection and reads back with SQL. The root form matters to the rows, because two
 * spellings of one folder must end up under the same key.
 */
#include "library/sync_intents.h"

#include <gtest/gtest.h>

#include <map>

#include "core/path_text.h"
#include "support/db_fixture.h"

namespace ledger = quillora::library;

namespace {

TEST(SyncRootKey, Forms) {
  // Trailing slashes go, while letter case and backslashes stay. The `//?/UNC/` prefix shrinks to
  // `//`.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Notes/", "/home/u/Notes"}, {"/home/u/Notes///", "/home/u/Notes"}, {"/Home/ÄB/", "/Home/ÄB"},
      {"///", ""}, {"/a\\b", "/a\\b"}, {"//?/UNC/srv/Share", "//srv/Share"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ledger::sync_root_key(in), out) << in;
  EXPECT_EQ(quillora::path_text::path_to_text(std::string("/n/\xff.md")), "/n/\uFFFD.md");
  EXPECT_EQ(quillora::path_text::path_to_text("//?/UNC/srv/x"), "//srv/x");
}

TEST(SingleDistinctValue, Outcomes) {
  // A missing value clashes with a present one, so `a` with `d` is a conflict. Ids that all lack a
  // value, or no ids at all, give no value.
  std::map<std::string, std::optional<std::string>> changes{{"a", "h1"}, {"b", "h1"}, {"c", "h2"}, {"d", std::nullopt}, {"e", std::nullopt}};
  auto run = [&](std::vector<std::string> ids) {
    return ledger::single_distinct_value(ids, [&](const std::string& id) { return changes.at(id); });
  };
  EXPECT_EQ(run({"a", "b"}), ledger::DistinctValue(std::string("h1")));
  EXPECT_EQ(run({"a", "c"}), ledger::DistinctValue(ledger::DistinctConflict{}));
  EXPECT_EQ(run({"a", "d"}), ledger::DistinctValue(ledger::DistinctConflict{}));
  EXPECT_EQ(run({"d", "e"}), ledger::DistinctValue(ledger::NoDistinctValue{}));
  EXPECT_EQ(run({}), ledger::DistinctValue(ledger::NoDistinctValue{}));
}

class Intents : public quillora::testing::DbFixture {};

TEST_F(Intents, RowsGetGrowingIds) {
  // Both calls name the same note and root, yet the second adds a row and leaves the first in
  // place.
  ledger::record_local_intent(conn(), "/Notes/", "a.md", "delete", "h");
  ledger::record_local_intent(conn(), "/Notes", "a.md", "restore", "h2");
  // The inner ORDER BY feeds the rows to group_concat by id, so the text shows the order of
  // recording.
  EXPECT_EQ(text_of("SELECT group_concat(root || ':' || operation) FROM (SELECT * FROM sync_local_intents ORDER BY id)"),
            "/Notes:delete,/Notes:restore");
  EXPECT_EQ(int_of("SELECT MAX(id) FROM sync_local_intents"), 2);
}

}  // namespace
