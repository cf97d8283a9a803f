// The page starts the library index job at every start: quitting at once
// must drain or refuse the job's background scan, never crash.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "access/path_policy.h"
#include "bridge/app_state.h"
#include "shell/dispatch.h"
#include "support/index_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::Invocation;
using bridge::Reply;
namespace {

struct ShutdownTest : testing::IndexFixture {};

TEST_F(ShutdownTest, StartScanAndIndexThenDestroyTheState) {
  for (int i = 0; i < 20; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  // Teardown races with the background scan, so several rounds give different timings a chance to
  // occur.
  for (int round = 0; round < 10; ++round) {
    testing::GateFlag gate;
    // The callback shares ownership of the promise, so a late reply never writes to a destroyed
    // one.
    auto done = std::make_shared<std::promise<Reply>>();
    auto reply = done->get_future();
    {
      // The state lives only in this block: its destructor runs right after dispatch, while the
      // job may still be working.
      auto app = std::make_unique<AppState>(dir_.path() / "data", dir_.path() / "quillora.db");
      gate.install(*app);
      app->db = db_;
      auto policy = std::make_shared<path_policy::PathPolicy>(dir_.path() / "data");
      policy->set_trusted_root(root_);
      app->policy.store(policy);
      dispatch_command(*app, Invocation{"start_scan_and_index", Json{{"dirPath", root_text()}}, "main", true},
                       [done](Reply r) { done->set_value(std::move(r)); });
    }
    // A zero wait demands that the reply was delivered before destruction finished.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "round " << round;
    const Reply r = reply.get();
    // A refusal is also acceptable, so the phase is checked only when the job replied with a
    // value.
    if (std::holds_alternative<Json>(r)) {
      EXPECT_EQ(std::get<Json>(r)["phase"], "discovering") << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quillora::shell
