/*
 * Pins the JSON form of a sync target's status, its key order, its size and its nulls, and the
 * zero that query_count gives when a query has no usable answer. The form is checked twice, as a
 * tree by a recursive walk and as dumped text, because readers may depend on the written order.
 */
#include "sync/engine/status_form.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sync/engine/round_fixture.h"

namespace quillora::sync::engine::test {
namespace {

// Every object, at every depth, lists its keys in byte order.
void expect_sorted_keys(const Json& value, const std::string& where) {
  // Ends the recursion at plain values; arrays are not searched for objects either.
  if (!value.is_object()) return;
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) {
    keys.push_back(key);
    expect_sorted_keys(member, where + "." + key);
  }
  // std::string compares by unsigned byte values, so capitals and "_" sort before small letters.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where;
}

// Fills both nested parts, so that the order check has objects to descend into.
ledger::SyncTargetStatus full_status() {
  ledger::SyncTargetStatus s;
  s.running = true;
  s.device_id = "dev";
  s.tracked_files = 3;
  s.last_error = "boom";
  s.target_id = "t1";
  s.tracked_resources = 9;
  // Set by position: the 1 must come out as completed and "events" as the phase, as the text check
  // below expects.
  s.migration = ledger::MigrationProgress{"running", "events", 1, 4, "a.md", "2026-01-01 00:00:00"};
  RoundProgress p;
  p.state = "running";
  p.phase = "reconcile";
  p.total = 7;
  p.current_path = "b.md";
  p.started_at = "2026-01-01 00:00:00";
  p.updated_at = "2026-01-01 00:00:01";
  s.round_progress = p;
  return s;
}

TEST(SyncTargetStatusForm, KeysAreInByteOrderAtEveryLevel) {
  const Json form = sync_target_status_json(full_status());
  expect_sorted_keys(form, "status");
  // The text keeps that order as well.
  const std::string text = form.dump();
  EXPECT_EQ(text.rfind("{\"device_id\":\"dev\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"migration\":{\"completed\":1,\"current_path\":\"a.md\",\"phase\":\"events\""),
            std::string::npos)
      << text;
  // If round_progress were missing, find would give npos, the largest value, and the comparison
  // would fail as it should.
  EXPECT_LT(text.find("\"round_progress\":{\"conflicts\":0"), text.find("\"running\":true")) << text;
  EXPECT_EQ(text.substr(text.size() - std::string("\"tracked_resources\":9}").size()), "\"tracked_resources\":9}");
  EXPECT_EQ(form.size(), 16u);
  EXPECT_EQ(form.at("round_progress").size(), 17u);
  EXPECT_EQ(form.at("migration").size(), 6u);
}

TEST(SyncTargetStatusForm, AbsentValuesAreNull) {
  const Json form = sync_target_status_json(ledger::SyncTargetStatus{});
  expect_sorted_keys(form, "status");
  // at() throws on a missing key, so a value that is absent must still appear in the form as an
  // explicit null.
  for (const char* key : {"round_progress", "migration", "target_id", "last_error", "last_success_at"})
    EXPECT_TRUE(form.at(key).is_null()) << key;
  EXPECT_EQ(form.at("running"), false);
}

class QueryCount : public RoundFixture {};

TEST_F(QueryCount, CountsRowsAndGivesZeroForEmptyMissingNegativeAndBrokenQueries) {
  EXPECT_EQ(query_count(conn(), "SELECT COUNT(*) FROM sync_state"), 0u);
  conn().execute_batch("INSERT INTO sync_state(rel_path,last_hash) VALUES ('a','h'),('b','h')");
  EXPECT_EQ(query_count(conn(), "SELECT COUNT(*) FROM sync_state"), 2u);
  EXPECT_EQ(query_count(conn(), "SELECT COUNT(*) FROM no_such_table"), 0u);
  EXPECT_EQ(query_count(conn(), "SELECT -5"), 0u);
  // Larger than 4294967295, so a count squeezed through 32 bits would come out wrong.
  EXPECT_EQ(query_count(conn(), "SELECT 5000000000"), 5000000000u);
  EXPECT_EQ(query_count(conn(), "SELEC nonsense"), 0u);
  // A valid query without a row, as opposed to the broken one above; both give 0.
  EXPECT_EQ(query_count(conn(), "SELECT 1 WHERE 0"), 0u);
}

}  // namespace
}  // namespace quillora::sync::engine::test
