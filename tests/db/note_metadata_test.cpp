/*
 * Checks how new members are merged into a stored JSON text and how the metadata column is read
 * and written. The merge works on strings alone, while the column test goes through a database.
 */
#include "db/note_metadata.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "db/database.h"
#include "db/listings.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

// ---- the metadata column ----

class NoteMetadataTest : public DbFixture {};

TEST(NoteMetadataMergeTest, StoredValuesThatAreNoObjectStartAfreshOrAreRefused) {
  const Json members = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}};
  struct Case {
    std::optional<std::string> stored;
    const char* merged;  // nullptr: refused when the stored value must be an object
  };
  // Merging goes by top-level key: new members win, so b turns from 0 into 1, and others such as
  // keep survive. Of a key stored twice the last value counts. A leading byte order mark is
  // refused like other text that holds no object.
  const Case cases[] = {
      {"{}", R"({"a":{"y":2,"z":1},"b":1})"},
      {R"({"keep":[3],"b":0})", R"({"a":{"y":2,"z":1},"b":1,"keep":[3]})"},
      {R"({"k":1,"k":2})", R"({"a":{"y":2,"z":1},"b":1,"k":2})"},
      {"not json", nullptr},
      {"[1]", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = c.stored.value_or("(not text)");
    const std::string fresh = merged_note_metadata(c.stored, members, StoredMetadata::start_afresh);
    EXPECT_EQ(fresh, c.merged ? c.merged : R"({"a":{"y":2,"z":1},"b":1})") << label;
    if (c.merged) {
      EXPECT_EQ(merged_note_metadata(c.stored, members, StoredMetadata::must_be_object), c.merged) << label;
    } else {
      EXPECT_THROW(merged_note_metadata(c.stored, members, StoredMetadata::must_be_object), DbError) << label;
    }
  }
}

TEST_F(NoteMetadataTest, MetadataReadSeesNullAsEmptyAndOtherClassesAsNoText) {
  add_note("n", "T", "", "/n/a.md");
  // A missing row and a NULL column both read as an empty object.
  EXPECT_EQ(read_note_metadata(conn(), "missing"), "{}");
  conn().execute_batch("UPDATE notes SET metadata = NULL");
  EXPECT_EQ(read_note_metadata(conn(), "n"), "{}");
  conn().execute_batch("UPDATE notes SET metadata = X'7B7D'");  // the bytes of "{}", as a BLOB
  EXPECT_EQ(read_note_metadata(conn(), "n"), std::nullopt);
  // With a fixed old time in place, the last check can show that write_note_metadata leaves
  // updated_at alone.
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00'");
  write_note_metadata(conn(), "n", R"({"x":1})");
  EXPECT_EQ(read_note_metadata(conn(), "n"), R"({"x":1})");
  EXPECT_EQ(note_meta_by_id(conn(), "n")->updated_at, "2000-01-01 00:00:00");
}

}  // namespace
}  // namespace quillora::db::queries
