/*
 * Runs whole ledger rounds against a real server that holds a legacy layout, and checks what gets
 * published, what lands in the notes folder and what the database records. The first test takes
 * the layout over on two devices, then repeats the import after one file changed. The second puts
 * obstacles in the way one after another and expects each round to stop with its own error and no
 * events. Steps within a test build on the server and database state left by earlier ones, so they
 * cannot be reordered.
 */
#include "sync/ledger/legacy_migration.h"

#include <gtest/gtest.h>

#include "sync/ledger/rclone_fixture.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/round.h"

namespace quillora::sync::ledger::test {
namespace {

class LegacyMigration : public RcloneLedger {
 protected:
  // ASSERT_TRUE needs a function returning void; when it fails it leaves put() only, and the test
  // itself goes on.
  void put(const std::string& path, const std::string& bytes) { ASSERT_TRUE(remote::upload(backend_, path, bytes)); }
  // Sorted so that two listings can be compared with ==. A listing that fails gives an empty list,
  // just as an empty folder does.
  std::vector<std::string> listed(std::string_view dir) {
    std::vector<std::string> out;
    const auto entries = remote::list_recursive(backend_, dir);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  void legacy_layout() {
    put("a.md", "# A\n");
    put("docs/b.md", "# B\n");
    put("loose.txt", "not in the manifest");
    const std::string h = content_hash_hex("# A\n");
    put(std::string(kLegacyManifest),
        R"({"files":{"a.md":")" + h + R"(","docs/b.md":"x","gone.md":"y","_quillora_sync_v4/x":"z"}})");
    put(std::string(kLegacyDeleted), R"({"deleted":[{"rel_path":"old.md","hash":"","deleted_at":"2024"},)"
                                     R"({"rel_path":"a.md","hash":")" + h + R"("},{"rel_path":"docs/b.md","hash":"q"}]})");
  }
};

TEST_F(LegacyMigration, TwoDevicesTakeOverOneLegacyLayoutWithTheSameEvents) {
  legacy_layout();
  auto r = round(dev_);
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const auto events = listed(kEventsDir);
  // a.md: import and its deletion; docs/b.md and loose.txt: import; old.md: deletion; gone.md: nothing.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(listed(kLegacyFencesDir).size(), 1u);
  EXPECT_FALSE(fs::exists(dev_.root() / "a.md")) << "deleted with the same content as recorded";
  EXPECT_EQ(dev_.read("docs/b.md"), "# B\n");
  EXPECT_EQ(dev_.read("loose.txt"), "not in the manifest");
  EXPECT_EQ(dev_.int_of("SELECT legacy_imported FROM sync_targets"), 1);
  EXPECT_EQ(dev_.text_of("SELECT state||'/'||phase||'/'||completed||'/'||total||'/'||IFNULL(current_path,'-') "
                         "FROM sync_migration_progress"),
            "completed/complete/5/5/-");
  // The rows are for a.md, docs/b.md and loose.txt; old.md and gone.md have no file on the server.
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_legacy_checkpoints"), 3) << "listed files only";

  // Event ids follow from the legacy state alone, so this device arrives at the ids already
  // published.
  r = round(dev_b_);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(listed(kEventsDir), events) << "the second device publishes nothing new";
  EXPECT_EQ(listed(kLegacyFencesDir).size(), 1u);
  EXPECT_EQ(dev_b_.read("docs/b.md"), "# B\n");
  EXPECT_FALSE(fs::exists(dev_b_.root() / "a.md"));
  EXPECT_EQ(dev_b_.int_of("SELECT legacy_imported FROM sync_targets"), 1);
  EXPECT_EQ(remote::download(backend_, std::string(kLegacyManifest)).value().find("gone.md") != std::string::npos, true)
      << "the legacy files are only read";

  // Once imported, later rounds leave the legacy files alone.
  put("loose.txt", "edited by a legacy device");
  // Read before the import is repeated, to show further down that the checkpoint was replaced.
  const std::string loose_ids = dev_.text_of("SELECT event_ids FROM sync_legacy_checkpoints WHERE rel_path='loose.txt'");
  r = round(dev_);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(listed(kEventsDir), events);

  // An attempt taken up again skips the paths whose checkpoint still holds and
  // takes the changed file over with its new content.
  dev_.conn().execute_batch("UPDATE sync_targets SET legacy_imported=0");
  round(dev_);
  // Five events become six: only loose.txt gets a new import, while unchanged paths add nothing.
  EXPECT_EQ(listed(kEventsDir).size(), events.size() + 1);
  EXPECT_NE(dev_.text_of("SELECT event_ids FROM sync_legacy_checkpoints WHERE rel_path='loose.txt'"), loose_ids);
  EXPECT_EQ(dev_.int_of("SELECT legacy_imported FROM sync_targets"), 1);
}

TEST_F(LegacyMigration, MovingOrForeignLegacyStateStopsBeforeAnyChange) {
  legacy_layout();
  // This fence names a snapshot other than the one the layout gives, so the round must refuse
  // before it publishes or writes any file.
  put(std::string(kLegacyFencesDir) + "/" + std::string(64, '0') + ".json", fence_content(std::string(64, '0')));
  auto r = round(dev_);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.front(), kFenceForeign);
  EXPECT_TRUE(listed(kEventsDir).empty());
  EXPECT_FALSE(fs::exists(dev_.root() / "docs/b.md"));
  EXPECT_EQ(dev_.int_of("SELECT legacy_imported FROM sync_targets"), 0);
  EXPECT_EQ(dev_.text_of("SELECT state||'/'||phase FROM sync_migration_progress"), "failed/discovery");

  // The right fence with a damaged deleted log: nothing is imported either.
  ASSERT_TRUE(remote::delete_file(backend_, std::string(kLegacyFencesDir) + "/" + std::string(64, '0') + ".json"));
  // A null hash counts as damage, unlike the empty string that legacy_layout() uses for old.md.
  put(std::string(kLegacyDeleted), "{\"deleted\":[{\"rel_path\":\"a.md\",\"hash\":null}]}");
  r = round(dev_);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.front(), kDeletedDamaged);
  EXPECT_TRUE(listed(kEventsDir).empty());

  // A legacy device rewrites the deleted log after the fence was pinned.
  put(std::string(kLegacyDeleted), "{\"deleted\":[]}");
  r = round(dev_);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.front(), kFenceForeign);

  // A manifest path that escapes the folder.
  const auto fences = listed(kLegacyFencesDir);
  ASSERT_EQ(fences.size(), 1u);
  // Listed paths begin with a slash while delete_file is given paths without one, hence substr(1).
  ASSERT_TRUE(remote::delete_file(backend_, fences.front().substr(1)));
  // The snapshot is held both in the server's fence and in this row. Both are cleared so the new
  // manifest is judged afresh and the round gets as far as the path check.
  dev_.conn().execute_batch("UPDATE sync_targets SET legacy_snapshot=NULL");
  put(std::string(kLegacyManifest), R"({"files":{"../x.md":"h"}})");
  r = round(dev_);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.front(), std::string(kInvalidPathPrefix) + "../x.md");
  EXPECT_TRUE(listed(kEventsDir).empty());
}

}  // namespace
}  // namespace quillora::sync::ledger::test
