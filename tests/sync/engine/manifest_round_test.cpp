// The legacy round's frame on the scripted peer: every early exit, the commit
// gate, the re-checks and the metadata uploads, with faults on single
// requests, a save and a pre-empting command while the round waits.
#include "sync/engine/manifest_round.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sync/engine/peer_round.h"
#include "sync/engine/sync_paths.h"
#include "sync/engine/transfers.h"
#include "sync/local_operation.h"

namespace quillora::sync::engine {
namespace {

using test::counts;
using test::h;
using test::PeerRound;
using testing::ScriptedResponse;
namespace fs = std::filesystem;
namespace lo = local_operation;

using Intercept = std::optional<ScriptedResponse>;
// The interceptors return this for one matching method and path and nullopt for the rest, so a
// single request fails while the peer answers the others from its files.
const ScriptedResponse kServerError{500, {}, "down"};

std::int64_t rows(testing::SyncDevice& dev) { return dev.int_of("SELECT count(*) FROM sync_log"); }

TEST(ManifestRound, BusyGuardEndsAtOnce) {
  PeerRound env;
  auto& dev = env.device("a");
  dev.write("n.md", "x");
  // The permit stays held until the test ends, so the round finds it taken. The zero log rows and
  // the empty request log below show that the refusal comes before any logging or network traffic.
  auto permit = lo::try_acquire_round_permit();
  ASSERT_TRUE(permit);
  EXPECT_EQ(dev.round(env.backend), SyncResult::from_error(std::string(lo::kRoundBusy)));
  EXPECT_EQ(rows(dev), 0);
  EXPECT_TRUE(env.peer.log().empty());
}

TEST(ManifestRound, FirstSyncWritesBothRecords) {
  PeerRound env;
  auto& dev = env.device("a");
  dev.write("sub/n.md", "# N\n");
  dev.write("assets/p.png", "png");
  // The arguments of counts are uploaded, downloaded, conflicts, skipped and deleted, so this
  // expects two uploads, no other action and an empty error list.
  EXPECT_EQ(dev.round(env.backend), counts(2, 0, 0, 0, 0));
  EXPECT_EQ(env.manifest()->files, (std::unordered_map<std::string, std::string>{
                                       {"sub/n.md", h("# N\n")}, {"assets/p.png", h("png")}}));
  // The deleted log is written even with no tombstones, so after the first commit both records
  // exist on the remote.
  EXPECT_EQ(*env.peer.file(std::string(kDeletedLogFile)), R"({"deleted":[]})");
  // The inner query sorts by id, so the joined text also proves the order: both records are read
  // first, then the deleted log goes up before the manifest. In LIKE the underscore matches any
  // single character; neither note path fits the pattern.
  EXPECT_EQ(dev.text_of("SELECT group_concat(action || '/' || status || '/' || error_message, ' | ') FROM "
                        "(SELECT * FROM sync_log WHERE file_path LIKE '_quillora%' ORDER BY id)"),
            "manifest_download/empty/远端尚无 manifest（首次同步） | "
            "deleted_log_download/empty/远端尚无删除日志（首次同步） | "
            "deleted_log_upload/success/写回远端删除日志（0 条墓碑） | "
            "manifest_upload/success/写回远端 manifest（2 个文件）");
  // The commit stores one base row per uploaded file. With local, manifest and base hashes now
  // equal, the second round skips both files.
  EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_state"), 2);
  EXPECT_EQ(dev.round(env.backend), counts(0, 0, 0, 2, 0));
}

TEST(ManifestRound, UnreadableMetadataTouchesNothing) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> damaged;  // else a 500
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"manifest 500", std::string(kManifestFile), std::nullopt, std::string(kManifestReadFailedPrefix)},
      {"manifest damaged", std::string(kManifestFile), "{\"files\":", std::string(kManifestReadFailedPrefix)},
      {"deleted log 500", std::string(kDeletedLogFile), std::nullopt, std::string(kDeletedLogReadFailedPrefix)},
      {"deleted log damaged", std::string(kDeletedLogFile), "[]x", std::string(kDeletedLogReadFailedPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRound env;
    auto& dev = env.device("a");
    dev.write("local.md", "mine");
    env.put_manifest({});
    env.put_remote("remote.md", "theirs");
    env.put_deleted_log({});
    // The damaged bytes replace the valid record, so this step must follow the put_ helpers.
    // put_remote parses the current manifest and would throw on damaged text.
    if (c.damaged) {
      env.peer.add_file(c.file, *c.damaged);
    } else {
      env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
        if (method == "GET" && path == c.file) return kServerError;
        return std::nullopt;
      });
    }
    const auto result = dev.round(env.backend);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(result.errors[0].starts_with(c.prefix)) << result.errors[0];
    EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_log WHERE status = 'failed'"), 1);
    // A round that carried on with the unreadable record taken as empty would have uploaded
    // local.md. Its absence on the peer shows that the round stopped before the transfers.
    EXPECT_FALSE(env.peer.file("local.md"));
    EXPECT_FALSE(dev.exists("remote.md"));
  }
}

TEST(ManifestRound, RefusedScanPropagatesNoDeletion) {
  PeerRound env;
  auto& dev = env.device("a");
  env.put_manifest({});
  env.put_remote("gone.md", "v1");
  // The tombstone carries the hash of the remote copy, so the two agree and only the failed scan
  // stands between this row and a deletion on the remote.
  dev.exec("INSERT INTO deleted_log (rel_path, last_hash) VALUES ('gone.md', '" + h("v1") + "')");
  // With the whole folder gone, every note would look deleted. The round has to report the root as
  // unavailable instead of reading that as an empty set of notes.
  fs::remove_all(dev.notes());
  EXPECT_EQ(dev.round(env.backend), SyncResult::from_error(std::string(kRootUnavailable)));
  EXPECT_EQ(env.peer.file("gone.md"), "v1");
  // The tombstone stays unsynced, so the deletion is still pending for a later round.
  EXPECT_EQ(dev.int_of("SELECT synced FROM deleted_log"), 0);
}

TEST(ManifestRound, FailedFileBlocksTheCommitUntilTheNextRound) {
  PeerRound env;
  auto& dev = env.device("a");
  for (const char* name : {"a.md", "b.md", "c.md", "d.md", "e.md"}) dev.write(name, name);
  // This base row predates the round. Finding it alone afterwards shows that the four successful
  // uploads added nothing to sync_state and that the old content was not replaced.
  dev.exec("INSERT INTO sync_state (rel_path, last_hash) VALUES ('old.md', 'kept')");
  env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
    if (method == "PUT" && path == "c.md") return kServerError;
    return std::nullopt;
  });
  auto result = dev.round(env.backend);
  // The failure of c.md does not end the round: the other four files still go up, and only the
  // commit that follows is held back.
  EXPECT_EQ(result.uploaded, 4u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with("上传 c.md 失败: ")) << result.errors[0];
  EXPECT_EQ(dev.text_of("SELECT status || ' ' || error_message FROM sync_log WHERE action = 'metadata_commit'"),
            "aborted " + std::string(kCommitAborted));
  EXPECT_EQ(dev.text_of("SELECT group_concat(rel_path) FROM sync_state"), "old.md");
  EXPECT_FALSE(env.manifest());

  env.peer.set_interceptor({});
  result = dev.round(env.backend);
  // Five uploads, not one: the first round left neither a manifest nor base rows, so the four
  // files already on the remote still count as local only and are sent again.
  EXPECT_EQ(result, counts(5, 0, 0, 0, 0));
  EXPECT_EQ(env.manifest()->files.size(), 5u);
}

// Another device writes `file` when this round uploads n.md, before its re-check.
struct Recheck {
  const char* name;
  std::string file;
  // Doubles as a switch: "500" makes later reads of `file` fail, an empty string puts an empty
  // manifest in its place, and other text becomes its new content.
  std::string other;
  // The round's single error has to begin with this text; what follows it may vary.
  std::string text;
};

TEST(ManifestRound, ReChecksCancelTheCommit) {
  const std::vector<Recheck> cases = {
      {"manifest rewritten", std::string(kManifestFile),
       serialize_manifest(Manifest{{{"other.md", h("o")}, {"z.md", h("z")}}}), std::string(kManifestChanged)},
      {"manifest removed", std::string(kManifestFile), "", std::string(kManifestChanged)},
      {"deleted log reordered", std::string(kDeletedLogFile),
       serialize_deleted_log(DeletedLog{{{"y.md", "t", ""}, {"x.md", "t", ""}}}), std::string(kDeletedLogChanged)},
      {"manifest unreadable", std::string(kManifestFile), "500", std::string(kManifestRecheckFailedPrefix)},
      {"deleted log unreadable", std::string(kDeletedLogFile), "500", std::string(kDeletedLogRecheckFailedPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRound env;
    auto& dev = env.device("a");
    env.put_remote("other.md", "o");
    // The entries are in the order x, y. The reordered case writes the same two as y, x, which is
    // enough to count as a change because the deleted log is compared in sequence.
    env.put_deleted_log({{"x.md", "t", ""}, {"y.md", "t", ""}});
    dev.write("n.md", "mine");
    // Divides the round in two: reads before the PUT of n.md see the original records, and reads
    // after it see the changed record or the error.
    std::atomic<bool> uploaded = false;
    env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
      if (method == "PUT" && path == "n.md") {
        uploaded = true;
        // An empty manifest still differs from the one read at the start, which lists other.md, so
        // the re-check reports a change.
        if (c.other == "") env.peer.add_file(c.file, serialize_manifest(Manifest{}));
        else if (c.other != "500") env.peer.add_file(c.file, c.other);
      }
      // The flag lets the first read of the record succeed. Without it the round would end at its
      // opening read and never reach the re-check.
      if (uploaded && c.other == "500" && method == "GET" && path == c.file) return kServerError;
      return std::nullopt;
    });
    const auto result = dev.round(env.backend);
    // The interference must stop here: in the unreadable cases the flag is still set, so the next
    // round's first read of the record would fail as well.
    env.peer.set_interceptor({});
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(result.errors[0].starts_with(c.text)) << result.errors[0];
    // The upload is counted although the commit is cancelled. The bytes of n.md are on the remote,
    // but no record mentions them yet.
    EXPECT_EQ(result.uploaded, 1u);
    EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_log WHERE action IN ('manifest_upload', 'deleted_log_upload')"),
              0);
    EXPECT_EQ(dev.int_of("SELECT count(*) FROM sync_state"), 0);
    if (c.other != "500" && c.other != "") {
      EXPECT_EQ(*env.peer.file(c.file), c.other);  // the other device's record stays
    }
    // The next round sees what the other device wrote and commits.
    EXPECT_TRUE(dev.round(env.backend).errors.empty());
    EXPECT_TRUE(env.manifest()->files.contains("n.md"));
  }
}

TEST(ManifestRound, DeletedLogGoesUpBeforeTheManifest) {
  PeerRound env;
  auto& a = env.device("a");
  auto& b = env.device("b");
  a.write("gone.md", "v1");
  ASSERT_EQ(a.round(env.backend), counts(1, 0, 0, 0, 0));
  ASSERT_EQ(b.round(env.backend), counts(0, 1, 0, 0, 0));
  // A deletes the note; the manifest upload of its round fails.
  fs::remove(a.notes() / "gone.md");
  // The note was removed directly on disk, so the tombstone is inserted by hand, with the hash
  // that both devices and the remote agreed on.
  a.exec("INSERT INTO deleted_log (rel_path, last_hash) VALUES ('gone.md', '" + h("v1") + "')");
  env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
    if (method == "PUT" && path == kManifestFile) return kServerError;
    return std::nullopt;
  });
  auto result = a.round(env.backend);
  env.peer.set_interceptor({});
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with(kManifestUploadFailedPrefix)) << result.errors[0];
  // A's first round already logged a successful manifest_upload, so the descending order is needed
  // to read the row of the failed one.
  EXPECT_EQ(a.text_of("SELECT status FROM sync_log WHERE action = 'manifest_upload' ORDER BY id DESC"), "failed");
  // The tombstone has arrived while the manifest still lists gone.md. In the opposite order a
  // failure between the two uploads would leave B with a manifest lacking the note and no record
  // that it was deleted.
  EXPECT_EQ(env.deleted_log()->deleted.size(), 1u);

  // B follows the deletion and uploads nothing back.
  result = b.round(env.backend);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.uploaded, 0u);
  EXPECT_FALSE(b.exists("gone.md"));
  EXPECT_FALSE(env.peer.file("gone.md"));
  // A's next round finishes its own commit.
  EXPECT_TRUE(a.round(env.backend).errors.empty());
  EXPECT_FALSE(env.manifest()->files.contains("gone.md"));
  EXPECT_EQ(a.int_of("SELECT synced FROM deleted_log"), 1);
}

TEST(ManifestRound, PreemptedRoundYieldsAndCommitsNothing) {
  PeerRound env;
  auto& a = env.device("a");
  a.write("n.md", "x");
  env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
    // A command with an empty body is enough to pre-empt the round. It runs while the round waits
    // for the deleted log, after the manifest read and before any file is transferred.
    if (method == "GET" && path == kDeletedLogFile) lo::run_local_operation([] {});
    return std::nullopt;
  });
  EXPECT_EQ(a.round(env.backend), SyncResult::from_error(std::string(lo::kRoundYielded)));
  env.peer.set_interceptor({});
  EXPECT_FALSE(env.manifest());
  EXPECT_FALSE(env.peer.file("n.md"));
  EXPECT_EQ(a.int_of("SELECT count(*) FROM sync_state"), 0);
  // The yielded round left nothing behind, so this one starts afresh and uploads the note; the one
  // after it finds all hashes equal and skips.
  EXPECT_EQ(a.round(env.backend), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(a.round(env.backend), counts(0, 0, 0, 1, 0));
}

TEST(ManifestRound, SaveDuringDownloadKeepsTheEditAndTurnsIntoAConflict) {
  PeerRound env;
  auto& a = env.device("a");
  auto& b = env.device("b");
  a.write("n.md", "v1");
  ASSERT_TRUE(a.round(env.backend).errors.empty());
  ASSERT_TRUE(b.round(env.backend).errors.empty());
  b.write("n.md", "v2 from b");
  // B's upload sets up the download: A still holds v1 with v1 as its base, while the manifest now
  // has the hash of "v2 from b".
  ASSERT_EQ(b.round(env.backend), counts(1, 0, 0, 0, 0));

  std::string saved;
  env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
    // The save lands after the round has chosen to download and before the bytes arrive. A
    // successful save yields "<ok: null>", which is not empty, so the condition allows it only
    // once.
    if (method == "GET" && path == "n.md" && saved.empty())
      saved = testing::error_of(a.call("write_note", {{"filePath", (a.notes() / "n.md").string()},
                                                      {"content", "v2 from a"}}));
    return std::nullopt;
  });
  auto result = a.round(env.backend);
  env.peer.set_interceptor({});
  EXPECT_EQ(saved, "<ok: null>");
  // The download refuses to overwrite a file that no longer has the content the round decided on.
  // It reports an error and leaves the edit in place.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with("下载 n.md 失败: " + std::string(kLocalChangedPrefix)))
      << result.errors[0];
  EXPECT_EQ(a.read("n.md"), "v2 from a");

  result = a.round(env.backend);
  // The failed round kept v1 as the base. Local "v2 from a", remote "v2 from b" and base "v1" now
  // all differ, so the note becomes a conflict and neither copy is touched.
  EXPECT_EQ(result, counts(0, 0, 1, 0, 0));
  EXPECT_EQ(a.text_of("SELECT action FROM sync_log WHERE file_path = 'n.md' ORDER BY id DESC"), "conflict_detected");
  EXPECT_EQ(a.read("n.md"), "v2 from a");
  EXPECT_EQ(env.peer.file("n.md"), "v2 from b");
}

}  // namespace
}  // namespace quillora::sync::engine
