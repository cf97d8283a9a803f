/*
 * Exercises local delete and restore intents: recording them, reading back what a sync target has
 * not yet acknowledged, and turning older deleted_log rows into delete intents. The tests fill the
 * fixture device's database through record_local_intent or plain SQL, call the ledger functions on
 * that device's context, and then compare returned lists or table contents. Acknowledgements are
 * kept per target, while the binding of old rows is a one-time step, so the order of calls within
 * a test matters.
 */
#include "sync/ledger/intents.h"

#include <gtest/gtest.h>

#include "library/sync_intents.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/ledger_fixture.h"

namespace quillora::sync::ledger::test {

using library::record_local_intent;

namespace {

class Intents : public LedgerFixture {
 protected:
  std::string root_text() const { return dev_.root().string(); }
  std::string intents_text() {
    // Ordering by id makes the text show insertion order too; COALESCE turns the NULL that
    // group_concat gives for an empty table into ''.
    return dev_.text_of("SELECT COALESCE(group_concat(rel_path||':'||operation||':'||content_hash,','),'') FROM "
                        "(SELECT * FROM sync_local_intents ORDER BY id)");
  }
};

TEST_F(Intents, EachTargetAcknowledgesForItself) {
  record_local_intent(dev_.conn(), dev_.root(), "a.md", "delete", "h1");
  record_local_intent(dev_.conn(), dev_.root(), "a.md", "restore", "h2");
  // Recorded under another root, so the list for dev_.root() holds two intents, not three.
  record_local_intent(dev_.conn(), dir_ / "other", "b.md", "delete", "h3");
  auto list = load_unacked_intents(dev_.ctx(), dev_.root(), "t1").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(newest_intents(list).at("a.md").operation, "restore");
  ASSERT_TRUE(ack_intent(dev_.ctx(), "t1", list[0].id));
  // Acknowledging the same id again must succeed without adding a row, hence the count of 1 at the
  // end.
  ASSERT_TRUE(ack_intent(dev_.ctx(), "t1", list[0].id));
  EXPECT_EQ(load_unacked_intents(dev_.ctx(), dev_.root(), "t1").value().size(), 1u);
  EXPECT_EQ(load_unacked_intents(dev_.ctx(), dev_.root(), "t2").value().size(), 2u);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_intent_ack"), 1);
}

TEST_F(Intents, LegacyTombstonesExplainedByTrashBecomeDeleteIntentsOnce) {
  const std::string r = root_text();
  // a/bc.md shares only the text a/b with a trashed directory and is not inside it, so it must not
  // match, while dir/n.md lies below dir and does. The foreign.md entry was trashed from outside
  // this root.
  dev_.conn().execute_batch(
      "INSERT INTO deleted_log(rel_path,last_hash,synced) VALUES "
      "('dir/n.md','h1',0),('a/bc.md','h2',0),('x.md','h3',0),('synced.md','h4',1),('stray.md','h5',0),"
      "('has_intent.md','h6',0),('foreign.md','h7',0);"
      "INSERT INTO trash_entries(id,kind,original_path,trash_path,sync_rel_path) VALUES "
      "('1','directory','" + r + "/dir','t1','dir'),('2','directory','" + r + "/a/b','t2','a/b'),"
      "('3','note','" + r + "/x.md','t3','x.md'),('4','note','" + r + "/synced.md','t4','synced.md'),"
      "('5','note','" + r + "/has_intent.md','t5','has_intent.md'),('6','note','/elsewhere/foreign.md','t6','foreign.md');");
  record_local_intent(dev_.conn(), dev_.root(), "has_intent.md", "restore", "h");
  ASSERT_TRUE(bind_legacy_tombstones(dev_.ctx(), dev_.root()));
  EXPECT_EQ(intents_text(), "has_intent.md:restore:h,dir/n.md:delete:h1,x.md:delete:h3");
  EXPECT_TRUE(legacy_deletion_unbound(dev_.ctx(), "stray.md", dev_.root()).value());
  EXPECT_FALSE(legacy_deletion_unbound(dev_.ctx(), "x.md", dev_.root()).value());
  EXPECT_FALSE(legacy_deletion_unbound(dev_.ctx(), "synced.md", dev_.root()).value());

  // Bound once: tombstones added later stay as they are.
  dev_.conn().execute_batch("INSERT INTO deleted_log(rel_path,last_hash,synced) VALUES ('dir/late.md','h8',0)");
  // dir/late.md lies below the trashed dir and would qualify, so a count still at 3 shows the
  // second call bound nothing.
  ASSERT_TRUE(bind_legacy_tombstones(dev_.ctx(), dev_.root()));
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_local_intents"), 3);
}

}  // namespace
}  // namespace quillora::sync::ledger::test
