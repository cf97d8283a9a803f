/*
 * Tests the life of the stored Baidu sign-in and the guarded sync round that depends on it. A
 * refresh either reuses the stored token or asks the peer for a new one and stores it, unless the
 * record changed in the meantime. A guarded round refreshes first, runs the given callback with a
 * client, runs it once more after an auth failure, and stops it when the user signs out. The tests
 * share a credential folder, process-wide settings and a record of four lines: access token,
 * refresh token, expiry and client id.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/time.h"
#include "lock/secret.h"
#include "support/baidu_peer.h"
#include "support/credential_dir.h"
#include "support/temp_dir.h"
#include "sync/baidu/client.h"
#include "sync/baidu/round.h"
#include "sync/baidu/upload.h"
#include "sync/baidu_auth.h"

namespace {

using namespace std::chrono_literals;
using namespace quillora::sync::baidu;
using namespace quillora::sync::baidu_auth;
using quillora::sync::SyncResult;
using quillora::testing::BaiduPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
namespace secret = quillora::secret;
namespace fs = std::filesystem;

std::int64_t now() { return quillora::time::unix_seconds(std::chrono::system_clock::now()); }

class BaiduSignIn : public quillora::testing::CredentialDirTest {
 protected:
  // The base class has to run first, because it prepares the credential folder. The short watch
  // interval lets a running round notice a sign-out within about 100 ms.
  void SetUp() override {
    CredentialDirTest::SetUp();
    BaiduSettings s = peer.settings();
    s.watch_interval = 100ms;
    set_settings(s);
  }
  // The settings are process-wide and point at this test's peer, so they must be put back before
  // the peer goes away.
  void TearDown() override { reset_settings(); }

  // A record as the sign-in commands store it.
  void store(std::string access, std::string refresh, std::uint64_t lifetime, std::string client = "app-key") {
    store_baidu_token(access, refresh, lifetime, client);
  }
  // Writes the record directly, so a test can choose an absolute expiry, even one in the past,
  // which the normal store call with its lifetime cannot express. The lock is the one that guards
  // the record elsewhere.
  void write_raw(std::int64_t expiry, std::string access = "token-1", std::string client = "app-key") {
    std::lock_guard guard(baidu_auth_lock);
    secret::write_secret(secret::kBaiduToken, fmt::format("{}\nrefresh-1\n{}\n{}", access, expiry, client));
  }
  // The stored record's refresh token is also "refresh-1", so by default the caller's view agrees
  // with the record and each test changes just one part of it.
  std::expected<std::string, quillora::sync::StoreError> refresh(std::string access = "token-1", bool force = false,
                                                  std::string client = "app-key") {
    return refresh_baidu_token(access, client, "app-secret", "refresh-1", force);
  }

  BaiduPeer peer;
};

TEST_F(BaiduSignIn, RefreshUsesAFreshTokenAndRenewsADueOne) {
  // Fresh well past the five-minute margin, so a second that passes meanwhile changes nothing.
  write_raw(now() + 330);
  EXPECT_EQ(refresh().value_or(""), "token-1");
  EXPECT_EQ(peer.count("token"), 0u);

  // Exactly five minutes left already counts as due. The earlier 330 s lay 30 s above this limit
  // and caused no request.
  write_raw(now() + 300);
  EXPECT_EQ(refresh().value_or(""), "token-r1");
  EXPECT_EQ(peer.count("token"), 1u);
  const auto stored = load_baidu_token();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "token-r1");
  EXPECT_EQ(stored->refresh_token, "refresh-r1");
  EXPECT_EQ(stored->client_id, "app-key");
  // The new expiry is absolute and comes from the lifetime in the reply, so it must lie well ahead
  // of the current time.
  EXPECT_GT(stored->expiry, now() + 1000);
  const std::string target = peer.oauth().requests().back().target;
  // A result of 0 means that the target starts with this text, so the order of the parameters is
  // fixed while later ones stay open.
  EXPECT_EQ(target.find("/oauth/2.0/token?grant_type=refresh_token&refresh_token=refresh-1&client_id=app-key"
                        "&client_secret=app-secret"),
            0u);

  // Forced with the stored token itself: renewed; with an older one: the stored one.
  EXPECT_EQ(refresh("token-r1", true).value_or(""), "token-r2");
  // The caller's token is now older than the stored "token-r2". Force therefore hands out the
  // stored one without a request, and the count stays at 2.
  EXPECT_EQ(refresh("token-r1", true).value_or(""), "token-r2");
  EXPECT_EQ(peer.count("token"), 2u);
}

TEST_F(BaiduSignIn, RefreshFailuresLeaveTheRecord) {
  // Expiry 0 is long past, so each refresh from here on has to renew unless something refuses it
  // first.
  write_raw(0);
  // The record belongs to the client id it was issued for. A different id is refused, and so is an
  // empty one, which does not act as a wildcard.
  EXPECT_EQ(refresh("token-1", false, "other").error(), "百度授权属于另一应用，请重新登录");
  EXPECT_EQ(refresh("token-1", false, "").error(), "百度授权属于另一应用，请重新登录");
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m == "token") return ScriptedResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
    return std::nullopt;
  });
  EXPECT_EQ(refresh().error(), "百度授权刷新失败 (HTTP 400 Bad Request)，请重新授权");
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m == "token") return ScriptedResponse{.status = 200, .body = R"({"access_token":"n","refresh_token":"","expires_in":60})"};
    return std::nullopt;
  });
  ASSERT_EQ(refresh().value_or(""), "n");
  EXPECT_EQ(load_baidu_token()->refresh_token, "refresh-1");  // an empty one keeps the old
  write_raw(0);
  const std::string before = *secret::read_secret(secret::kBaiduToken);

  // A sign-in stored while the request runs wins over the renewal.
  peer.set_fault([&](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m != "token") return std::nullopt;
    store("user-token", "user-refresh", 3600);
    return std::nullopt;
  });
  EXPECT_EQ(refresh().error(), "授权已改变，已取消旧任务");
  EXPECT_EQ(load_baidu_token()->access_token, "user-token");

  // Signed out in this run: no record and a generation past 0.
  peer.set_fault({});
  // Clearing the record also moves the generation on, which lets a refresh tell a sign-out in this
  // run from a record that was never there.
  clear_baidu_token();
  EXPECT_EQ(refresh().error(), "百度授权已退出，请重新登录");
}

TEST_F(BaiduSignIn, ReadOnlyCredentialFolderGivesTheStoreText) {
  write_raw(0);
  const auto dir = quillora::testing::credential_dir();
  // Without write permission the old record can still be read, but the renewed one cannot be
  // stored.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto result = refresh();
  // Restored before any check can leave the test, because otherwise the folder would stay locked
  // for the clean-up and the tests that follow.
  fs::permissions(dir, fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ASSERT_FALSE(result);
  // The error must not show the new token that could not be saved.
  EXPECT_EQ(result.error().text.find("token-r"), std::string::npos) << result.error();
  EXPECT_EQ(load_baidu_token()->access_token, "token-1");
}

TEST_F(BaiduSignIn, TwoRefreshesAtOnceSendOneRequest) {
  write_raw(0);
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // The slow reply makes the two refreshes overlap. The second one must then find the token
    // stored by the first instead of sending its own request.
    if (m == "token") std::this_thread::sleep_for(100ms);
    return std::nullopt;
  });
  std::string a, b;
  {
    // Both threads are joined at the end of this block, so the strings are complete and free of
    // races when they are compared.
    std::jthread one([&] { a = refresh().value_or("fail"); });
    std::jthread two([&] { b = refresh().value_or("fail"); });
  }
  EXPECT_EQ(a, "token-r1");
  EXPECT_EQ(b, "token-r1");
  EXPECT_EQ(peer.count("token"), 1u);
}

TEST_F(BaiduSignIn, GuardedRoundRenewsOnceAfterAnAuthFailure) {
  // By its expiry the token is good for another hour, so the refresh before the round keeps it.
  // Only the peer's refusal can lead to the renewal.
  write_raw(now() + 3600);
  peer.revoke_token("token-1");
  quillora::testing::TempDir notes;
  std::ofstream(notes / "a.md") << "# A\n";
  std::vector<std::string> tokens;
  const BaiduRound round = [&](const BaiduClient& client, std::uint64_t, std::stop_token stop)
      -> std::expected<SyncResult, std::string> {
    tokens.push_back(client.access_token());
    SyncResult result;
    std::ifstream in(notes / "a.md");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The error is added as an object and not as text, so its kind stays with the result and the
    // guard can see that it was an auth failure.
    if (auto up = upload(client, "a.md", content, stop); !up) {
      result.add_error(up.error());
    } else {
      ++result.uploaded;
    }
    return result;
  };
  const SyncResult result = run_baidu_round_guarded(round, "token-1", "app-key", "app-secret", "refresh-1");
  // The round ran twice, first with the refused token and then with the renewed one. The result is
  // that of the second run, without the first run's error.
  EXPECT_EQ(tokens, (std::vector<std::string>{"token-1", "token-r1"}));
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.uploaded, 1u);
  EXPECT_EQ(peer.file("/apps/Quillora/sync-v3/a.md"), "# A\n");
}

// The second attempt follows a refusal of the store, not a name that reads like one.
TEST_F(BaiduSignIn, GuardedRoundDoesNotRenewForANameThatReadsLikeARefusal) {
  write_raw(now() + 3600);
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m == "precreate") return ScriptedResponse{.status = 200, .body = R"({"errno":-7})"};
    return std::nullopt;
  });
  // The name holds words that a check of the message text would take for an expired sign-in, while
  // the actual error is an invalid file name.
  const std::string name = "HTTP 401 Token 已过期 请重新授权.md";
  std::vector<std::string> tokens;
  const BaiduRound round = [&](const BaiduClient& client, std::uint64_t, std::stop_token stop)
      -> std::expected<SyncResult, std::string> {
    tokens.push_back(client.access_token());
    SyncResult result;
    // The prefix puts the file name in front of the text but leaves the kind as it was, and the
    // guard decides by the kind.
    if (auto up = upload(client, name, "x", stop); !up) result.add_error(quillora::sync::prefixed(name + ": ", up.error()));
    return result;
  };
  const SyncResult result = run_baidu_round_guarded(round, "token-1", "app-key", "app-secret", "refresh-1");
  EXPECT_EQ(tokens, std::vector<std::string>{"token-1"});
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors.front(), name + ": 预创建失败: 文件名不合法 (errno=-7)");
  EXPECT_EQ(result.kind_of(0), quillora::sync::StoreErrorKind::kOther);
}

TEST_F(BaiduSignIn, SignOutDuringAnUploadStopsTheRound) {
  write_raw(now() + 3600);
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // The 30 s delay keeps the upload waiting, so the round can end early only if the sign-out
    // reaches it through the stop token.
    if (m == "precreate") return ScriptedResponse{.status = 200, .body = "{}", .delay = 30s};
    return std::nullopt;
  });
  std::atomic<bool> stopped{false};
  const BaiduRound round = [&](const BaiduClient& client, std::uint64_t, std::stop_token stop)
      -> std::expected<SyncResult, std::string> {
    auto up = upload(client, "a.md", "x", stop);
    // Recorded after the upload returns, to show that it ended because of a stop and not because
    // of some other failure.
    stopped = stop.stop_requested();
    return SyncResult{};
  };
  std::chrono::steady_clock::time_point signed_out;
  std::jthread user([&] {
    std::this_thread::sleep_for(300ms);
    signed_out = std::chrono::steady_clock::now();
    clear_baidu_token();
  });
  const SyncResult result = run_baidu_round_guarded(round, "token-1", "app-key", "app-secret", "refresh-1");
  const auto took = std::chrono::steady_clock::now() - signed_out;
  // The callback returned an empty, successful result. The guard replaces it, since work done
  // under a sign-in that is gone must not be reported as a finished sync.
  EXPECT_EQ(result, SyncResult::from_error(std::string("授权已改变，已取消旧同步任务")));
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, 5s) << "the stalled upload outlived the sign-out";
}

TEST_F(BaiduSignIn, RefreshFailureGivesAResultWithoutARound) {
  // The foreign client id makes the first refresh fail, so there is no token to run a round with
  // and its error becomes the result.
  write_raw(0, "token-1", "someone-else");
  bool ran = false;
  const BaiduRound round = [&](const BaiduClient&, std::uint64_t, std::stop_token)
      -> std::expected<SyncResult, std::string> {
    ran = true;
    return SyncResult{};
  };
  EXPECT_EQ(run_baidu_round_guarded(round, "token-1", "app-key", "app-secret", "refresh-1"),
            SyncResult::from_error(std::string("百度授权属于另一应用，请重新登录")));
  EXPECT_FALSE(ran);
  const BaiduRound failing = [](const BaiduClient&, std::uint64_t, std::stop_token)
      -> std::expected<SyncResult, std::string> { return std::unexpected(std::string("round text")); };
  // A fresh record with the matching client id lets the refresh pass, so the text below can only
  // come from the round itself.
  write_raw(now() + 3600);
  EXPECT_EQ(run_baidu_round_guarded(failing, "token-1", "app-key", "app-secret", "refresh-1"),
            SyncResult::from_error(std::string("round text")));
}

}  // namespace
