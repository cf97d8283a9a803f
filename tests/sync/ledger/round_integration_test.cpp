#include "sync/ledger/round.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "library/note_repository.h"
#include "support/durable_trace.h"
#include "sync/ledger/change.h"
#include "sync/ledger/rclone_fixture.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger::test {
namespace {

class Convergence : public RcloneLedger {
 protected:
  Convergence() : dev_c_(dir_ / "dev_c") {}
  Device dev_c_;
};

TEST_F(Convergence, DevicesConvergeThroughEditsDeletesAndConflicts) {
  Device& a = dev_;
  Device& b = dev_b_;
  a.write("a.md", "# A\n");
  a.write("img/b.png", "png");
  a.write("docs/c.txt", "text");
  auto r = round(a);
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 3u);
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.downloaded, 3u);
  EXPECT_EQ(notes_of(b), notes_of(a));

  // An idle round changes nothing and uploads nothing.
  r = round(a);
  expect_clean(r);
  EXPECT_EQ(r.uploaded + r.downloaded, 0u);

  b.write("a.md", "# A edited on B\n");
  expect_clean(round(b));
  r = round(a);
  expect_clean(r);
  EXPECT_EQ(a.read("a.md"), "# A edited on B\n");

  // A plain local deletion publishes a deletion; the other device backs the file up.
  fs::remove(a.root() / "img/b.png");
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote, 1u);
  EXPECT_FALSE(fs::exists(b.root() / "img/b.png"));
  EXPECT_FALSE(fs::exists(b.root() / "img")) << "the emptied folder goes";
  bool backed_up = false;
  for (const auto& e : fs::recursive_directory_iterator(b.root() / ".quillora-sync-backup"))
    backed_up |= e.path().filename() == "b.png";
  EXPECT_TRUE(backed_up);

  // Concurrent edits: the second device records a conflict and keeps its file.
  a.write("a.md", "# from A\n");
  b.write("a.md", "# from B\n");
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(b.read("a.md"), "# from B\n");
  EXPECT_EQ(b.text_of("SELECT remote_content FROM sync_conflicts WHERE resolution='pending'"), "# from A\n");
  EXPECT_EQ(b.text_of("SELECT payload FROM sync_round_progress").find("\"state\":\"pending\"") != std::string::npos, true);

  // The user keeps B's side: B publishes it and A takes it.
  b.conn().execute_batch("UPDATE sync_conflicts SET resolution='keep_local' WHERE resolution='pending'");
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_EQ(b.text_of("SELECT resolution FROM sync_conflicts"), "applied_keep_local");
  expect_clean(round(a));
  EXPECT_EQ(a.read("a.md"), "# from B\n");

  // A third device joins and gets the same notes.
  expect_clean(round(dev_c_));
  EXPECT_EQ(notes_of(dev_c_), notes_of(a));
  EXPECT_EQ(notes_of(b), notes_of(a));
}

TEST_F(Convergence, InterruptedPublishIsFinishedByTheNextRound) {
  dev_.write("a.md", "one");
  expect_clean(round(dev_));
  const auto binding = ensure_vault_id(dev_.ctx(), dev_.root()).value();
  const std::string target = make_target_id("webdav", backend_identity(backend_).value(), binding);
  // The row is stored and its object sent, but the event never was.
  const Change change{4, "late.md", content_hash_hex("late"), {}, "n1"};
  ASSERT_TRUE(insert_outbox_entry(dev_.ctx(), target, change_event_id(change), canonical_change_json(change),
                                  std::string("late"), true));
  ASSERT_TRUE(remote::upload(backend_, object_path(*change.hash), "late"));
  dev_.write("late.md", "late");
  auto r = round(dev_);
  expect_clean(r);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 0);
  EXPECT_NE(dev_.text_of("SELECT payload FROM sync_round_progress").find("\"recovered\":1"), std::string::npos);
  EXPECT_TRUE(remote::download(backend_, event_path(change_event_id(change))));
  expect_clean(round(dev_b_));
  EXPECT_EQ(dev_b_.read("late.md"), "late");
}

TEST_F(Convergence, DamagedRemoteRecordsAreRefused) {
  dev_.write("a.md", "one");
  dev_.write("b.md", "two");
  expect_clean(round(dev_));

  // An object with wrong bytes fails only its path; the other path arrives.
  const std::string h = content_hash_hex("one");
  ASSERT_TRUE(remote::upload(backend_, object_path(h), "tampered"));
  auto r = round(dev_b_);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors.front(), "a.md: " + std::string(kObjectMismatch)) << "a per-file error names its file";
  EXPECT_EQ(dev_b_.read("b.md"), "two");
  EXPECT_FALSE(fs::exists(dev_b_.root() / "a.md"));
  ASSERT_TRUE(remote::upload(backend_, object_path(h), "one"));

  // A damaged event stops the round before any change.
  const Change bad{4, "c.md", std::nullopt, {}, "x"};
  ASSERT_TRUE(remote::upload(backend_, event_path(change_event_id(bad)), "{not json"));
  dev_b_.write("new.md", "new");
  r = round(dev_b_);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors.front().starts_with("解析云端变更失败: ")) << r.errors.front();
  EXPECT_FALSE(fs::exists(dev_b_.root() / "a.md"));
  ASSERT_TRUE(remote::upload(backend_, event_path(change_event_id(bad)), canonical_change_json(bad)));
  expect_clean(round(dev_b_));
  expect_clean(round(dev_));
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
}

// A note more than 16 folders deep that reached B by other means, so B's
// index never held it: A's deletion still reaches it, into B's trash.
TEST_F(Convergence, ADeletionReachesANoteTheIndexDoesNotHold) {
  std::string rel;
  for (int i = 0; i < 20; ++i) rel += "d" + std::to_string(i) + "/";
  rel += "deep.md";
  dev_.write(rel, "# deep\n");
  dev_.write("top.md", "# top\n");
  expect_clean(round(dev_));
  dev_b_.write(rel, "# deep\n");
  expect_clean(round(dev_b_));
  // The round indexes the file it agrees on; the index walker would not.
  dev_b_.conn().execute_batch("DELETE FROM notes WHERE file_path LIKE '%deep.md'");
  ASSERT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM notes WHERE file_path LIKE '%deep.md'"), 0);

  fs::remove(dev_.root() / rel);
  fs::remove(dev_.root() / "top.md");
  expect_clean(round(dev_));
  auto r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote, 2u);
  EXPECT_FALSE(fs::exists(dev_b_.root() / rel));
  EXPECT_FALSE(fs::exists(dev_b_.root() / "top.md"));
  const std::string trashed =
      dev_b_.text_of("SELECT trash_path FROM trash_entries WHERE original_path LIKE '%deep.md' AND note_ids='[]'");
  EXPECT_TRUE(fs::exists(trashed)) << trashed;
  r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote + r.uploaded + r.downloaded + r.conflicts, 0u);
}

// Edited and then renamed before the next round: the other device and the
// server get the new name with the edit, the old name goes, no conflict.
TEST_F(Convergence, AnEditThenARenameTravelsAsOneChange) {
  namespace nr = note_repository;
  nr::save_note(dev_.conn(), dev_.root() / "old.md", "# v1\n");
  expect_clean(round(dev_));
  expect_clean(round(dev_b_));
  ASSERT_EQ(dev_b_.read("old.md"), "# v1\n");

  nr::save_note(dev_.conn(), dev_.root() / "old.md", "# v2\n");
  nr::move_note(dev_.conn(), dev_.root() / "old.md", dev_.root() / "sub/new.md", dev_.root(), std::nullopt);
  auto r = round(dev_);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_conflicts"), 0);
  r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_FALSE(fs::exists(dev_b_.root() / "old.md"));
  EXPECT_EQ(dev_b_.read("sub/new.md"), "# v2\n");
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
  r = round(dev_);
  expect_clean(r);
  EXPECT_EQ(r.uploaded + r.downloaded + r.conflicts, 0u) << "settled on both sides";
}

// An unchanged round stores its progress in batches and rewrites no
// baseline, so its database writes do not grow with the library.
TEST_F(Convergence, AnUnchangedRoundWritesNothingPerPath) {
  constexpr int kNotes = 120;
  for (int i = 0; i < kNotes; ++i) dev_.write("n" + std::to_string(i % 7) + "/" + std::to_string(i) + ".md", "# n\n" + std::to_string(i));
  expect_clean(round(dev_));
  sqlite3* db = dev_.conn().handle();
  const auto before = sqlite3_total_changes64(db);
  // Statements on the tables a path's decision reads and writes.
  int statements = 0;
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* n, void* stmt, void*) {
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql.find("sync_conflicts") != sql.npos || sql.find("sync_target_files") != sql.npos)
          ++*static_cast<int*>(n);
        return 0;
      },
      &statements);
  auto r = round(dev_);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  expect_clean(r);
  EXPECT_EQ(r.skipped, static_cast<std::uint32_t>(kNotes));
  EXPECT_LE(sqlite3_total_changes64(db) - before, 20) << "rows written by an unchanged round of " << kNotes << " paths";
  EXPECT_LE(statements, 5) << "conflict and baseline statements of an unchanged round of " << kNotes << " paths";
}

// A library that arrives from the store: its objects are read ahead of the
// file phase, and what the round keeps per file reaches the disk in batches,
// so a file costs the flushes of the file and its folder, not of its rows.
TEST_F(Convergence, ADownloadedLibraryFlushesItsFilesNotARowPerFile) {
  constexpr int kNotes = 40;
  for (int i = 0; i < kNotes; ++i) dev_.write("d" + std::to_string(i % 4) + "/" + std::to_string(i) + ".md", "# n " + std::to_string(i));
  expect_clean(round(dev_));
  dev_b_.conn().execute_batch("PRAGMA synchronous=FULL");
  SyncResult r;
  const auto trace = quillora::testing::trace_file_calls([&] { r = round(dev_b_); });
  if (!trace.attached) GTEST_SKIP() << "strace cannot attach to this process here";
  expect_clean(r);
  const auto files = notes_of(dev_);
  EXPECT_EQ(r.downloaded, files.size());
  EXPECT_EQ(notes_of(dev_b_), files);
  int flushes = 0, database = 0;
  for (const auto& line : trace.lines) {
    if (line.find("fsync(") == std::string::npos && line.find("fdatasync(") == std::string::npos) continue;
    ++flushes;
    database += line.find("quillora.db") != std::string::npos;
  }
  // The round's own steps flush the database about 30 times whatever its size.
  EXPECT_LE(flushes, 2 * static_cast<int>(files.size()) + 40);
  EXPECT_LT(database, static_cast<int>(files.size())) << "flushes of the database in a round of " << kNotes << " downloads";
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM sync_target_files"), static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM notes"), kNotes);
}

// The round that publishes a library also publishes its history cache, so
// the first round of another device reads the history in one file instead
// of one event file each; the next rounds of both upload nothing more.
TEST_F(Convergence, AFirstDownloadReadsTheHistoryInOneFile) {
  for (int i = 0; i < 40; ++i) dev_.write(std::to_string(i) + ".md", "# " + std::to_string(i));
  expect_clean(round(dev_));
  expect_clean(round(dev_b_));
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM sync_log WHERE action='history_cache'"), 0)
      << dev_b_.text_of("SELECT error_message FROM sync_log WHERE action='history_cache'");
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM sync_event_cache"), dev_.int_of("SELECT COUNT(*) FROM sync_event_cache"));

  dev_.write("3.md", "# three");
  expect_clean(round(dev_));
  const std::string digest = dev_.text_of("SELECT digest FROM sync_history_pack_cache");
  auto r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(r.downloaded, 1u);
  EXPECT_EQ(dev_b_.read("3.md"), "# three");
  expect_clean(round(dev_));
  EXPECT_EQ(dev_.text_of("SELECT digest FROM sync_history_pack_cache"), digest) << "published once";
}

// Names Linux holds and other systems cannot, and names that have no
// faithful sync path (not UTF-8, a backslash): every round tells each with
// its reason and goes on with the other files; the log has each once.
TEST_F(Convergence, NonPortableLocalNamesAreToldEveryRoundAndTheRoundGoesOn) {
  dev_.write("ok.md", "ok");
  dev_.write("con.md", "c");
  dev_.write("dir./x.md", "x");
  dev_.write("a\tb.md", "t");
  dev_.write("bad\xff.md", "b");
  dev_.write("back\\slash.md", "s");
  dev_.write("raw\xfe/in.md", "r");
  const std::vector<std::string> told{
      std::string(kNotPortablePrefix) + "a\tb.md（名称含有控制字符）",
      std::string(kNotPortablePrefix) + "back\\slash.md（名称含有反斜杠）",
      std::string(kNotPortablePrefix) + "bad\xef\xbf\xbd.md（名称不是 UTF-8）",
      std::string(kNotPortablePrefix) + "con.md（名称是 Windows 保留名）",
      std::string(kNotPortablePrefix) + "dir./x.md（名称以空格或点结尾）",
      std::string(kNotPortablePrefix) + "raw\xef\xbf\xbd（名称不是 UTF-8）",
  };
  auto r = round(dev_);
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_EQ(r.errors, told);
  EXPECT_EQ(dev_.text_of("SELECT last_error FROM sync_targets"), "<null>");
  EXPECT_EQ(dev_.text_of("SELECT status FROM sync_log WHERE action='sync_round' ORDER BY id DESC"), "success");
  r = round(dev_);
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_EQ(r.errors, told);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_log WHERE status='not_portable'"), 6);
  expect_clean(round(dev_b_));
  EXPECT_EQ(notes_of(dev_b_), (std::map<std::string, std::string>{{"ok.md", "ok"}}));
}

// A folder removed on one device, nested folders included, goes on the other.
TEST_F(Convergence, AFolderDeletedOnOneDeviceGoesOnTheOther) {
  dev_.write("keep.md", "k");
  dev_.write("proj/a.md", "a");
  dev_.write("proj/sub/b.md", "b");
  dev_.write("proj/sub/deep/c.png", "c");
  expect_clean(round(dev_));
  expect_clean(round(dev_b_));
  ASSERT_EQ(dev_b_.read("proj/sub/deep/c.png"), "c");
  fs::remove_all(dev_.root() / "proj");
  expect_clean(round(dev_));
  auto r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote, 3u);
  EXPECT_FALSE(fs::exists(dev_b_.root() / "proj"));
  EXPECT_EQ(dev_b_.read("keep.md"), "k");
  // The trashed notes went with the folder into the trash of the notes root.
  std::size_t trashed = 0;
  for (const auto& e : fs::recursive_directory_iterator(dev_b_.root() / ".trash"))
    trashed += e.path().filename() == "a.md" || e.path().filename() == "b.md";
  EXPECT_EQ(trashed, 2u);
  SQLite::Statement entries(dev_b_.conn().sqlite(), "SELECT trash_path FROM trash_entries");
  while (entries.executeStep()) EXPECT_TRUE(fs::exists(entries.getColumn(0).getString())) << entries.getColumn(0).getString();
  expect_clean(round(dev_b_));
  expect_clean(round(dev_));
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
}

// Bytes this process has read so far (files and sockets).
std::int64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Incoming deletions update the round's snapshot for what they removed; the
// library is not read again per deletion.
TEST_F(Convergence, IncomingDeletionsDoNotRereadTheLibrary) {
  constexpr int kNotes = 60, kDeleted = 20;
  const std::string body(64 * 1024, 'b');
  for (int i = 0; i < kNotes; ++i) dev_.write(std::to_string(i) + ".md", std::to_string(i) + body);
  expect_clean(round(dev_));
  expect_clean(round(dev_b_));
  for (int i = 0; i < kDeleted; ++i) fs::remove(dev_.root() / (std::to_string(i) + ".md"));
  expect_clean(round(dev_));

  const std::int64_t library = kNotes * static_cast<std::int64_t>(body.size());
  const std::int64_t before = bytes_read();
  auto r = round(dev_b_);
  const std::int64_t read = bytes_read() - before;
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote, static_cast<std::uint32_t>(kDeleted));
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
  EXPECT_LT(read, 3 * library) << "bytes read by a round of " << kDeleted << " deletions";
}

// Download files of a killed round go at the start of the next round; one
// whose writer still holds it stays, and so does any other name.
TEST_F(Convergence, TheNextRoundRemovesDownloadFilesAKilledRoundLeft) {
  const std::string orphan = "sub/.download.0123456789abcdef0123456789abcdef.quillora-download";
  const std::string busy = ".download.fedcba9876543210fedcba9876543210.quillora-download";
  const std::string other = "sub/.download.not-ours.quillora-download";
  dev_.write("sub/a.md", "a");
  for (const auto& rel : {orphan, busy, other}) dev_.write(rel, std::string(5 << 20, 'x'));
  const int held = ::open((dev_.root() / busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  expect_clean(round(dev_));
  EXPECT_FALSE(fs::exists(dev_.root() / orphan));
  EXPECT_TRUE(fs::exists(dev_.root() / busy));
  EXPECT_TRUE(fs::exists(dev_.root() / other));
  ::close(held);
  expect_clean(round(dev_));
  EXPECT_FALSE(fs::exists(dev_.root() / busy));
  expect_clean(round(dev_b_));
  EXPECT_EQ(notes_of(dev_b_), (std::map<std::string, std::string>{{"sub/a.md", "a"}}));
}

TEST_F(Convergence, SwappedOrMissingVaultIdStopsBeforeAnyDeletion) {
  dev_.write("a.md", "one");
  expect_clean(round(dev_));
  expect_clean(round(dev_b_));
  fs::remove(dev_.root() / "a.md");
  fs::remove(dev_.root() / ".quillora-vault-id");
  auto r = round(dev_);
  EXPECT_EQ(r.errors, std::vector<std::string>{std::string(kVaultIdMissing)});
  dev_.write(".quillora-vault-id", "5f0c2f0e-3d43-4b55-9b5c-2f8f8c1c0f11");
  r = round(dev_);
  EXPECT_EQ(r.errors, std::vector<std::string>{std::string(kVaultIdentityChanged)});
  expect_clean(round(dev_b_));
  EXPECT_EQ(dev_b_.read("a.md"), "one") << "no deletion reached the other device";
}

}  // namespace
}  // namespace quillora::sync::ledger::test

#include <future>

#include "support/webdav_peer.h"

namespace quillora::sync::ledger::test {
namespace {

class Yield : public LedgerFixture {
 protected:
  Yield() : dev_b_(dir_ / "dev_b"), backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {}
  std::expected<SyncResult, std::string> round(Device& d) {
    return local_operation::run_preemptible(
        [&](local_operation::RoundFrame& f) { return run_ledger_round(f, d.ctx(), d.root(), backend_); });
  }
  testing::WebdavPeer peer_;
  Device dev_b_;
  remote::RemoteBackend backend_;
};

TEST_F(Yield, ALocalOperationMidRoundIsRecordedAndTheNextRoundResumes) {
  dev_.write("a.md", "one");
  dev_.write("b.txt", "two");
  ASSERT_TRUE(round(dev_).value().errors.empty());

  // The second device's object download stalls; a local operation meanwhile pre-empts the round.
  testing::ScriptedResponse slow;
  slow.body = "two";
  slow.delay = std::chrono::milliseconds(2500);
  peer_.http().route("/dav/" + object_path(content_hash_hex("two")), slow);
  auto running = std::async(std::launch::async, [&] { return round(dev_b_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  local_operation::run_local_operation([] {});
  auto yielded = running.get();
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error(), local_operation::kRoundYielded);
  EXPECT_EQ(dev_b_.text_of("SELECT status FROM sync_log WHERE action='sync_round'"), "interrupted");
  EXPECT_NE(dev_b_.text_of("SELECT payload FROM sync_round_progress").find("\"state\":\"interrupted\""), std::string::npos);
  const auto cached = dev_b_.int_of("SELECT COUNT(*) FROM sync_event_cache");
  EXPECT_EQ(cached, 2) << "fetched events stay cached";

  auto next = round(dev_b_);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->errors.empty());
  EXPECT_EQ(dev_b_.read("a.md"), "one");
  EXPECT_EQ(dev_b_.read("b.txt"), "two");
}

}  // namespace
}  // namespace quillora::sync::ledger::test

#include "sync/ledger/status.h"

namespace quillora::sync::ledger::test {
namespace {

// Rounds on the scripted peer, each with a client of its own as the engine
// builds it.
class PeerRounds : public Yield {
 protected:
  std::expected<SyncResult, std::string> round(Device& d) {
    const remote::RemoteBackend fresh(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p");
    return local_operation::run_preemptible(
        [&](local_operation::RoundFrame& f) { return run_ledger_round(f, d.ctx(), d.root(), fresh); });
  }
};

// A round that met a full remote publishes what waited in the next one and
// counts it there.
TEST_F(PeerRounds, TheRoundAfterAFullRemoteCountsWhatItSends) {
  dev_.write("a.md", "one");
  ASSERT_TRUE(round(dev_).value().errors.empty());
  dev_.write("b.md", "# two\n");
  dev_.write("c/d.md", "# three\n");
  bool full = true;
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    if (full && method == "PUT" && path.find("/events/") != std::string::npos) return testing::ScriptedResponse{.status = 507};
    return std::nullopt;
  });
  auto failed = round(dev_);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(failed->errors.empty());
  full = false;
  auto next = round(dev_);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->errors.empty()) << next->errors.front();
  EXPECT_EQ(next->uploaded, 2u);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 0);
  auto b = round(dev_b_);
  ASSERT_TRUE(b);
  EXPECT_EQ(dev_b_.read("b.md"), "# two\n");
  EXPECT_EQ(dev_b_.read("c/d.md"), "# three\n");
}

// After a reset, a file that holds an earlier version of the remote history
// takes the newer remote one; a file that holds something the history never
// had is a conflict.
TEST_F(PeerRounds, AfterAResetAnEarlierVersionTakesTheNewerRemote) {
  dev_.write("old.md", "v1");
  dev_.write("mine.md", "m1");
  ASSERT_TRUE(round(dev_).value().errors.empty());
  ASSERT_TRUE(round(dev_b_).value().errors.empty());
  dev_b_.write("old.md", "v2");
  dev_b_.write("mine.md", "m2");
  ASSERT_TRUE(round(dev_b_).value().errors.empty());
  dev_.write("mine.md", "m-local");

  const std::string target = dev_.text_of("SELECT id FROM sync_targets");
  ASSERT_TRUE(reset_target_baselines(dev_.ctx(), target));
  auto r = round(dev_);
  ASSERT_TRUE(r);
  EXPECT_EQ(dev_.read("old.md"), "v2");
  EXPECT_EQ(r->conflicts, 1u);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_conflicts WHERE resolution='pending' AND file_path LIKE '%mine.md'"), 1);
  EXPECT_EQ(dev_.read("mine.md"), "m-local");
}

}  // namespace
}  // namespace quillora::sync::ledger::test

namespace quillora::sync::ledger::test {
namespace {

// What an unchanged round sends, on both devices: each folder made sure of
// by one PROPFIND of depth 0, the change events listed once, nothing read,
// nothing written. A device that read the history cache does not send the
// same cache back.
TEST_F(PeerRounds, AnUnchangedRoundListsTheEventsOnceAndSendsNothingElse) {
  for (int i = 0; i < 40; ++i) dev_.write("n/" + std::to_string(i) + ".md", "# note " + std::to_string(i) + "\n");
  ASSERT_TRUE(round(dev_).value().errors.empty());
  auto log = peer_.log();
  // The legacy files the first round takes over are read once, and once
  // more to see that they did not change meanwhile.
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /dav/_quillora_manifest.json"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /dav/_quillora_deleted.json"), 2);
  peer_.clear_log();
  ASSERT_TRUE(round(dev_b_).value().errors.empty());
  log = peer_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /dav/_quillora_sync_v4/history-cache.json"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "PUT /dav/_quillora_sync_v4/history-cache.json"), 0);
  const std::vector<std::string> unchanged{
      "PROPFIND /dav/", "PROPFIND /dav/_quillora_sync_v4/", "PROPFIND /dav/_quillora_sync_v4/objects/",
      "PROPFIND /dav/_quillora_sync_v4/events/", "PROPFIND /dav/_quillora_sync_v4/events/"};
  for (Device* d : {&dev_b_, &dev_, &dev_b_}) {
    peer_.clear_log();
    auto r = round(*d);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->errors.empty());
    EXPECT_EQ(r->uploaded + r->downloaded, 0u);
    EXPECT_EQ(peer_.log(), unchanged);
  }
}

}  // namespace
}  // namespace quillora::sync::ledger::test
