// Deletion propagation of the legacy round on the scripted peer: this
// device's tombstones, the stale-entry filters, local deletions in notes-first
// order, and the content check right before a local file goes.
#include "sync/engine/deletions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sync/engine/peer_round.h"
#include "sync/engine/index_refresh.h"
#include "sync/engine/transfers.h"

namespace quillora::sync::engine {
namespace {

using test::counts;
using test::h;
using test::PeerRound;
namespace fs = std::filesystem;

const std::string kAt = "2026-01-01T00:00:00+00:00";

std::vector<std::string> keys(const std::vector<DeleteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rel_path);
  return out;
}

TEST(Deletions, NotesComeFirstInLogOrder) {
  const std::vector<DeleteEntry> log = {{"a.png", kAt, ""}, {"b.md", kAt, ""},      {"c.MD", kAt, ""},
                                        {"d/.md", kAt, ""}, {"\\e\\f.md", kAt, ""}, {"g.txt", kAt, ""}};
  EXPECT_EQ(keys(notes_first(log)),
            (std::vector<std::string>{"b.md", "\\e\\f.md", "a.png", "c.MD", "d/.md", "g.txt"}));
}

TEST(Deletions, TombstonesReachTheRemoteOnlyWhileNothingChanged) {
  PeerRound env;
  auto& dev = env.device("a");
  env.put_manifest({});
  env.put_remote("gone.md", "v1");         // deleted here, remote as deleted
  env.put_remote("edited.md", "v2");       // deleted here, changed on the remote since
  env.put_remote("nohash.md", "v3");       // deleted here without a recorded hash
  env.put_remote("back.md", "v4");         // deleted here, then written again
  dev.write("back.md", "again");
  // The recorded h("old") of edited.md differs from the remote's h("v2"), which marks the remote
  // as changed since the last sync; gone.md and back.md match their remote copies, and nohash.md
  // gets no row.
  dev.exec("INSERT INTO sync_state (rel_path, last_hash) VALUES ('gone.md', '" + h("v1") + "'), ('edited.md', '" +
           h("old") + "'), ('back.md', '" + h("v4") + "')");
  // The slash in /gone.md checks the path form: the remote log must get gone.md while the local
  // row keeps its spelling. The hash of back.md matches the remote, so only the file on disk keeps
  // this tombstone from deleting it there.
  dev.exec("INSERT INTO deleted_log (rel_path, last_hash) VALUES ('/gone.md', '" + h("v1") + "'), ('edited.md', '" +
           h("old") + "'), ('nohash.md', ''), ('back.md', '" + h("v4") + "')");

  const auto result = dev.round(env.backend);
  // edited.md and nohash.md come back down; back.md goes up; gone.md raises no counter.
  EXPECT_EQ(result, counts(1, 2, 0, 0, 0));
  EXPECT_FALSE(env.peer.file("gone.md"));
  EXPECT_EQ(dev.read("edited.md"), "v2");
  EXPECT_EQ(dev.read("nohash.md"), "v3");
  EXPECT_EQ(env.peer.file("back.md"), "again");
  const auto log = env.deleted_log()->deleted;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rel_path, "gone.md");
  EXPECT_EQ(log[0].hash, h("v1"));
  EXPECT_FALSE(env.manifest()->files.contains("gone.md"));
  // The tombstone that was carried out stays, marked as synced; the three that no longer apply are
  // removed, hence the count of 1.
  EXPECT_EQ(dev.text_of("SELECT rel_path || ' ' || synced FROM deleted_log"), "/gone.md 1");
  EXPECT_EQ(dev.int_of("SELECT count(*) FROM deleted_log"), 1);
  EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_state WHERE rel_path = 'gone.md'"), 0);
  EXPECT_EQ(dev.text_of("SELECT status FROM sync_log WHERE action = 'delete_remote_by_tombstone'"), "success");
}

TEST(Deletions, RemoteEntriesDeleteOnlyTheDeletedContent) {
  PeerRound env;
  auto& dev = env.device("b");
  dev.write("pic.png", "png");
  dev.write("note.md", "note");
  index_synced_file(dev.ctx(), dev.notes() / "note.md");
  dev.write("changed.md", "mine now");
  dev.write("nohash.md", "kept");
  dev.write("rewritten.md", "here");
  dev.write("late.md", "as scanned");
  env.put_manifest({});
  env.put_remote("rewritten.md", "here");
  env.put_deleted_log({{"pic.png", kAt, h("png")},
                       {"note.md", kAt, h("note")},
                       {"changed.md", kAt, h("before")},
                       {"nohash.md", kAt, ""},
                       {"rewritten.md", kAt, h("old")},
                       {"absent.md", kAt, h("x")},
                       {"late.md", kAt, h("as scanned")}});
  // late.md changes after the scan, before its deletion.
  env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    // The write lands between the scan and the deletion step, so the entry's hash still fits what
    // the scan saw, and only a fresh look at the file reveals the new content. Returning nullopt
    // leaves the answer to the scripted peer.
    if (method == "GET" && path == kDeletedLogFile) dev.write("late.md", "saved meanwhile");
    return std::nullopt;
  });

  const auto result = dev.round(env.backend);
  env.peer.set_interceptor({});
  EXPECT_EQ(result.deleted_remote, 2u);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_FALSE(dev.exists("note.md"));
  // The note leaves something in .trash inside the notes folder, the picture in the backups.
  // is_empty throws when the folder does not exist, so both checks also require the folder.
  EXPECT_FALSE(fs::is_empty(dev.notes() / ".trash"));
  EXPECT_FALSE(dev.exists("pic.png"));
  EXPECT_FALSE(fs::is_empty(dev.backups()));
  EXPECT_EQ(dev.read("changed.md"), "mine now");
  EXPECT_EQ(dev.read("nohash.md"), "kept");
  EXPECT_EQ(dev.read("late.md"), "saved meanwhile");
  // The remote log lists pic.png ahead of note.md, yet the note is deleted first. The inner query
  // sorts by id so that the joined string shows the order of the deletions.
  EXPECT_EQ(dev.text_of("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM sync_log "
                        "WHERE action = 'delete_by_remote' ORDER BY id)"),
            "note.md pic.png");
  // Stale entries are dropped; the others stay, late.md too.
  EXPECT_EQ(keys(env.deleted_log()->deleted),
            (std::vector<std::string>{"pic.png", "note.md", "absent.md", "late.md"}));
  EXPECT_EQ(env.peer.file("changed.md"), "mine now");
  EXPECT_FALSE(env.manifest()->files.contains("note.md"));
  EXPECT_FALSE(env.manifest()->files.contains("late.md"));
}

TEST(Deletions, RefusedTargetBlocksTheCommit) {
  testing::TempDir outside;
  PeerRound env;
  auto& dev = env.device("b");
  std::ofstream(outside / "x.md") << "outside";
  fs::create_directory_symlink(outside.path(), dev.notes() / "link");
  env.put_manifest({});
  // Both hashes match the file outside, so a content mismatch cannot be what saves it. ../x.md is
  // refused for its form, while link/x.md is an ordinary path as text and is caught only because
  // link resolves to a folder outside the notes.
  env.put_deleted_log({{"../x.md", kAt, h("outside")}, {"link/x.md", kAt, h("outside")}});
  const std::string log_before = *env.peer.file(std::string(kDeletedLogFile));

  const auto result = dev.round(env.backend);
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{std::string(kDeletionPathInvalid), std::string(kDeletionOutsideLibrary)}));
  EXPECT_EQ(dev.text_of("SELECT status FROM sync_log WHERE action = 'metadata_commit'"), "aborted");
  // The comparison is on raw bytes, so even rewriting the log with the same entries in another
  // form would fail here.
  EXPECT_EQ(*env.peer.file(std::string(kDeletedLogFile)), log_before);
  EXPECT_TRUE(fs::exists(outside / "x.md"));
}

}  // namespace
}  // namespace quillora::sync::engine
