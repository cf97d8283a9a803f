/*
 * Checks how a round's progress record is turned into JSON, read back and kept in the
 * sync_round_progress table, one row per target. The JSON tests work on plain strings: a fixed
 * payload goes through parse_round_progress and round_progress_payload, and small edits of it
 * probe what the reader takes and refuses. The store tests use the fixture's database and move a
 * record through save, load and mark_round_interrupted. Where a test needs a row that saving would
 * not produce, it inserts the payload with SQL.
 */
#include "sync/round_progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/time.h"
#include "db/connection.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync {
namespace {

using engine::test::RoundFixture;

// A running record without updated_at, which save_round_progress stamps.
RoundProgress fresh() {
  RoundProgress p;
  p.state = "running";
  p.phase = "recovering";
  p.started_at = time::sqlite_utc_now();
  return p;
}

// The counters from uploaded_notes to deleted run from 1 to 10, so two swapped fields would change
// the text. Key order and the lack of white space matter too, because the writer's output is
// compared with this byte for byte.
const char* const kFullPayload =
    R"({"state":"running","phase":"reconcile","processed":3,"total":9,"uploaded_notes":1,)"
    R"("uploaded_resources":2,"downloaded_notes":3,"downloaded_resources":4,"unchanged":5,"deferred":6,)"
    R"("conflicts":7,"failed":8,"recovered":9,"deleted":10,"current_path":"a/b.md",)"
    R"("started_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})";

TEST(RoundProgressJson, WritesTheSeventeenKeysInOrderCompactly) {
  RoundProgress p = parse_round_progress(kFullPayload);
  EXPECT_EQ(round_progress_payload(p), kFullPayload);
  // An empty optional is written as null and its key stays in place.
  p.total.reset();
  p.current_path.reset();
  p.phase = "远端";
  const std::string text = round_progress_payload(p);
  EXPECT_NE(text.find(R"("total":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("current_path":null)"), std::string::npos);
  EXPECT_NE(text.find("\"远端\""), std::string::npos) << "UTF-8 is written as it is";
  EXPECT_EQ(parse_round_progress(text), p);
}

TEST(RoundProgressJson, ReaderRules) {
  const std::string full = kFullPayload;
  // The text to replace must occur in the payload: otherwise find gives npos and replace throws
  // std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string payload;
    bool loads;
  };
  // Only total and current_path may be left out. An unknown key is skipped with its whole value,
  // even one that repeats a key inside, while a known key given twice is refused. Counters must be
  // written as plain integers that fit 32 unsigned bits: 4294967296 is one too many, and 1.0 and
  // 1e0 are refused although they equal 1.
  const Case cases[] = {
      {"without total and current_path",
       R"({"state":"s","phase":"p","processed":0,"uploaded_notes":0,"uploaded_resources":0,)"
       R"("downloaded_notes":0,"downloaded_resources":0,"unchanged":0,"deferred":0,"conflicts":0,)"
       R"("failed":0,"recovered":0,"deleted":0,"started_at":"","updated_at":""})",
       true},
      {"total null", replaced(R"("total":9)", R"("total":null)"), true},
      {"extra key with any value", replaced(R"("deleted":10,)", R"("deleted":10,"x":{"a":1,"a":[true]},)"), true},
      {"trailing white space", full + " \t\r\n", true},
      {"keys in another order", replaced(R"({"state":"running","phase":"reconcile",)",
                                         R"({"phase":"reconcile","state":"running",)"),
       true},
      {"missing phase", replaced(R"("phase":"reconcile",)", ""), false},
      {"missing updated_at", replaced(R"(,"updated_at":"2026-01-02 03:04:06")", ""), false},
      {"key twice", replaced(R"("deleted":10,)", R"("deleted":10,"deleted":11,)"), false},
      {"counter -1", replaced(R"("failed":8)", R"("failed":-1)"), false},
      {"counter 4294967296", replaced(R"("failed":8)", R"("failed":4294967296)"), false},
      {"counter 1.0", replaced(R"("failed":8)", R"("failed":1.0)"), false},
      {"counter 1e0", replaced(R"("failed":8)", R"("failed":1e0)"), false},
      {"state null", replaced(R"("state":"running")", R"("state":null)"), false},
      {"current_path a number", replaced(R"("current_path":"a/b.md")", R"("current_path":5)"), false},
      {"trailing text", full + "x", false},
      {"a string", R"("running")", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    // Only json::ParseError counts as a refusal; another exception would leave the loop and fail
    // the test.
    bool loaded = true;
    try {
      parse_round_progress(c.payload);
    } catch (const json::ParseError&) {
      loaded = false;
    }
    EXPECT_EQ(loaded, c.loads) << c.name << ": " << c.payload;
  }

  // The reader also takes an array with the values in key order. Here index 3 is total and index
  // 14 is current_path, both null.
  const std::string seventeen =
      R"(["running","remote",0,null,0,0,0,0,0,0,0,0,0,0,null,"2026-01-02 03:04:05",""])";
  const RoundProgress from_array = parse_round_progress(seventeen);
  EXPECT_EQ(from_array.phase, "remote");
  EXPECT_FALSE(from_array.total);
  // Sixteen values: one of the two closing times is gone, and a short array is not filled up.
  EXPECT_THROW(parse_round_progress(R"(["running","remote",0,null,0,0,0,0,0,0,0,0,0,0,null,""])"),
               json::ParseError);
  // Cutting the closing bracket lets an eighteenth value be added, which is refused as well.
  EXPECT_THROW(parse_round_progress(seventeen.substr(0, seventeen.size() - 1) + ",\"x\"]"), json::ParseError);
}

class RoundProgressStore : public RoundFixture {};

TEST_F(RoundProgressStore, SaveStampsUpdatedAtAndOverwritesTheTargetsRow) {
  RoundProgress p = fresh();
  save_round_progress(conn(), "t1", p);
  // Saving writes the stamp back into p. Nineteen characters is the length of a time such as
  // 2026-01-02 03:04:05.
  ASSERT_EQ(p.updated_at.size(), 19u);
  EXPECT_TRUE(time::parse_sqlite_utc(p.updated_at)) << p.updated_at;
  p.processed = 4;
  save_round_progress(conn(), "t1", p);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_round_progress"), 1);
  const auto loaded = load_round_progress(conn(), "t1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, p) << "the caller's record carries what the row holds";
  EXPECT_FALSE(load_round_progress(conn(), "never-saved"));
}

TEST_F(RoundProgressStore, ABadPayloadIsAConversionErrorOfColumnZero) {
  // Plain SQL gets past the writer, so the row can hold a payload that ends after state.
  conn().execute_batch("INSERT INTO sync_round_progress VALUES ('bad', '{\"state\":\"running\"}')");
  try {
    load_round_progress(conn(), "bad");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.kind, db::DbErrorKind::conversion);
    EXPECT_TRUE(std::string(e.what()).starts_with("Conversion error from type Text at index: 0, missing field `phase`"))
        << e.what();
  }
  // Marking has to read the record first, so it fails on the same payload and leaves the row as it
  // was.
  EXPECT_THROW(mark_round_interrupted(conn(), "bad"), db::DbError);
  EXPECT_EQ(text_of("SELECT payload FROM sync_round_progress WHERE target_id='bad'"), R"({"state":"running"})");
}

TEST_F(RoundProgressStore, MarkingChangesOnlyARunningRecord) {
  RoundProgress p = fresh();
  p.phase = "reconcile";
  p.total = 8;
  p.processed = 2;
  p.current_path = "x.md";
  p.updated_at = "2000-01-01 00:00:00";
  {
    // Inserted by hand because save_round_progress would replace the old updated_at, and the test
    // needs that time to see that marking sets a new one.
    SQLite::Statement put(conn().sqlite(), "INSERT INTO sync_round_progress VALUES ('run', ?1)");
    put.bind(1, round_progress_payload(p));
    put.exec();
  }
  mark_round_interrupted(conn(), "run");
  auto after = load_round_progress(conn(), "run");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "interrupted");
  EXPECT_NE(after->updated_at, "2000-01-01 00:00:00");
  // Only the state and the stamp may differ, so the expected record borrows the new stamp and the
  // comparison covers all other fields.
  RoundProgress expected = p;
  expected.state = "interrupted";
  expected.updated_at = after->updated_at;
  EXPECT_EQ(*after, expected);
  const std::string stored = text_of("SELECT payload FROM sync_round_progress WHERE target_id='run'");
  // The state is now interrupted, so a second marking must not even renew the stamp.
  mark_round_interrupted(conn(), "run");
  EXPECT_EQ(text_of("SELECT payload FROM sync_round_progress WHERE target_id='run'"), stored);

  // Each state doubles as its target id, which gives it a row of its own. The two capitalised
  // spellings show that the state is compared by exact case.
  for (const char* state : {"completed", "pending", "failed", "interrupted", "Running", "RUNNING"}) {
    RoundProgress other = fresh();
    other.state = state;
    save_round_progress(conn(), state, other);
    const std::string before = text_of("SELECT payload FROM sync_round_progress WHERE target_id='" + std::string(state) + "'");
    mark_round_interrupted(conn(), state);
    EXPECT_EQ(text_of("SELECT payload FROM sync_round_progress WHERE target_id='" + std::string(state) + "'"), before)
        << state;
  }
  // Marking a target without a record must not create one.
  mark_round_interrupted(conn(), "no-record");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_round_progress WHERE target_id='no-record'"), 0);
}

}  // namespace
}  // namespace quillora::sync
