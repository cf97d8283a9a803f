/*
 * Checks how a change leaves a device and how remote history comes back, against a scripted WebDAV
 * peer. Publishing and recovery both end with the outbox row gone, the object and event on the
 * peer, and a baseline in sync_target_files. Loading history goes through the local
 * sync_event_cache table and, when many events are missing, through a shared history-cache.json.
 * The History fixture builds on Outbox, so its tests start from the same registered target and
 * remote folders. Results are read from the peer's files, its request log and the device's tables.
 */
#include "sync/ledger/outbox.h"

#include <gtest/gtest.h>

#include "support/webdav_peer.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/remote_history.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger::test {
namespace {

class Outbox : public LedgerFixture {
 protected:
  Outbox() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {
    binding_ = ensure_vault_id(dev_.ctx(), dev_.root()).value();
    EXPECT_TRUE(register_sync_target(dev_.ctx(), "t", "webdav", "id", binding_.root));
    peer_.add_folder("_quillora_sync_v4");
    peer_.add_folder("_quillora_sync_v4/objects");
    peer_.add_folder("_quillora_sync_v4/events");
  }
  Publisher pub() const { return Publisher{dev_.ctx(), backend_, nullptr, binding_.root}; }
  std::int64_t outbox_rows() { return dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"); }

  // Declared before backend_, whose construction calls peer_.base_url(): members are built in
  // declaration order.
  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
  VaultBinding binding_;
};

TEST_F(Outbox, PublishesObjectThenEventAndCommits) {
  const Change c{4, "a.md", content_hash_hex("body"), {}, "n"};
  ASSERT_TRUE(publish_change(pub(), "t", c, std::string("body"), true));
  EXPECT_EQ(peer_.file(object_path(*c.hash)), "body");
  EXPECT_EQ(peer_.file(event_path(change_event_id(c))), canonical_change_json(c));
  EXPECT_EQ(outbox_rows(), 0);
  // heads is a JSON array, so the joined value reads as the hash followed directly by ["<event
  // id>"].
  EXPECT_EQ(dev_.text_of("SELECT last_hash||heads FROM sync_target_files"), *c.hash + "[\"" + change_event_id(c) + "\"]");

  // A deletion sends its event only; empty content sends no object.
  const Change del{4, "a.md", std::nullopt, {change_event_id(c)}, "d"};
  const Change empty{4, "e.md", std::string(kEmptyContentHash), {}, "e"};
  // Drops the first publish's object upload, which would otherwise match "/objects/" in the loop
  // below.
  peer_.clear_log();
  ASSERT_TRUE(publish_change(pub(), "t", del, std::nullopt, true));
  // The last argument is false here, and the final query expects no sync_target_files row for
  // e.md; the calls with true leave one for a.md.
  ASSERT_TRUE(publish_change(pub(), "t", empty, std::string(), false));
  for (const auto& line : peer_.log()) EXPECT_EQ(line.find("/objects/"), std::string::npos) << line;
  EXPECT_EQ(dev_.text_of("SELECT COALESCE(last_hash,'null') FROM sync_target_files WHERE rel_path='a.md'"), "null");
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files WHERE rel_path='e.md'"), 0);
}

TEST_F(Outbox, RecoveryFromEveryStateLeftBehind) {
  const Change c{4, "a.md", content_hash_hex("body"), {}, "n"};
  const std::string id = change_event_id(c);
  const std::string json = canonical_change_json(c);

  // object_ready 1 but the store lost the object, or holds wrong bytes: sent again from the payload.
  for (const std::string held : {"", "wrong bytes"}) {
    ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), "t", id, json, std::string("body"), true));
    ASSERT_TRUE(mark_object_ready(dev_.ctx(), "t", id));
    // An earlier pass may have left the right object on the peer, so the wrong bytes have to
    // replace it here.
    if (!held.empty()) peer_.add_file(object_path(*c.hash), held);
    auto r = recover_pending_commits(pub(), "t", id, c);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(peer_.file(object_path(*c.hash)), "body");
    EXPECT_EQ(outbox_rows(), 0);
  }

  // No payload for an object not yet sent, or a payload of other bytes: the row stays.
  ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), "t", id, json, std::nullopt, true));
  // The peer still holds the right object from the loop above, but this row was never marked
  // object_ready, so recovery insists on the payload.
  EXPECT_EQ(recover_pending_commits(pub(), "t", id, c).error(), kPayloadMissing);
  ASSERT_TRUE(delete_outbox_entry(dev_.ctx(), "t", id));
  ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), "t", id, json, std::string("other"), true));
  EXPECT_EQ(recover_pending_commits(pub(), "t", id, c).error(), kPayloadMismatch);
  EXPECT_EQ(outbox_rows(), 1);

  // An event that reads back different fails and keeps the row.
  ASSERT_TRUE(delete_outbox_entry(dev_.ctx(), "t", id));
  ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), "t", id, json, std::string("body"), true));
  testing::ScriptedResponse other;
  // Valid canonical JSON that differs in the nonce alone, so the failure comes from the comparison
  // and not from parsing.
  other.body = canonical_change_json(Change{4, "a.md", c.hash, {}, "other"});
  peer_.http().route("/dav/" + event_path(id), other);
  EXPECT_EQ(recover_pending_commits(pub(), "t", id, c).error(), kEventReadBackDiffers);
  EXPECT_EQ(outbox_rows(), 1);
}

TEST_F(Outbox, NothingIsSentForAnotherFolderOrALostVaultId) {
  const Change c{4, "a.md", content_hash_hex("body"), {}, "n"};
  ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), "t", change_event_id(c), canonical_change_json(c), std::string("body"), true));
  peer_.clear_log();
  Publisher elsewhere = pub();
  elsewhere.root = dir_.path();
  EXPECT_EQ(recover_pending_commits(elsewhere, "t", change_event_id(c), c).error(), kVaultSwitched);
  // Removed after the first recovery, which had to fail for its root while the id file was still
  // in place.
  fs::remove(dev_.root() / ".quillora-vault-id");
  EXPECT_EQ(recover_pending_commits(pub(), "t", change_event_id(c), c).error(), kVaultIdMissing);
  EXPECT_TRUE(peer_.log().empty());
}

class History : public Outbox {
 protected:
  // Flattens two layers of result: the outer error comes from the preemptible run, the inner one
  // from load_remote_history, and both end up as plain text.
  Result<EventSet> load(Device& d) {
    auto r = local_operation::run_preemptible([&](local_operation::RoundFrame& f) {
      return load_remote_history(d.ctx(), f, backend_, "webdav", "t");
    });
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::move(r->error().text));
    return std::move(**r);
  }
  Result<EventSet> load() { return load(dev_); }
  // Returns 0 after a recorded failure, because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::size_t loaded(Device& d) {
    auto r = load(d);
    EXPECT_TRUE(r) << r.error();
    return r ? r->size() : 0;
  }
  std::string load_error() {
    auto r = load();
    return r ? "<ok>" : r.error();
  }
  // Ids follow from the content, so calls overlap: add_events(32) after add_events(31) leaves 32
  // events, not 63. Each is a deletion, so no object is needed.
  void add_events(int n) {
    for (int i = 0; i < n; ++i) {
      const Change c{4, "n" + std::to_string(i) + ".md", std::nullopt, {}, ""};
      peer_.add_file(event_path(change_event_id(c)), canonical_change_json(c));
    }
  }
  std::size_t count_of(std::string_view what) {
    std::size_t n = 0;
    for (const auto& line : peer_.log()) n += line.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(History, CacheIsReadFromThirtyTwoMissingAndRepublishedOnlyOnANewDigest) {
  add_events(31);
  ASSERT_EQ(loaded(dev_), 31u);
  EXPECT_EQ(count_of("history-cache.json"), 0u);

  // With the 31 rows kept, just one event would be missing and the threshold of 32 would not be
  // reached.
  dev_.conn().execute_batch("DELETE FROM sync_event_cache");
  add_events(32);
  peer_.clear_log();
  ASSERT_EQ(loaded(dev_), 32u);
  EXPECT_EQ(count_of("GET /dav/_quillora_sync_v4/history-cache.json"), 1u);
  // The peer has no cache file yet, so the read falls back to the event files and the cache is
  // uploaded afterwards.
  EXPECT_EQ(dev_.text_of("SELECT status FROM sync_log WHERE action='history_cache'"), "fallback");
  EXPECT_EQ(count_of("PUT /dav/_quillora_sync_v4/history-cache.json"), 1u);

  peer_.clear_log();
  ASSERT_TRUE(load());
  EXPECT_EQ(count_of("history-cache.json"), 0u) << "an unchanged digest uploads nothing";

  // A second device reads the cache instead of 32 event files.
  Device other(dir_ / "other");
  ASSERT_TRUE(register_sync_target(other.ctx(), "t", "webdav", "id", other.root()));
  peer_.clear_log();
  ASSERT_EQ(loaded(other), 32u);
  // The method is part of the match, so the PROPFIND that lists the folder does not count.
  EXPECT_EQ(count_of("GET /dav/_quillora_sync_v4/events/"), 0u);
  EXPECT_EQ(other.int_of("SELECT COUNT(*) FROM sync_event_cache"), 32);
}

TEST_F(History, RefusalsBeforeAnyDownload) {
  add_events(2);
  ASSERT_TRUE(load());
  const std::string cached = dev_.text_of("SELECT event_id FROM sync_event_cache LIMIT 1");
  // A broken cache row is quarantined and fetched again.
  dev_.conn().execute_batch("UPDATE sync_event_cache SET event_json='{' WHERE event_id='" + cached + "'");
  ASSERT_EQ(loaded(dev_), 2u);
  EXPECT_EQ(dev_.text_of("SELECT status FROM sync_log WHERE action='event_cache'"), "discarded");

  const std::string unlisted(64, 'f');
  dev_.conn().execute_batch("INSERT INTO sync_event_cache VALUES ('t','" + unlisted +
                            "','{\"protocol\":4,\"rel\":\"z.md\",\"hash\":null,\"parents\":[],\"nonce\":\"\"}')");
  EXPECT_EQ(load_error(), kHistoryMissing);
  // Removed so that the next refusal can come from notes.txt alone.
  dev_.conn().execute_batch("DELETE FROM sync_event_cache WHERE event_id='" + unlisted + "'");

  peer_.add_file(std::string(kEventsDir) + "/notes.txt", "x");
  // Adds one event that is not cached locally. Without it there would be nothing to download, and
  // the zero GET count would prove nothing.
  add_events(3);
  peer_.clear_log();
  EXPECT_EQ(load_error(), kUnknownEventFile);
  EXPECT_EQ(count_of("GET "), 0u);
}

}  // namespace
}  // namespace quillora::sync::ledger::test
