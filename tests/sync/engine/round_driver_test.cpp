/*
 * Checks that the Baidu guard refuses work before it starts, once because its lock is unusable and
 * once because the generation is out of date. The guarded round and the health check must both
 * answer with the guard's own text, so a mere connection error from the local address would not
 * pass.
 */
#include "sync/engine/round_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lock/secret.h"
#include "sync/baidu_auth.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync::engine::test {
namespace {

class BaiduGuard : public RoundFixture {};

// The poisoned state lasts for the process, so it is looked at in a child.
TEST_F(BaiduGuard, RoundsAndSelfTestsEndAtOnceWithTheLockText) {
  // In this style the child runs the test binary anew up to this point instead of carrying on from
  // a bare fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, "http://127.0.0.1:9/dav", "u", "p");
  EXPECT_EXIT(
      {
        poison_baidu_guard();
        const std::uint64_t g = sync::baidu_auth::baidu_auth_generation.load();
        const auto round = run_sync_round_baidu_guarded(g, ctx(), root(), backend);
        const auto check = run_baidu_health_check(g, backend, ctx());
        const bool ok = !round && round.error() == kBaiduAuthLockUnavailable && !check &&
                        check.error() == kBaiduAuthLockUnavailable && baidu_guard_poisoned();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The poisoning stayed in the child, so the next test still finds a working guard in this
  // process.
  EXPECT_FALSE(baidu_guard_poisoned());
}

TEST_F(BaiduGuard, AChangedGenerationRefusesTheRoundBeforeItStarts) {
  const remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, "http://127.0.0.1:9/dav", "u", "p");
  write("a.md", "# A\n");
  // Differs from the current value whatever that is: at 0 the unsigned subtraction wraps round to
  // the largest 64-bit number.
  const std::uint64_t stale = sync::baidu_auth::baidu_auth_generation.load() - 1;
  const auto round = run_sync_round_baidu_guarded(stale, ctx(), root(), backend);
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error(), kBaiduAuthChanged);
  const auto check = run_baidu_health_check(stale, backend, ctx());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), kBaiduAuthChanged);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_log"), 0);
}

}  // namespace
}  // namespace quillora::sync::engine::test
