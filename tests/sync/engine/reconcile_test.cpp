// The three-way decision of the legacy round, row by row, on the scripted
// peer: each case sets up L, M, B and the user's choice for one note, runs a
// round and checks the row, the counters, both copies and that the next
// round settles.
#include "sync/engine/reconcile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sync/engine/peer_round.h"

namespace quillora::sync::engine {
namespace {

using test::counts;
using test::h;
using test::PeerRound;
namespace fs = std::filesystem;

// Selects whose hash goes into sync_state as the last agreed content. kNone inserts no row, and
// kOther stores a hash that matches neither copy, as if both had changed since.
enum class Base { kNone, kLocal, kRemote, kOther };

// For the file contents, nullopt means that the side has no file, both before the round and in the
// two _after fields.
struct Row {
  const char* name;
  std::optional<std::string> local;
  std::optional<std::string> remote;
  Base base;
  std::optional<std::string> choice;
  std::string action;  // latest sync_log row of the note, "<none>" without one
  std::string status;
  SyncResult result;
  std::optional<std::string> local_after;
  std::optional<std::string> remote_after;
  bool settles;  // the next round is all skipped
};

const std::string L = "local text\n";
const std::string R = "remote text\n";

// With a base, the side that still equals it gives way to the other; if neither does, the note is
// a conflict. Without a base, two different copies are a first-sync conflict. A stored choice
// turns either conflict into an upload or a download.
TEST(Reconcile, DecisionTable) {
  const std::vector<Row> rows = {
      {"only remote, never synced", std::nullopt, R, Base::kNone, std::nullopt, "download", "success",
       counts(0, 1, 0, 0, 0), R, R, true},
      {"only remote, changed since base", std::nullopt, R, Base::kOther, std::nullopt, "download", "success",
       counts(0, 1, 0, 0, 0), R, R, true},
      {"deleted locally, remote as agreed", std::nullopt, R, Base::kRemote, std::nullopt, "delete_remote_by_local",
       "success", counts(0, 0, 0, 0, 1), std::nullopt, std::nullopt, true},
      {"only local", L, std::nullopt, Base::kNone, std::nullopt, "upload", "success", counts(1, 0, 0, 0, 0), L, L,
       true},
      {"equal on both sides", L, L, Base::kNone, std::nullopt, "<none>", "<none>", counts(0, 0, 0, 1, 0), L, L, true},
      {"first sync, both differ", L, R, Base::kNone, std::nullopt, "first_sync_conflict", "pending",
       counts(0, 0, 1, 0, 0), L, R, false},
      {"first sync, keep local", L, R, Base::kNone, "keep_local", "first_sync_keep_local_upload", "success",
       counts(1, 0, 0, 0, 0), L, L, true},
      {"first sync, keep remote", L, R, Base::kNone, "keep_remote", "first_sync_keep_remote_download", "success",
       counts(0, 1, 0, 0, 0), R, R, true},
      {"remote changed", L, R, Base::kLocal, std::nullopt, "download", "success", counts(0, 1, 0, 0, 0), R, R, true},
      {"local changed", L, R, Base::kRemote, std::nullopt, "upload", "success", counts(1, 0, 0, 0, 0), L, L, true},
      {"both changed", L, R, Base::kOther, std::nullopt, "conflict_detected", "pending", counts(0, 0, 1, 0, 0), L, R,
       false},
      {"both changed, keep local", L, R, Base::kOther, "keep_local", "conflict_keep_local_upload", "success",
       counts(1, 0, 0, 0, 0), L, L, true},
      {"both changed, keep remote", L, R, Base::kOther, "keep_remote", "conflict_keep_remote_download", "success",
       counts(0, 1, 0, 0, 0), R, R, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PeerRound env;
    auto& dev = env.device("a");
    // A manifest is present in every case, even when the remote has no note. put_remote below adds
    // n.md to it, so here the manifest's hash always matches the remote file.
    env.put_manifest({});
    if (row.local) dev.write("n.md", *row.local);
    if (row.remote) env.put_remote("n.md", *row.remote);
    // kNone also ends up with the hash of "older", but the check below keeps it from being
    // inserted.
    const std::string base = row.base == Base::kLocal    ? h(L)
                             : row.base == Base::kRemote ? h(R)
                                                         : h("older");
    if (row.base != Base::kNone)
      dev.exec("INSERT INTO sync_state (rel_path, last_hash) VALUES ('n.md', '" + base + "')");
    // Stands for an answer the user gave before this round. The file contents and the base are the
    // same as in the matching row without a choice.
    if (row.choice)
      dev.exec("INSERT INTO sync_conflicts (file_path, resolution, resolved_at) VALUES ('n.md', '" + *row.choice +
               "', datetime('now'))");

    EXPECT_EQ(dev.round(env.backend), row.result);
    EXPECT_EQ(dev.text_of("SELECT action FROM sync_log WHERE file_path = 'n.md' ORDER BY id DESC"), row.action);
    EXPECT_EQ(dev.text_of("SELECT status FROM sync_log WHERE file_path = 'n.md' ORDER BY id DESC"), row.status);
    EXPECT_EQ(dev.read("n.md"), row.local_after);
    EXPECT_EQ(env.peer.file("n.md"), row.remote_after);
    const auto manifest = env.manifest()->files;
    if (row.remote_after && row.settles) {
      EXPECT_EQ(manifest.at("n.md"), h(*row.remote_after));
    }
    if (!row.remote_after) {
      EXPECT_FALSE(manifest.contains("n.md"));
    }
    // An applied choice is kept but renamed: keep_local becomes applied_keep_local. This separates
    // it from an answer still waiting to be used.
    if (row.choice) {
      EXPECT_EQ(dev.text_of("SELECT resolution FROM sync_conflicts WHERE file_path = 'n.md'"), "applied_" + *row.choice);
    }
    // The base must follow the surviving copy. In "remote changed" it moves from h(L) to h(R), so
    // the next round sees three equal hashes and skips; after a deletion the row is gone and
    // nothing is left to count.
    if (row.settles) {
      EXPECT_EQ(dev.text_of("SELECT last_hash FROM sync_state WHERE rel_path = 'n.md'"),
                row.local_after ? h(*row.local_after) : "<none>");
      const auto again = dev.round(env.backend);
      EXPECT_EQ(again, counts(0, 0, 0, row.local_after ? 1 : 0, 0));
    } else {
      // A pending conflict keeps everything and is refreshed by the next round.
      EXPECT_EQ(dev.text_of("SELECT local_content || '|' || remote_content FROM sync_conflicts"), L + "|" + R);
      // Repeating the round gives the same conflict count and still one sync_conflicts row, so an
      // unanswered conflict is not stored twice.
      EXPECT_EQ(dev.round(env.backend), row.result);
      EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_conflicts"), 1);
    }
    // Holds only for the row where a local deletion reaches the remote. The tombstone carries the
    // hash of the deleted content, here h(R).
    if (row.base == Base::kRemote && !row.local) {
      const auto log = env.deleted_log()->deleted;
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rel_path, "n.md");
      EXPECT_EQ(log[0].hash, h(R));
    }
  }
}

TEST(Reconcile, RemoteOutOfStepWithManifest) {
  // The remote content differs from the manifest's hash and there is no local file.
  {
    PeerRound env;
    auto& dev = env.device("a");
    env.peer.add_file("n.md", R);
    env.put_manifest({{"n.md", h("what the manifest says")}});
    // The received bytes win over the manifest's hash. The transfer counts as a normal download,
    // but the log names the repair and the manifest is rewritten with the hash of the actual
    // content.
    EXPECT_EQ(dev.round(env.backend), counts(0, 1, 0, 0, 0));
    EXPECT_EQ(dev.read("n.md"), R);
    EXPECT_EQ(dev.text_of("SELECT action || ' ' || file_hash FROM sync_log WHERE file_path = 'n.md'"),
              "manifest_hash_repair " + h(R));
    EXPECT_EQ(env.manifest()->files.at("n.md"), h(R));
  }
  // The manifest lists a file the remote lost: no local copy repairs, a local copy is a conflict.
  {
    PeerRound env;
    auto& dev = env.device("a");
    // Only the manifest knows these two files: put_manifest does not create them on the peer.
    env.put_manifest({{"gone.md", h("x")}, {"kept.md", h("y")}});
    dev.write("kept.md", "mine");
    // The base equals the local content, so the note is unchanged here since the last sync. Even
    // so, its loss on the remote must not delete the local copy.
    dev.exec("INSERT INTO sync_state (rel_path, last_hash) VALUES ('kept.md', '" + h("mine") + "')");
    // kept.md is the conflict, and the repair of gone.md is counted as skipped.
    EXPECT_EQ(dev.round(env.backend), counts(0, 0, 1, 1, 0));
    EXPECT_EQ(dev.text_of("SELECT action FROM sync_log WHERE file_path = 'gone.md'"), "manifest_missing_file_repair");
    EXPECT_EQ(dev.text_of("SELECT action FROM sync_log WHERE file_path = 'kept.md'"), "manifest_missing_file_conflict");
    // remote_content is NULL because there is nothing to show for the lost file; ifnull is needed
    // since joining with NULL would make the whole text NULL.
    EXPECT_EQ(dev.text_of("SELECT local_content || '|' || ifnull(remote_content, 'none') FROM sync_conflicts"),
              "mine|none");
    const auto manifest = env.manifest()->files;
    EXPECT_FALSE(manifest.contains("gone.md"));
    EXPECT_TRUE(manifest.contains("kept.md"));
    // The repair turns the manifest entry into a tombstone. With no content left to hash, it takes
    // over the hash the manifest had.
    const auto log = env.deleted_log()->deleted;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rel_path, "gone.md");
    EXPECT_EQ(log[0].hash, h("x"));
    EXPECT_EQ(dev.read("kept.md"), "mine");
  }
}

TEST(Reconcile, KeysTheNotesFolderCannotHold) {
  testing::TempDir outside;
  PeerRound env;
  auto& dev = env.device("b");
  fs::create_directory_symlink(outside.path(), dev.notes() / "link");
  // The explicit length of 6 keeps the NUL byte and the b after it; built from the bare literal,
  // the key would end at a.md.
  const std::unordered_map<std::string, std::string> hostile = {
      {"../x.md", h("1")},        {".quillora-vault-id", h("2")},     {".trash/e/x.md", h("3")},
      {"link/x.md", h("4")},      {std::string("a.md\0b", 6), h("5")}, {"dir\\..\\..\\y.md", h("6")},
      {"/abs.md", h("7")},        {"ok.md", h("8")}};
  // Keys with a NUL, a leading ".." or a leading "/" appear only in the manifest. The others also
  // get a file on the peer, so a download would have something to fetch if the key were accepted.
  for (const auto& [key, hash] : hostile)
    if (key.find('\0') == std::string::npos && !key.starts_with("..") && !key.starts_with("/"))
      env.peer.add_file(key, "remote " + key);
  // Has to follow the loop, which also wrote ok.md, because the manifest lists the hash of "8".
  env.peer.add_file("ok.md", "8");
  env.put_manifest(hostile);

  // Only ok.md is counted. The refused keys add neither skips nor errors, so they do not block the
  // commit.
  EXPECT_EQ(dev.round(env.backend), counts(0, 1, 0, 0, 0));
  EXPECT_EQ(dev.read("ok.md"), "8");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The device may have a file of this name itself, so the check is for the remote content, not
  // for existence alone.
  EXPECT_FALSE(dev.exists(".quillora-vault-id") && dev.read(".quillora-vault-id") == "remote .quillora-vault-id");
  EXPECT_FALSE(dev.exists(".trash/e/x.md"));
  EXPECT_FALSE(fs::exists(dev.notes().parent_path() / "x.md"));
  // Every key is written back as read.
  EXPECT_EQ(env.manifest()->files, hostile);
  EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_log WHERE action IN ('download', 'upload')"), 1);

  // The path needs no existing file: sub/n.md is accepted although sub was not created. The
  // symlink is refused even as the last component, and a backslash is refused anywhere in the key.
  EXPECT_TRUE(reconcilable_key(dev.notes(), "sub/n.md"));
  EXPECT_FALSE(reconcilable_key(dev.notes(), "link"));
  EXPECT_FALSE(reconcilable_key(dev.notes(), "a\\b.md"));
}

}  // namespace
}  // namespace quillora::sync::engine
