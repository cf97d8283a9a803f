/*
 * Writes files below the fixture's root, hands them to index_synced_file and reads the outcome
 * back with SQL. Failures are turned into strings by error_of, with "<no error>" for success, so
 * one index helper serves both outcomes. A tag has to be indexed before the note whose sidecar
 * names it, so the tests call add_tag first. The cases cover links and tags, names that make no
 * note, unreadable bytes, an absent root or database, and rollback.
 */
#include "sync/engine/index_refresh.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "library/library_metadata.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync::engine {
namespace {

using test::RoundFixture;
namespace fs = std::filesystem;

class IndexRefresh : public RoundFixture {
 protected:
  std::string index(const std::string& rel) {
    return error_of([&] { index_synced_file(ctx(), root() / rel); });
  }
  // The lookup joins root and rel because notes.file_path holds the full path; a relative one
  // would match nothing and make every zero count pass.
  std::int64_t rows_for(const std::string& rel) {
    return int_of("SELECT COUNT(*) FROM notes WHERE file_path = '" + (root() / rel).string() + "'");
  }
  // A tag file for a fresh uid, indexed so that sidecars can name it.
  std::string add_tag(const std::string& name) {
    const std::string uid = uuid::new_v4();
    write("_quillora_library/tags/" + uid + ".json",
          library_metadata::write_tag_file_bytes({1, uid, name, "#112233", false}));
    EXPECT_EQ(index("_quillora_library/tags/" + uid + ".json"), "<no error>");
    return uid;
  }
  void write_sidecar(const std::string& note_rel, const std::vector<std::string>& uids) {
    // The helper returns a path below the root, while write takes one relative to it, hence the
    // conversion back.
    const fs::path sidecar = library_metadata::tags_sidecar_path(root() / note_rel);
    write(fs::relative(sidecar, root()).string(),
          library_metadata::write_note_file_bytes({1, fs::path(note_rel).filename().string(), uids, std::nullopt}));
  }
};

TEST_F(IndexRefresh, ANoteGetsItsRowLinksAndSidecarTagsAndKeepsItsId) {
  write("target.md", "# Target\n");
  ASSERT_EQ(index("target.md"), "<no error>");
  const std::string uid = add_tag("work");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM tags WHERE name='work'"), 1);

  write("a.md", "# Alpha\nsee [[target]]\n");
  write_sidecar("a.md", {uid});
  ASSERT_EQ(index("a.md"), "<no error>");
  const std::string id = text_of("SELECT id FROM notes WHERE file_path='" + (root() / "a.md").string() + "'");
  EXPECT_TRUE(uuid::parse(id));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks WHERE source_note_id='" + id + "'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags WHERE note_id='" + id + "'"), 1);

  // Same path, new text without the link: the row must be updated in place, since a delete and
  // insert would change the id. Links are rebuilt, so the count falls from 1 to 0.
  write("a.md", "# Alpha\nno links now\n");
  ASSERT_EQ(index("a.md"), "<no error>");
  EXPECT_EQ(text_of("SELECT id FROM notes WHERE file_path='" + (root() / "a.md").string() + "'"), id);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks WHERE source_note_id='" + id + "'"), 0);
}

TEST_F(IndexRefresh, OnlyAnExactMdExtensionMakesANote) {
  // In std::filesystem a name such as ".md" is all stem and has no extension, so it is refused
  // along with the upper-case forms.
  for (const char* rel : {"upper.MD", "mixed.Md", "long.markdown", "image.png", "noext", ".md"}) {
    write(rel, "# not a note\n");
    EXPECT_EQ(index(rel), "<no error>") << rel;
    EXPECT_EQ(rows_for(rel), 0) << rel;
  }
  EXPECT_TRUE(is_markdown_note("a/b.md"));
  EXPECT_FALSE(is_markdown_note("a/b.MD"));
  EXPECT_FALSE(is_markdown_note("a/.md"));
}

TEST_F(IndexRefresh, AnUnreadableNoteChangesNothing) {
  // 0xE9 opens a three-byte UTF-8 sequence and nothing follows it, so the file exists but is not
  // valid text.
  write("bad.md", "caf\xe9");
  const std::string got = index("bad.md");
  EXPECT_TRUE(got.starts_with(kReadSyncedNoteFailed)) << got;
  EXPECT_TRUE(index("missing.md").starts_with(kReadSyncedNoteFailed));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(IndexRefresh, WithoutATrustedRootNotesGoInWithoutTagsAndOtherFilesAreLeft) {
  const std::string uid = add_tag("home");
  // The tag is indexed before the root goes, so the missing note_tags row comes from the absent
  // root and not from an unknown uid.
  trusted_root_.reset();
  write("n.md", "# N\n");
  write_sidecar("n.md", {uid});
  ASSERT_EQ(index("n.md"), "<no error>");
  EXPECT_EQ(rows_for("n.md"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 0);
  const std::string other = uuid::new_v4();
  write("_quillora_library/tags/" + other + ".json",
        library_metadata::write_tag_file_bytes({1, other, "unseen", "#445566", false}));
  EXPECT_EQ(index("_quillora_library/tags/" + other + ".json"), "<no error>");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM tags WHERE name='unseen'"), 0);

  const RoundContext no_db;
  EXPECT_EQ(error_of([&] { index_synced_file(no_db, root() / "n.md"); }), "<no error>");
}

TEST_F(IndexRefresh, AFailingSidecarRollsTheNoteBack) {
  write("n.md", "# N\n");
  const fs::path sidecar = library_metadata::tags_sidecar_path(root() / "n.md");
  // One byte over the limit is enough for the refusal.
  write(fs::relative(sidecar, root()).string(), std::string(library_metadata::kMaxPortableFileBytes + 1, ' '));
  EXPECT_EQ(index("n.md"), "同步元数据路径或大小无效 [validation]");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 0);
  // A transaction left open here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace quillora::sync::engine
