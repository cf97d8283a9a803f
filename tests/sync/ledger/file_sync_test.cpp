/*
 * Syncs single files for real, between a library on disk, its database and a WebDAV peer, and
 * checks all three afterwards. A test sets up local bytes, remote objects and events, and
 * baselines, then calls apply_file_changes for a path and looks at the counters, the files and the
 * rows. Without a batch the call carries the change through by itself. With one, it decides and
 * prepares, and the effect waits for commit_download_batch or publish_batch. Rows must follow the
 * outcome: a baseline is written once a change is complete, and a conflict or a refused file
 * leaves none.
 */
#include "sync/ledger/file_sync.h"

#include <gtest/gtest.h>

#include "support/webdav_peer.h"
#include "sync/engine/index_refresh.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger::test {
namespace {

using Opt = std::optional<std::string>;

struct Row {
  std::string name;
  Opt local;                        // bytes on disk
  // Two entries make the heads disagree, even if one of them equals the local file.
  std::vector<Opt> remote_heads;    // one head per entry: content or deletion
  std::optional<Opt> baseline;      // absent: no baseline; else its content (nullopt: agreed no file)
  std::optional<std::pair<std::string, Opt>> intent;  // operation, content
  std::optional<std::string> resolution;              // a keep row matching the current state
  // Stores "[]" in place of the current heads, so the keep row no longer fits the state it was
  // made for.
  bool stale_resolution = false;
  // expected
  std::string outcome;  // "uploaded", "downloaded", "skipped", "conflicts", "deleted_remote" or an error text
  // Without a value the file must not exist after the run.
  Opt local_after;
};

class FileSync : public LedgerFixture {
 protected:
  FileSync() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {
    binding_ = ensure_vault_id(dev_.ctx(), dev_.root()).value();
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(register_sync_target(dev_.ctx(), "t", "webdav", "id", binding_.root));
    for (const char* f : {"_quillora_sync_v4", "_quillora_sync_v4/objects", "_quillora_sync_v4/events"})
      peer_.add_folder(f);
  }
  static Opt h(const Opt& bytes) { return bytes ? Opt(content_hash_hex(*bytes)) : std::nullopt; }

  // Sets up one row on disk, on the peer and in the database, syncs its path and returns the
  // outcome as text. Rows share one library and one database, so each needs a name of its own: the
  // name becomes the path.
  std::string run(const Row& row) {
    const std::string rel = row.name + ".txt";
    if (row.local) dev_.write(rel, *row.local);
    EventSet events;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < row.remote_heads.size(); ++i) {
      // The numbered nonce gives each head its own id, even where two would hold the same content.
      // None has parents, so none supersedes another.
      const Change c{4, rel, h(row.remote_heads[i]), {}, "n" + std::to_string(i)};
      // Objects are stored under the hash of their content, and a deletion has none.
      if (row.remote_heads[i]) peer_.add_file(object_path(*c.hash), *row.remote_heads[i]);
      ids.push_back(change_event_id(c));
      events.emplace(ids.back(), c);
    }
    // Keeps to the ascending order that the head computation produces; the same list is written
    // into the keep row below, which has to match the current heads.
    std::sort(ids.begin(), ids.end());
    HeadMap heads;
    // A path without remote history gets no entry at all, rather than an empty list of heads.
    if (!ids.empty()) heads[rel] = ids;
    BaselineMap baselines;
    if (row.baseline) baselines[rel] = h(*row.baseline);
    engine::LocalSnapshot local;
    if (row.local) local[rel] = *h(row.local);
    std::optional<LocalIntent> intent;
    if (row.intent) intent = LocalIntent{1, rel, row.intent->first, h(row.intent->second).value_or("")};
    // A keep row counts while its remote heads and local hash fit the current state. Its event id,
    // 'missing', names no event, so keep_remote must fail with kChosenRemoteChanged and leave the
    // local file alone, while keep_local never needs that event.
    if (row.resolution) {
      const Opt lh = row.local ? h(row.local) : std::nullopt;
      dev_.conn().execute_batch("INSERT INTO sync_conflicts(target_id,file_path,resolution,remote_heads,local_hash,"
                                "remote_event_id) VALUES ('t','" + rel + "','" + *row.resolution + "','" +
                                (row.stale_resolution ? std::string("[]") : heads_json(ids)) + "'," +
                                (lh ? "'" + *lh + "'" : std::string("NULL")) + ",'missing')");
    }
    SyncResult result;
    const FileSyncInputs in{dev_.ctx(), backend_, nullptr, "t", binding_.root, local, heads, events, baselines};
    auto settled = apply_file_changes(in, rel, intent, result);
    // Errors become the outcome text, so the table can expect them like a counter name.
    if (!settled) return settled.error().text;
    const std::pair<const char*, std::uint32_t> counters[] = {{"uploaded", result.uploaded},
                                                              {"downloaded", result.downloaded},
                                                              {"skipped", result.skipped},
                                                              {"conflicts", result.conflicts},
                                                              {"deleted_remote", result.deleted_remote}};
    std::string out;
    // Joins the names of all counters that moved. A file counted twice yields something like
    // "uploaded+skipped" and matches no row.
    for (const auto& [n, v] : counters)
      if (v) out += (out.empty() ? "" : "+") + std::string(n);
    // The call must return true exactly when it counted no conflict, so equal values are the
    // fault: true with one conflict, or false with none.
    if (*settled == (result.conflicts > 0)) out += " (settled flag wrong)";
    return out;
  }

  // Declared ahead of backend_, which takes its address while being built.
  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
  VaultBinding binding_;
};

TEST_F(FileSync, DecisionTable) {
  const Opt x = "x", y = "y", r = "r", none;
  // Columns follow Row. In remote_edit the disk and the baseline hold x and the head holds r, so r
  // is downloaded and is on disk afterwards. In local_gone the head still holds x, and publishing
  // the deletion counts as "uploaded"; "deleted_remote" is the other direction, a remote deletion
  // carried out here.
  const Row rows[] = {
      {"new_local", x, {}, std::nullopt, {}, {}, false, "uploaded", x},
      {"new_remote", none, {r}, std::nullopt, {}, {}, false, "downloaded", r},
      {"same", x, {x}, x, {}, {}, false, "skipped", x},
      {"both_new_differ", x, {r}, std::nullopt, {}, {}, false, "conflicts", x},
      {"local_edit", y, {x}, x, {}, {}, false, "uploaded", y},
      {"remote_edit", x, {r}, x, {}, {}, false, "downloaded", r},
      {"both_edit", y, {r}, x, {}, {}, false, "conflicts", y},
      {"local_gone", none, {x}, x, {}, {}, false, "uploaded", none},
      {"local_gone_remote_edit", none, {r}, x, {}, {}, false, "conflicts", none},
      {"delete_intent_other_hash", none, {r}, x, std::pair{std::string("delete"), x}, {}, false, "conflicts", none},
      {"delete_intent_agrees", none, {x}, x, std::pair{std::string("delete"), x}, {}, false, "uploaded", none},
      {"restore_wins", x, {r}, std::nullopt, std::pair{std::string("restore"), x}, {}, false, "uploaded", x},
      {"heads_disagree", x, {x, r}, x, {}, {}, false, "conflicts", x},
      {"remote_delete", x, {none}, x, {}, {}, false, "deleted_remote", none},
      {"keep_local", y, {r}, x, {}, std::string("keep_local"), false, "uploaded", y},
      {"stale_keep_sides_equal", r, {r}, x, {}, std::string("keep_local"), true, "skipped", r},
      {"stale_keep_sides_differ", y, {r}, x, {}, std::string("keep_local"), true, "conflicts", y},
      {"keep_remote_unknown_event", y, {r}, x, {}, std::string("keep_remote"), false,
       std::string(kChosenRemoteChanged), y},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run(row), row.outcome) << row.name;
    const std::string rel = row.name + ".txt";
    if (row.local_after)
      EXPECT_EQ(dev_.read(rel), *row.local_after) << row.name;
    else
      EXPECT_FALSE(fs::exists(dev_.root() / rel)) << row.name;
  }
  // Baselines follow the outcome; a conflict writes none.
  EXPECT_EQ(dev_.text_of("SELECT last_hash FROM sync_target_files WHERE rel_path='remote_edit.txt'"), *h(r));
  // The row exists with a null hash: both sides agreed on no file. That is not the same as having
  // no baseline row.
  EXPECT_EQ(dev_.text_of("SELECT last_hash FROM sync_target_files WHERE rel_path='local_gone.txt'"), "<null>");
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files WHERE rel_path='both_edit.txt'"), 0);
  // The outdated choice is closed because the sides turned out equal, so it cannot come up again.
  EXPECT_EQ(dev_.text_of("SELECT resolution FROM sync_conflicts WHERE file_path='stale_keep_sides_equal.txt'"),
            "applied_keep_local");
  // The conflict row stores the content of both sides, not just their hashes.
  EXPECT_EQ(dev_.text_of("SELECT local_content||'|'||remote_content FROM sync_conflicts WHERE file_path='both_edit.txt'"),
            "y|r");
}

TEST_F(FileSync, LocalEditSinceTheScanIsDeferred) {
  dev_.write("a.txt", "scanned");
  const engine::LocalSnapshot local{{"a.txt", content_hash_hex("scanned")}};
  // The snapshot still has the hash of the earlier bytes. Publishing now would pair that hash with
  // other content, so the call has to refuse, keep the new text and queue nothing.
  dev_.write("a.txt", "edited meanwhile");
  const HeadMap heads;
  const EventSet events;
  const BaselineMap baselines;
  SyncResult result;
  const FileSyncInputs in{dev_.ctx(), backend_, nullptr, "t", binding_.root, local, heads, events, baselines};
  EXPECT_EQ(apply_file_changes(in, "a.txt", std::nullopt, result).error(), std::string(kEditedDuringSync) + "a.txt");
  EXPECT_EQ(dev_.read("a.txt"), "edited meanwhile");
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 0);
}

// Batched downloads take their places only when the batch commits, each
// checked again right before: a file written there since the decision keeps
// its bytes and gets no row; the others get their rows once in place. A batch
// dropped uncommitted leaves nothing behind.
TEST_F(FileSync, ABatchedDownloadIsCheckedAgainBeforeItTakesItsPlace) {
  EventSet events;
  HeadMap heads;
  for (const std::string name : {"a.md", "sub/b.md", "c.md", "d.md"}) {
    // d.md is no UTF-8 text: its file lands, its rows fail alone.
    const std::string bytes = name == "d.md" ? std::string("\xff\xfe note") : "# remote " + name;
    const Change c{4, name, content_hash_hex(bytes), {}, "n"};
    peer_.add_file(object_path(*c.hash), bytes);
    heads[name] = {change_event_id(c)};
    events.emplace(change_event_id(c), c);
  }
  // An empty snapshot and no baselines make each of the four paths a new remote file.
  const engine::LocalSnapshot local;
  const BaselineMap baselines;
  // Searches subfolders too, since sub/b.md may have its temporary file next to its final place.
  auto no_download_files = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dev_.root()))
      if (e.path().string().ends_with(".quillora-download")) return false;
    return true;
  };
  SyncResult result;
  {
    // Goes out of scope without a commit, which must remove the file it had already fetched.
    DownloadBatch dropped;
    FileSyncInputs in{dev_.ctx(), backend_, nullptr, "t", binding_.root, local, heads, events, baselines};
    in.downloads = &dropped;
    // A batched download already returns true here, before its file is in place.
    EXPECT_TRUE(apply_file_changes(in, "c.md", std::nullopt, result).value());
  }
  EXPECT_FALSE(fs::exists(dev_.root() / "c.md"));
  EXPECT_TRUE(no_download_files());

  DownloadBatch batch;
  FileSyncInputs in{dev_.ctx(), backend_, nullptr, "t", binding_.root, local, heads, events, baselines};
  in.downloads = &batch;
  for (const std::string name : {"a.md", "d.md", "sub/b.md"})
    EXPECT_TRUE(apply_file_changes(in, name, std::nullopt, result).value()) << name;
  // Three from this batch plus c.md from the dropped one: the counter goes up when a download is
  // prepared and is not taken back.
  EXPECT_EQ(result.downloaded, 4u);
  EXPECT_FALSE(fs::exists(dev_.root() / "a.md")) << "in place before the batch commits";
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files"), 0) << "a row before its file";
  // Falls between the decision and the commit, the gap that the second check has to cover.
  dev_.write("sub/b.md", "written here meanwhile");
  const auto failed = commit_download_batch(in, batch);
  ASSERT_EQ(failed.size(), 2u);
  // Comes before d.md although d.md was added first: this file is refused when it should take its
  // place, while d.md gets past that and fails later, at its rows.
  EXPECT_EQ(failed[0].rel, "sub/b.md");
  EXPECT_EQ(failed[0].error.kind, StoreErrorKind::kDeferred) << failed[0].error.text;
  EXPECT_EQ(failed[1].rel, "d.md");
  EXPECT_TRUE(failed[1].error.text.starts_with(engine::kReadSyncedNoteFailed)) << failed[1].error.text;
  EXPECT_EQ(dev_.read("sub/b.md"), "written here meanwhile");
  EXPECT_EQ(dev_.read("a.md"), "# remote a.md");
  EXPECT_TRUE(fs::exists(dev_.root() / "d.md"));
  // d.md is on disk but has no baseline, so the list names a.md alone.
  EXPECT_EQ(dev_.text_of("SELECT group_concat(rel_path) FROM sync_target_files"), "a.md");
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM notes WHERE file_path LIKE '%/a.md'"), 1);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM notes WHERE file_path LIKE '%/b.md' OR file_path LIKE '%/d.md'"), 0);
  EXPECT_TRUE(no_download_files());
}

TEST_F(FileSync, BatchedPublicationsSendEachStageTogetherAndAFailedRowKeepsOnlyItsOwn) {
  // Built by a lambda called on the spot so that the snapshot can be const. Each hash is taken
  // from the text just written; a mismatch would be refused as an edit made during the sync.
  const engine::LocalSnapshot local = [&] {
    engine::LocalSnapshot l;
    for (const std::string name : {"a.md", "b.md", "c.md"}) {
      dev_.write(name, "# local " + name);
      l[name] = content_hash_hex("# local " + name);
    }
    return l;
  }();
  const EventSet events;
  const HeadMap heads;
  const BaselineMap baselines;
  const std::set<std::string> unsettled;
  PublicationBatch batch;
  FileSyncInputs in{dev_.ctx(), backend_, nullptr, "t", binding_.root, local, heads, events, baselines};
  in.unsettled = &unsettled;
  in.publications = &batch;
  // Limits the empty-log check below to requests made from here on.
  peer_.clear_log();
  SyncResult result;
  for (const std::string name : {"a.md", "b.md", "c.md"})
    EXPECT_TRUE(apply_file_changes(in, name, std::nullopt, result).value()) << name;
  // Uploads are counted when the change is queued, not when it has been sent.
  EXPECT_EQ(result.uploaded, 3u);
  EXPECT_TRUE(peer_.log().empty()) << "nothing sent before the batch";
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 3) << "each change waits in the outbox";
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files"), 0);

  // b.md's object is refused: a and c go on and commit; b keeps its outbox row and has no baseline.
  const std::string refused = object_path(content_hash_hex("# local b.md"));
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    if (method == "PUT" && path.ends_with(refused)) return testing::ScriptedResponse{.status = 400};
    // Without a scripted answer the peer handles the request as usual.
    return std::nullopt;
  });
  const auto failed = publish_batch(in, batch);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rel, "b.md");
  EXPECT_FALSE(failed[0].removal);
  // The inner ORDER BY fixes the order of the joined names, which group_concat does not promise by
  // itself.
  EXPECT_EQ(dev_.text_of("SELECT group_concat(rel_path) FROM (SELECT rel_path FROM sync_target_files ORDER BY 1)"),
            "a.md,c.md");
  // The rows of a.md and c.md have left the outbox, and the change of b.md is still there to be
  // sent again.
  EXPECT_EQ(dev_.text_of("SELECT json_extract(event_json,'$.rel') FROM sync_target_outbox"), "b.md");
  for (const std::string name : {"a.md", "c.md"}) {
    const std::string heads_text = dev_.text_of("SELECT heads FROM sync_target_files WHERE rel_path='" + name + "'");
    // The baseline records the id of the event just published as its head. Following that id to
    // the peer shows that the row and the uploaded event belong together.
    const std::string id = parse_heads(heads_text).value().at(0);
    EXPECT_EQ(peer_.file(object_path(content_hash_hex("# local " + name))), "# local " + name);
    EXPECT_EQ(parse_change(peer_.file(event_path(id)).value()).value().rel, name);
  }
  // One step of all rows at a time: every object is sent and read back before any event.
  std::size_t last_object = 0, first_event = std::string::npos;
  const auto log = peer_.log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].find("/objects/") != std::string::npos) last_object = i;
    if (log[i].find("/events/") != std::string::npos) first_event = std::min(first_event, i);
  }
  EXPECT_LT(last_object, first_event);
}

TEST_F(FileSync, PathsLeavingTheLibraryAreRefused) {
  fs::create_directories(dir_ / "outside");
  // The path text "link/a.txt" is valid in itself. Just resolving the symlink shows that it ends
  // outside the library, so a check of the text alone would let it through.
  fs::create_directory_symlink(dir_ / "outside", dev_.root() / "link");
  EXPECT_EQ(resolve_sync_path(binding_.root, "link/a.txt").error(), kPathLeavesLibrary);
  EXPECT_EQ(resolve_sync_path(binding_.root, "_quillora_sync_v4/x").error(),
            std::string(kReservedPathPrefix) + "_quillora_sync_v4/x");
  // A ".." part is refused as such, although this path would end up inside the library again.
  EXPECT_EQ(resolve_sync_path(binding_.root, "a/../b").error(), std::string(kInvalidPathPrefix) + "a/../b");
  // Folders that do not exist yet are no obstacle, as a download may have to create them.
  EXPECT_EQ(resolve_sync_path(binding_.root, "new/dir/a.txt").value(), binding_.root / "new/dir/a.txt");
}

}  // namespace
}  // namespace quillora::sync::ledger::test
