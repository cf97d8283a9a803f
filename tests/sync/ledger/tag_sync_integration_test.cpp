// Portable tag metadata travelling through the ledger: tag definitions and
// note tag sidecars between two devices on one rclone server.
#include <gtest/gtest.h>

#include <set>

#include "db/tags.h"
#include "library/library_metadata.h"
#include "library/transaction.h"
#include "sync/engine/index_refresh.h"
#include "sync/ledger/apply_order.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/phases.h"
#include "sync/ledger/rclone_fixture.h"

namespace quillora::sync::ledger::test {
namespace {

namespace lm = library_metadata;

class TagSync : public RcloneLedger {
 protected:
  // The note's tags as the library holds them, by name.
  static std::string tags_of(Device& d, const std::string& rel) {
    return d.text_of("SELECT group_concat(name) FROM (SELECT t.name FROM note_tags nt JOIN tags t ON t.id=nt.tag_id "
                     "JOIN notes n ON n.id=nt.note_id WHERE n.file_path LIKE '%/" + rel + "' ORDER BY t.name)");
  }
  static std::set<std::string> tag_files(Device& d) {
    std::set<std::string> out;
    const fs::path dir = lm::tags_folder(d.root());
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string sidecar_of(Device& d, const std::string& rel) {
    return fs::relative(lm::tags_sidecar_path(d.root() / rel), d.root()).generic_string();
  }
  // Gives the note exactly these tags. An edit does it as the tag commands
  // do (bootstrap, tag files, an "edit" sidecar); otherwise only the
  // library's rows change, as in a library that never shared its tags.
  static void set_tags(Device& d, const std::string& rel, const std::vector<std::string>& names, bool edit = true) {
    engine::index_synced_file(d.ctx(), d.root() / rel);
    auto& c = d.conn();
    const std::string note = d.text_of("SELECT id FROM notes WHERE file_path LIKE '%/" + rel + "'");
    if (edit) lm::ensure_bootstrapped(c, d.root(), {});
    note_repository::PendingWrites pending;
    library::Transaction tx(c);
    c.execute_batch("DELETE FROM note_tags WHERE note_id='" + note + "'");
    for (const auto& name : names) {
      const auto tag = db::queries::find_or_create_tag(c, name, "#6366f1");
      db::queries::add_note_tag(c, note, tag.id);
      if (edit) lm::write_tag_file(c, d.root(), tag.id, false, pending);
    }
    if (edit) lm::write_note_tag_sidecar(c, d.root(), note, pending, "edit");
    tx.commit();
    note_repository::commit_all(pending);
  }
};

TEST_F(TagSync, SidecarsMergeAdoptAndConflictAcrossDevices) {
  Device& a = dev_;
  Device& b = dev_b_;
  const std::string side = sidecar_of(a, "n/a.md");
  ASSERT_TRUE(is_note_tag_sidecar_name(fs::path(side).filename().string()));

  // Both libraries hold the note and tagged it before either shared its tags.
  a.write("n/a.md", "# A\n");
  b.write("n/a.md", "# A\n");
  set_tags(a, "n/a.md", {"work"}, false);
  set_tags(b, "n/a.md", {"home", "work"}, false);
  expect_clean(round(a));
  const auto a_tags = tag_files(a);
  ASSERT_EQ(a_tags.size(), 1u);
  auto r = round(b);
  expect_clean(r);
  // B bootstrapped before its files: its "work" took A's uid, and its
  // generated sidecar merged with A's by union and was published.
  const auto b_tags = tag_files(b);
  EXPECT_EQ(b_tags.size(), 2u);
  EXPECT_TRUE(b_tags.contains(*a_tags.begin()));
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(tags_of(b, "n/a.md"), "home,work");
  EXPECT_EQ(lm::read_note_file_bytes(b.read(side)).origin, "migration");
  r = round(a);
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 0u) << "the merge A receives is the one B published";
  EXPECT_EQ(tags_of(a, "n/a.md"), "home,work");
  EXPECT_EQ(notes_of(a), notes_of(b));

  // Concurrent edits that name the same tags through different uids: B adopts A's sidecar.
  set_tags(a, "n/a.md", {"home", "idea", "work"});
  set_tags(b, "n/a.md", {"home", "idea", "work"});
  ASSERT_NE(a.read(side), b.read(side));
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(b.read(side), a.read(side));
  EXPECT_EQ(tags_of(b, "n/a.md"), "home,idea,work");
  expect_clean(round(a));
  EXPECT_EQ(notes_of(a), notes_of(b));
  EXPECT_EQ(tags_of(a, "n/a.md"), "home,idea,work");

  // Concurrent edits naming different tags do not merge: a conflict keeps both.
  set_tags(a, "n/a.md", {"work"});
  set_tags(b, "n/a.md", {"home"});
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(tags_of(b, "n/a.md"), "home");
  EXPECT_EQ(b.int_of("SELECT COUNT(*) FROM sync_conflicts WHERE resolution='pending' AND file_path='" + side + "'"), 1);
  b.conn().execute_batch("UPDATE sync_conflicts SET resolution='keep_local' WHERE resolution='pending'");
  expect_clean(round(b));
  expect_clean(round(a));
  EXPECT_EQ(tags_of(a, "n/a.md"), "home");
  EXPECT_EQ(notes_of(a), notes_of(b));
}

TEST_F(TagSync, ConflictingFirstSharedTagDefinitionStopsALibraryNeverBootstrapped) {
  dev_.write("a.md", "one");
  expect_clean(round(dev_));
  // Two heads of one tag definition with different contents.
  const std::string uid = "5f0c2f0e-3d43-4b55-9b5c-2f8f8c1c0f11";
  const std::string rel = std::string(kTagFolderPrefix) + uid + ".json";
  const std::string target = dev_.text_of("SELECT id FROM sync_targets");
  const Publisher pub{dev_.ctx(), backend_, nullptr, fs::canonical(dev_.root())};
  for (const char* name : {"red", "blue"}) {
    const std::string bytes = lm::write_tag_file_bytes({1, uid, name, "#6366f1", false});
    ASSERT_TRUE(publish_change(pub, target, Change{4, rel, content_hash_hex(bytes), {}, name}, bytes, false));
  }

  dev_b_.write("b.md", "local");
  auto r = round(dev_b_);
  EXPECT_EQ(r.errors, std::vector<std::string>{std::string(kTagDefinitionConflict)});
  EXPECT_FALSE(fs::exists(dev_b_.root() / "a.md")) << "the round stopped before the file phase";
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM sync_target_files"), 0);

  // A bootstrapped library goes on and records the conflict on that path only.
  r = round(dev_);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(dev_.text_of("SELECT file_path FROM sync_conflicts"), rel);
}

}  // namespace
}  // namespace quillora::sync::ledger::test
