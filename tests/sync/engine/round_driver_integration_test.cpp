/*
 * Runs whole sync rounds through run_sync_round and its Baidu-guarded form, and judges them by the
 * rows left in sync_targets, sync_log and the progress tables. Most tests use a scripted WebDAV
 * peer whose interceptor sees requests in mid-round and can fail them or change shared state; the
 * last two use a Graph peer and a real rclone server. Tests about recorded errors run a clean
 * round first, because the outcome is stored on a target row that must already exist. The Baidu
 * generation is a process-wide counter that is not set back between tests, so its current value is
 * loaded where it is needed.
 */
#include "sync/engine/round_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "lock/secret.h"
#include "sync/baidu_auth.h"
#include "support/graph_peer.h"
#include "support/rclone_webdav.h"
#include "support/webdav_peer.h"
#include "cloud_office/endpoints.h"
#include "sync/engine/round_fixture.h"
#include "sync/ledger/targets.h"
#include "sync/local_operation.h"

namespace quillora::sync::engine::test {
namespace {

namespace lo = local_operation;

// Picks out uploads of content, so that a scripted fault or change strikes when the round is
// already sending, and not on a listing, a read or a PUT elsewhere.
bool is_object_put(const std::string& method, const std::string& path) {
  return method == "PUT" && path.find("objects/") != std::string::npos;
}

// Bumps the generation under the lock that a guarded round holds during its steps. It must
// therefore be called while the round waits, as from an interceptor; a caller that already holds
// the lock would block itself.
void advance_baidu_generation() {
  std::lock_guard lock(sync::baidu_auth::baidu_auth_lock);
  sync::baidu_auth::baidu_auth_generation.fetch_add(1);
}

class DriverOnPeer : public RoundFixture {
 protected:
  DriverOnPeer() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url() + "/", "u", "p") {}

  SyncResult round() { return run_sync_round(ctx(), root(), backend_); }
  std::int64_t interrupted_rows() {
    return int_of("SELECT COUNT(*) FROM sync_log WHERE action='sync_round' AND status='interrupted'");
  }
  std::string last_error() { return text_of("SELECT last_error FROM sync_targets"); }
  // Hands the "<no row>" sentinel back unparsed, because it is not JSON and parse would throw on
  // it.
  std::string progress_state() {
    const std::string payload = text_of("SELECT payload FROM sync_round_progress");
    if (payload == "<no row>") return payload;
    return Json::parse(payload).at("state").get<std::string>();
  }

  // Must stay declared before backend_: members are initialised in this order, and backend_ is
  // built from this peer's address.
  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
};

TEST_F(DriverOnPeer, FirstErrorBecomesTheLastErrorButABusyRoundLeavesItAlone) {
  write("a.md", "# A\n");
  ASSERT_TRUE(round().errors.empty());
  ASSERT_EQ(last_error(), "<null>");

  // Two new notes give the round more than one upload that can fail, so storing the first error
  // can be told from storing a later one.
  write("b.md", "# B\n");
  write("c.md", "# C\n");
  peer_.set_interceptor([](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    if (is_object_put(method, path)) return testing::ScriptedResponse{.status = 507};
    return std::nullopt;
  });
  const SyncResult failed = round();
  ASSERT_FALSE(failed.errors.empty());
  EXPECT_EQ(last_error(), failed.errors.front());

  // A marker that would be overwritten if the busy round recorded its own outcome.
  conn().execute_batch("UPDATE sync_targets SET last_error='earlier'");
  {
    // The permit lives until the end of this block; while it is held, round() cannot get one and
    // returns kRoundBusy.
    auto permit = lo::try_acquire_round_permit();
    ASSERT_TRUE(permit);
    EXPECT_EQ(round(), SyncResult::from_error(std::string(lo::kRoundBusy)));
  }
  EXPECT_EQ(last_error(), "earlier");
}

TEST_F(DriverOnPeer, RecordRoundOutcomeFindsOnlyARegisteredLedgerTarget) {
  write("a.md", "# A\n");
  ASSERT_TRUE(round().errors.empty());
  // Called without a round of its own: the backend and root alone must lead to the row that the
  // round above registered.
  record_round_outcome(ctx(), root(), backend_, "stored");
  EXPECT_EQ(last_error(), "stored");

  // Another address, OneDrive and Baidu without a cached identity find nothing.
  const remote::RemoteBackend other(std::in_place_type<webdav::WebDavClient>, peer_.base_url() + "/other", "u", "p");
  const remote::RemoteBackend drive(std::in_place_type<onedrive::OneDriveClient>, "t", "global", "appFolder");
  const remote::RemoteBackend netdisk(std::in_place_type<baidu::BaiduClient>, "t");
  for (const remote::RemoteBackend* b : {&other, &drive, &netdisk}) record_round_outcome(ctx(), root(), *b, "other");
  EXPECT_EQ(last_error(), "stored");
}

TEST_F(DriverOnPeer, NoRegisteredTargetMeansNothingRecorded) {
  write("a.md", "# A\n");
  ASSERT_TRUE(round().errors.empty());
  // A round for another address that fails before it registers a target.
  const remote::RemoteBackend other(std::in_place_type<webdav::WebDavClient>, peer_.base_url() + "/other", "u", "p");
  // From here notes_root yields nullopt, so the round for /other ends with a single error. The one
  // target row counted below is still that of the first round, with its last_error untouched.
  trusted_root_.reset();
  const SyncResult r = run_sync_round(ctx(), root(), other);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_targets"), 1);
  EXPECT_EQ(last_error(), "<null>");
}

TEST_F(DriverOnPeer, PreemptedBeforeTheRecorderIsArmedLeavesNoInterruptedRow) {
  write("a.md", "# A\n");
  // The round reads the trusted root before its first scan; a pre-empting
  // command advancing the generation there is noticed at that wait.
  bool advance = true;
  // std::exchange makes only the first call advance the generation; later reads just return the
  // root. The lambda refers to a local variable, so it must not be called once the test body has
  // ended.
  ctx_.notes_root = [this, &advance]() -> std::optional<fs::path> {
    if (std::exchange(advance, false)) lo::generation().advance();
    return trusted_root_;
  };
  EXPECT_EQ(round(), SyncResult::from_error(std::string(lo::kRoundYielded)));
  EXPECT_EQ(interrupted_rows(), 0);
  EXPECT_EQ(progress_state(), "<no row>");
  // An empty request log shows that the round stopped before it sent anything.
  EXPECT_TRUE(peer_.log().empty());
}

TEST_F(DriverOnPeer, PreemptedWhileArmedLeavesExactlyOneInterruptedRecord) {
  write("a.md", "# A\n");
  ASSERT_TRUE(round().errors.empty());
  write("b.md", "# B\n");
  // The legacy tables are made by hand and the registered target gets a running migration, so that
  // the interruption has such a row to change. The old updated_at shows at the end whether the row
  // was really written.
  conn().execute_batch(std::string(ledger::kCreateLegacyTablesSql));
  conn().execute_batch("INSERT OR REPLACE INTO sync_migration_progress(target_id,state,phase,updated_at) "
                       "SELECT id,'running','events','2000-01-01 00:00:00' FROM sync_targets");
  std::atomic<bool> advanced{false};
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    // Only the first object upload advances the generation, thanks to exchange; the nullopt leaves
    // the request itself to the peer's normal handling. By then the clean round and the start of
    // this one have set up what the recorder needs.
    if (is_object_put(method, path) && !advanced.exchange(true)) lo::generation().advance();
    return std::nullopt;
  });
  EXPECT_EQ(round(), SyncResult::from_error(std::string(lo::kRoundYielded)));
  ASSERT_TRUE(advanced);
  EXPECT_EQ(interrupted_rows(), 1);
  EXPECT_EQ(text_of("SELECT error_message FROM sync_log WHERE status='interrupted'"), lo::kRoundYielded);
  EXPECT_EQ(progress_state(), "interrupted");
  EXPECT_EQ(last_error(), lo::kRoundYielded);
  EXPECT_EQ(text_of("SELECT state FROM sync_migration_progress"), "interrupted");
  EXPECT_NE(text_of("SELECT updated_at FROM sync_migration_progress"), "2000-01-01 00:00:00");
}

TEST_F(DriverOnPeer, BaiduGuardEndsTheRoundAtItsNextWaitWhenTheAuthorizationChanges) {
  write("a.md", "# A\n");
  ASSERT_TRUE(round().errors.empty());
  // This marker has to be gone at the end, replaced by the text of the armed recorder.
  conn().execute_batch("UPDATE sync_targets SET last_error='earlier'");
  write("b.md", "# B\n");
  // The guard is held through each step and free during each wait.
  std::optional<bool> free_in_step;
  ctx_.notes_root = [this, &free_in_step]() -> std::optional<fs::path> {
    // The probe needs a thread of its own: the round's thread holds the lock here, and try_lock on
    // a plain mutex by its owner is undefined. get() waits for the answer, so the step is still
    // running when the lock is tried.
    free_in_step = std::async(std::launch::async, [] {
                     const bool got = sync::baidu_auth::baidu_auth_lock.try_lock();
                     if (got) sync::baidu_auth::baidu_auth_lock.unlock();
                     return got;
                   }).get();
    return trusted_root_;
  };
  std::atomic<int> requests_after{0};
  std::atomic<bool> changed{false};
  std::atomic<bool> free_in_wait{true};
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    // Checked before the change is made further down, so the upload that triggers the change does
    // not count itself; a request that comes later would raise the count above 0.
    if (changed) ++requests_after;
    if (!sync::baidu_auth::baidu_auth_lock.try_lock()) {
      free_in_wait = false;
    } else {
      // Given back at once, because advance_baidu_generation below takes the same lock and would
      // otherwise block.
      sync::baidu_auth::baidu_auth_lock.unlock();
    }
    if (is_object_put(method, path) && !changed.exchange(true)) advance_baidu_generation();
    return std::nullopt;
  });
  const auto outcome = run_sync_round_baidu_guarded(sync::baidu_auth::baidu_auth_generation.load(), ctx(), root(), backend_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kBaiduAuthChanged);
  EXPECT_EQ(requests_after, 0) << "nothing is sent after the wait that saw the change";
  EXPECT_EQ(free_in_step, std::optional<bool>(false));
  EXPECT_TRUE(free_in_wait);
  // The armed recorder wrote its records; the driver recorded nothing more.
  EXPECT_EQ(interrupted_rows(), 1);
  // The two layers report differently: the caller receives kBaiduAuthChanged, while the target row
  // keeps the kRoundYielded that the recorder wrote inside the round.
  EXPECT_EQ(last_error(), lo::kRoundYielded);
  // Success here shows that the guard let go of the lock on the error path as well.
  EXPECT_TRUE(sync::baidu_auth::baidu_auth_lock.try_lock());
  sync::baidu_auth::baidu_auth_lock.unlock();

  // A guarded round with the current generation runs to its end.
  peer_.set_interceptor({});
  // The generation is loaded afresh, since the value passed to the first call is now out of date.
  const auto again = run_sync_round_baidu_guarded(sync::baidu_auth::baidu_auth_generation.load(), ctx(), root(), backend_);
  ASSERT_TRUE(again);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(again->errors.empty()) << again->errors.front();
  EXPECT_EQ(progress_state(), "completed");
}

TEST_F(DriverOnPeer, BaiduHealthCheckStopsWhenTheAuthorizationChanges) {
  const std::uint64_t g0 = sync::baidu_auth::baidu_auth_generation.load();
  const auto fine = run_baidu_health_check(g0, backend_, ctx());
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok) << fine->message;

  peer_.clear_log();
  peer_.set_interceptor([&](const std::string& method, const std::string&) -> std::optional<testing::ScriptedResponse> {
    // The generation moves while the check's PUT is being handled, so the change is there to be
    // seen when that wait ends.
    if (method == "PUT") advance_baidu_generation();
    return std::nullopt;
  });
  const auto stopped = run_baidu_health_check(sync::baidu_auth::baidu_auth_generation.load(), backend_, ctx());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kBaiduAuthChanged);
  // rfind with position 0 can match only at the start, which makes this a prefix test: a check
  // stopped at its PUT may not have logged a GET.
  for (const std::string& line : peer_.log()) EXPECT_EQ(line.rfind("GET ", 0), std::string::npos) << line;
}

TEST_F(RoundFixture, OneDriveRoundsRunTheManifestProtocolAndNeverTouchSyncTargets) {
  testing::GraphPeer graph;
  cloud_office::endpoints::Endpoints e;
  e.graph_global = graph.graph_base();
  // The endpoints are a process-wide setting, so the backend's "global" cloud leads to the local
  // peer until reset() below.
  cloud_office::endpoints::set(e);
  const remote::RemoteBackend backend(std::in_place_type<onedrive::OneDriveClient>, "token-1", "global", "appFolder");
  write("a.md", "# A\n");
  const SyncResult ok = run_sync_round(ctx(), root(), backend);
  EXPECT_TRUE(ok.errors.empty()) << ok.errors.front();
  EXPECT_EQ(ok.uploaded, 1u);
  EXPECT_EQ(graph.file("approot/a.md"), "# A\n");

  write("b.md", "# B\n");
  // With a 500 for each request from here on, the second round must fail; it then shows that a
  // OneDrive error creates no sync_targets row either.
  graph.set_fault([](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    return testing::ScriptedResponse{.status = 500};
  });
  const SyncResult failed = run_sync_round(ctx(), root(), backend);
  EXPECT_FALSE(failed.errors.empty());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_targets"), 0);
  // Later tests in this process would otherwise be sent to a peer that is gone. Only EXPECT checks
  // stand above, and they do not leave the test early, so this line is reached after a failed one
  // too.
  cloud_office::endpoints::reset();
}

TEST_F(RoundFixture, WebDavRoundsRunTheLedgerOnARealServer) {
  testing::RcloneWebdav server;
  const remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, server.url("/"), server.user(),
                                      server.password());
  write("a.md", "# A\n");
  write("assets/a-1/p.png", "png");
  const SyncResult first = run_sync_round(ctx(), root(), backend);
  EXPECT_TRUE(first.errors.empty()) << first.errors.front();
  EXPECT_EQ(first.uploaded, 2u);
  EXPECT_TRUE(fs::exists(server.dir() / "_quillora_sync_v4"));
  // Nothing changed since the first round uploaded the note and the image, so the second has to
  // move no file in either direction: 0 + 0.
  const SyncResult idle = run_sync_round(ctx(), root(), backend);
  EXPECT_TRUE(idle.errors.empty());
  EXPECT_EQ(idle.uploaded + idle.downloaded, 0u);
  EXPECT_EQ(text_of("SELECT backend FROM sync_targets"), "webdav");
}

}  // namespace
}  // namespace quillora::sync::engine::test
