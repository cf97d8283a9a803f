/*
 * Tests the portable copy of tags: one JSON file per tag uid under _quillora_library/tags, and a
 * sidecar per note listing the uids of its tags. Writers turn database rows into these files, and
 * reconcile or import_note_tags turns files back into rows. Local tag ids differ from the portable
 * uids, and portable_tag_ids joins them, with several uids allowed for one tag. File writes
 * collect in PendingWrites next to a transaction, so both sides are kept or undone together. The
 * last tests cover the first export of a library and the merging of sidecars that disagree.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "db/tags.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/transaction.h"
#include "support/library_fixture.h"

namespace lm = quillora::library_metadata;
namespace nr = quillora::note_repository;
namespace queries = quillora::db::queries;
namespace fs = std::filesystem;

namespace {

// The ids rise in text order, which lets the tests predict which uid comes first in a list or is
// chosen for a tag with two.
constexpr const char* kU1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kU2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kU3 = "33333333-3333-4333-8333-333333333333";

class Metadata : public quillora::testing::LibraryFixture {
 protected:
  // The default colour is the one expected in the tag file's JSON below.
  std::int64_t tag(const std::string& name, const std::string& color = "#6366f1") {
    return queries::find_or_create_tag(conn(), name, color).id;
  }
  // Replaces the row if the uid is already mapped. Mapping a second uid to the same tag is
  // allowed, and several tests rely on it.
  void map_uid(const std::string& uid, std::int64_t id) {
    conn().sqlite().exec("INSERT OR REPLACE INTO portable_tag_ids(uid,tag_id) VALUES ('" + uid + "'," +
                         std::to_string(id) + ")");
  }
  std::string tag_rel(const std::string& uid) { return "_quillora_library/tags/" + uid + ".json"; }
  // The sidecar path comes back absolute, while read() and write() take paths relative to the
  // notes root.
  std::string sidecar_rel(const std::string& note) {
    return fs::relative(lm::tags_sidecar_path(at(note)), root()).generic_string();
  }
  // A null origin leaves the field unset, which the merge tests tell apart from "edit",
  // "bootstrap" and "migration".
  std::string note_file(const std::string& name, const std::vector<std::string>& tags, const char* origin) {
    return lm::write_note_file_bytes({1, name, tags, origin ? std::optional<std::string>(origin) : std::nullopt});
  }
  // Runs f in one transaction and commits the pending writes, as the tag commands do.
  template <class F>
  void in_tx(F&& f) {
    // Declared before tx so that, when f throws, the transaction is destroyed first and the
    // uncommitted writes then restore their files. The files are committed after tx.commit(), so a
    // failed commit still restores them.
    nr::PendingWrites pending;
    quillora::library::Transaction tx(conn());
    f(pending);
    tx.commit();
    nr::commit_all(pending);
  }
};

TEST_F(Metadata, TagFileWriterSkipsUnchangedBytesAndChoosesIntent) {
  const auto t = tag("Work");
  // Mapped in reverse on purpose: the intents checked below still come out in uid order, kU1
  // before kU2.
  map_uid(kU2, t);
  map_uid(kU1, t);
  in_tx([&](nr::PendingWrites& p) { lm::write_tag_file(conn(), root(), t, false, p); });
  EXPECT_EQ(read(tag_rel(kU1)), std::string(R"({"version":1,"id":")") + kU1 +
                                    R"(","name":"Work","color":"#6366f1","deleted":false})");
  EXPECT_TRUE(exists(tag_rel(kU2)));
  EXPECT_EQ(text_of("SELECT group_concat(rel_path) FROM (SELECT rel_path FROM sync_local_intents ORDER BY id)"),
            tag_rel(kU1) + "," + tag_rel(kU2));
  EXPECT_EQ(text_of("SELECT hash FROM portable_metadata_state LIMIT 1"), quillora::hash::sha256_hex(read(tag_rel(kU1))));
  // The same bytes a second time must add no intent and change no state row, or each run would
  // queue new sync work.
  const auto before = rows();
  in_tx([&](nr::PendingWrites& p) { lm::write_tag_file(conn(), root(), t, false, p); });
  EXPECT_EQ(rows(), before);
  // Makes a delete the newest intent for kU1 alone. The next changed write is then recorded as
  // "restore" for kU1 and as "write" for kU2.
  conn().sqlite().exec(std::string("INSERT INTO sync_local_intents(root,rel_path,operation,content_hash) "
                                   "SELECT root,rel_path,'delete','h' FROM sync_local_intents WHERE rel_path='") +
                       tag_rel(kU1) + "'");
  in_tx([&](nr::PendingWrites& p) { lm::write_tag_file(conn(), root(), t, true, p); });
  EXPECT_EQ(text_of("SELECT operation FROM sync_local_intents WHERE rel_path='" + tag_rel(kU1) + "' ORDER BY id DESC"),
            "restore");
  EXPECT_EQ(text_of("SELECT operation FROM sync_local_intents WHERE rel_path='" + tag_rel(kU2) + "' ORDER BY id DESC"),
            "write");
}

TEST_F(Metadata, SidecarWriterAndLinkedFolders) {
  auto id = save("a.md", "x");
  const auto t1 = tag("b"), t2 = tag("a");
  queries::add_note_tag(conn(), id, t1);
  queries::add_note_tag(conn(), id, t2);
  in_tx([&](nr::PendingWrites& p) { lm::write_note_tag_sidecar(conn(), root(), id, p, "edit"); });
  auto f = lm::read_note_file_bytes(read(sidecar_rel("a.md")));
  EXPECT_EQ(f.note_file, "a.md");
  EXPECT_EQ(f.tags.size(), 2u);
  // The sidecar holds uids and not names, in sorted order, so the same set of tags gives the same
  // list whatever order they were added in.
  EXPECT_TRUE(std::is_sorted(f.tags.begin(), f.tags.end()));
  // The stored state is the file's hash, a colon and the note id, which ties the sidecar to its
  // note.
  EXPECT_EQ(text_of("SELECT hash FROM portable_metadata_state WHERE path LIKE '%_quillora_tags_%'"),
            quillora::hash::sha256_hex(read(sidecar_rel("a.md"))) + ":" + id);

  // _quillora_library as a link to a folder outside the library: refused before writing.
  quillora::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), at("_quillora_library"));
  const auto before = rows();
  try {
    in_tx([&](nr::PendingWrites& p) { lm::write_tag_file(conn(), root(), t1, false, p); });
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "元数据目录包含外部链接，已取消写入");
  }
  // Both checks matter: nothing may be written through the link, and no row may claim that it was.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(rows(), before);
}

TEST_F(Metadata, FailedTransactionRestoresWrittenFiles) {
  auto id = save("a.md", "x");
  const auto t = tag("a");
  queries::add_note_tag(conn(), id, t);
  in_tx([&](nr::PendingWrites& p) { lm::write_note_tag_sidecar(conn(), root(), id, p, "edit"); });
  const auto f = files();
  fail_on("INSERT", "sync_local_intents");
  // Removing the tags changes what the sidecar should say, so the writer has something new to
  // write and record, and the blocked insert is reached.
  conn().sqlite().exec("DELETE FROM note_tags");
  // Taken after the delete, which ran outside the failing transaction and therefore stays.
  const auto r2 = rows();
  EXPECT_THROW(in_tx([&](nr::PendingWrites& p) { lm::write_note_tag_sidecar(conn(), root(), id, p, "edit"); }),
               nr::RepositoryError);
  EXPECT_EQ(files(), f);
  EXPECT_EQ(rows(), r2);
}

TEST_F(Metadata, ImportAppliesTagFilesAndSidecars) {
  auto id = save("a.md", "x");
  write(tag_rel(kU1), lm::write_tag_file_bytes({1, kU1, "Work", "#112233", false}));
  write(sidecar_rel("a.md"), note_file("a.md", {kU1, kU2}, "edit"));
  in_tx([&](nr::PendingWrites&) { lm::reconcile(conn(), root()); });
  // kU2 has no tag file yet: the sidecar waits.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 0);
  EXPECT_EQ(text_of("SELECT name || color FROM tags"), "Work#112233");
  // A deleted tag still counts as known. The sidecar can now be applied, giving the note kU1
  // alone, and kU2 is kept with a null tag_id.
  write(tag_rel(kU2), lm::write_tag_file_bytes({1, kU2, "Gone", "#000000", true}));
  in_tx([&](nr::PendingWrites&) { lm::reconcile(conn(), root()); });
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM portable_tag_ids WHERE tag_id IS NULL"), 1);
  // With the files unchanged, another reconcile must leave the rows exactly as they are.
  const auto before = rows();
  in_tx([&](nr::PendingWrites&) { lm::reconcile(conn(), root()); });
  EXPECT_EQ(rows(), before);
  // A case variant of an existing name maps onto that tag and takes the file's case.
  write(tag_rel(kU3), lm::write_tag_file_bytes({1, kU3, "WORK", "#445566", false}));
  in_tx([&](nr::PendingWrites&) { lm::import_note_tags(conn(), root(), at(tag_rel(kU3))); });
  EXPECT_EQ(text_of("SELECT name || color FROM tags"), "WORK#445566");
  (void)id;
}

TEST_F(Metadata, ImportRefusals) {
  struct Case {
    std::string bytes, message;
  };
  // In order: a format version other than 1, an id inside the file that differs from the uid in
  // its name, and a blank tag name. The first two share one message.
  const Case cases[] = {
      {lm::write_tag_file_bytes({2, kU1, "n", "#000000", false}), "标签同步格式无效，请升级应用"},
      {lm::write_tag_file_bytes({1, kU2, "n", "#000000", false}), "标签同步格式无效，请升级应用"},
      {lm::write_tag_file_bytes({1, kU1, " ", "#000000", false}), std::string(lm::kTagRuleMessage)},
  };
  for (const auto& c : cases) {
    write(tag_rel(kU1), c.bytes);
    try {
      in_tx([&](nr::PendingWrites&) { lm::reconcile(conn(), root()); });
      ADD_FAILURE() << c.bytes;
    } catch (const nr::RepositoryError& e) {
      // The message names the tag file that blocks the reconcile.
      EXPECT_EQ(e.message(), c.message + "（" + at(tag_rel(kU1)).native() + "）");
    }
  }
  // One byte over the limit, so the size is refused before the content matters.
  write(tag_rel(kU1), std::string(lm::kMaxPortableFileBytes + 1, ' '));
  try {
    in_tx([&](nr::PendingWrites&) { lm::import_note_tags(conn(), root(), at(tag_rel(kU1))); });
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "同步元数据路径或大小无效");
  }
  // The oversized file would block the reconcile below, which is to show that a file not named
  // like a tag file is passed over.
  fs::remove(at(tag_rel(kU1)));
  write("_quillora_library/tags/notes.txt", "ignored");
  EXPECT_NO_THROW(in_tx([&](nr::PendingWrites&) { lm::reconcile(conn(), root()); }));
}

TEST_F(Metadata, BootstrapWritesOnceAndRollsBackWhole) {
  auto a = save("a.md", "x");
  auto b = save("b.md", "y");
  const auto t1 = tag("one"), t2 = tag("two");
  queries::add_note_tag(conn(), a, t1);
  queries::add_note_tag(conn(), b, t2);
  const auto f = files();
  const auto r = rows();
  // Blocks the row that marks this library as exported. Tag files and sidecars already written
  // must then go too, or a half-done export would remain.
  fail_on("INSERT", "portable_metadata_vaults");
  EXPECT_THROW(lm::ensure_bootstrapped(conn(), root(), {}), nr::RepositoryError);
  auto after = files();  // the folders made for the tag files may stay, empty
  // Just the two folder entries are erased, so a tag file left inside them would still fail the
  // comparison.
  after.erase("_quillora_library");
  after.erase("_quillora_library/tags");
  EXPECT_EQ(after, f);
  EXPECT_EQ(rows(), r);
  conn().sqlite().exec("DROP TRIGGER fail_INSERT_portable_metadata_vaults");
  lm::ensure_bootstrapped(conn(), root(), {});
  EXPECT_TRUE(lm::vault_bootstrapped(conn(), root()));
  EXPECT_EQ(lm::read_note_file_bytes(read(sidecar_rel("a.md"))).origin, "bootstrap");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM portable_tag_ids"), 2);
  const auto once = files();
  const auto once_rows = rows();
  // The library is marked by now, so a second call must write nothing.
  lm::ensure_bootstrapped(conn(), root(), {});
  EXPECT_EQ(files(), once);
  EXPECT_EQ(rows(), once_rows);
}

TEST_F(Metadata, MergeAndEquality) {
  const auto A = tag("A"), B = tag("B"), C = tag("C");
  map_uid(kU1, A);
  map_uid(kU2, B);
  map_uid(kU3, C);
  const std::string u4 = "44444444-4444-4444-8444-444444444444";
  map_uid(u4, A);  // a second uid of A
  const auto sidecar = lm::tags_sidecar_path(at("n.md"));
  auto merge = [&](std::vector<std::string> v) { return lm::merge_note_tags(conn(), sidecar, std::nullopt, v); };
  // Neither side is an edit, so the lists are joined: {1,2} and {2,3} give {1,2,3}, and
  // "migration" wins over "bootstrap" as the origin.
  auto merged = merge({note_file("n.md", {kU1, kU2}, "bootstrap"), note_file("n.md", {kU2, kU3}, "migration")});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, note_file("n.md", {kU1, kU2, kU3}, "migration"));
  // kU1 and u4 are the same tag A, so the lists agree. The result keeps the origin "edit" and
  // names the tag by kU1, the lower uid.
  EXPECT_EQ(*merge({note_file("n.md", {kU1}, "edit"), note_file("n.md", {u4}, "bootstrap")}),
            note_file("n.md", {kU1}, "edit"));
  // An edit and a differing bootstrap list are not joined, since that would bring back a tag the
  // edit had left out.
  EXPECT_FALSE(merge({note_file("n.md", {kU1}, "edit"), note_file("n.md", {kU1, kU2}, "bootstrap")}));
  // No merge either for sidecars of two different notes, for a uid with no mapping, or for an
  // empty input.
  EXPECT_FALSE(merge({note_file("n.md", {kU1}, nullptr), note_file("m.md", {kU1}, nullptr)}));
  EXPECT_FALSE(merge({note_file("n.md", {"55555555-5555-4555-8555-555555555555"}, nullptr)}));
  EXPECT_FALSE(merge({}));
  // A single file is normalised as well: u4 becomes kU1, and the missing origin becomes
  // "migration".
  EXPECT_EQ(*merge({note_file("n.md", {u4}, nullptr)}), note_file("n.md", {kU1}, "migration"));
  // With the database, kU1 and u4 resolve to one tag and the origin is ignored. The plain
  // comparison has no mapping to consult, so the two uids differ.
  EXPECT_TRUE(lm::note_files_equal_by_tag_ids(conn(), sidecar, note_file("n.md", {kU1}, nullptr),
                                              note_file("n.md", {u4}, "bootstrap")));
  EXPECT_FALSE(lm::note_files_equal(note_file("n.md", {kU1}, nullptr), note_file("n.md", {u4}, nullptr)));
}

}  // namespace
