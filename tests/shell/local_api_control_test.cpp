// The desktop commands that start, stop and re-key the local HTTP API, with
// real servers on a free loopback port and the real credential store.
#include "shell/local_api_control.h"

#include <gtest/gtest.h>

#include "access/path_policy.h"
#include "handover/app_data.h"
#include "handover/pending_actions.h"
#include "lock/app_lock.h"
#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/raw_client.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::Reply;
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// Binding port 0 lets the system pick an unused port, and the number is read back before the
// listener goes out of scope and gives it up. The port is then free but not reserved. A failed
// bind yields 0.
std::uint16_t free_port() {
  auto listener = local_api::bind_loopback(0);
  return listener ? local_api::bound_port(*listener) : 0;
}

// Members are built in declaration order, so dir must come before base, and base before root, app
// and policy. Taking the canonical base resolves symbolic links in the temporary path, so expected
// strings match resolved ones.
struct LocalApiControl : testing::CredentialDirTest {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "notes";
  AppState app{base / "data", base / "data" / "quillora.db"};
  testing::GateFlag gate;
  std::shared_ptr<path_policy::PathPolicy> policy = std::make_shared<path_policy::PathPolicy>(base / "data");

  void SetUp() override {
    CredentialDirTest::SetUp();
    fs::create_directories(root / "sub");
    gate.install(app);
    policy->set_trusted_root(root);
    app.policy.store(policy);
    // The server binds the port stored here, so it has to be set before the first start. Status
    // reports it even while nothing runs.
    app.local_api->port = free_port();
  }
  Reply call(std::string name, Json payload = Json::object()) { return invoke(app, std::move(name), std::move(payload)); }
  Reply start(const fs::path& folder) { return call("start_local_api", {{"notesDir", folder.string()}}); }
  Reply rotate(const std::string& folder) { return call("rotate_local_api_pairing_token", {{"notesDir", folder}}); }
  bool ready() { return value_of(call("get_local_api_status"))["ready"].get<bool>(); }
  local_api::LocalApiServer* server() { return app.local_api->server.get(); }
  // Sends raw bytes so the test controls the Host and Authorization headers itself. The result is
  // the HTTP status, or 0 when no server answers, which the check after stopping relies on.
  int health_status(const std::string& token) {
    const std::string port = std::to_string(app.local_api->port);
    return testing::raw_exchange(app.local_api->port, "GET /v1/health HTTP/1.1\r\nHost: localhost:" + port +
                                                          "\r\nAuthorization: Bearer " + token + "\r\n\r\n")
        .status;
  }
};

TEST_F(LocalApiControl, StartTwiceKeepsTheServerAndOnlyTheRootIsServed) {
  EXPECT_EQ(value_of(call("get_local_api_status")), Json::parse(R"({"ready":false,"port":)" +
                                                                std::to_string(app.local_api->port) + "}"));
  // A folder made only of whitespace counts as empty and gets its own message, not the
  // outside-root one.
  EXPECT_EQ(error_of(call("start_local_api", {{"notesDir", " \t"}})), "notes directory is empty");
  EXPECT_EQ(value_of(start(root))["ready"], true);
  // The pointer stands for the server's identity: finding it unchanged after later calls means
  // nothing was restarted.
  local_api::LocalApiServer* first = server();
  const std::string token = value_of(call("get_local_api_pairing_token")).get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(health_status(token), 200);
  // Surrounding spaces are trimmed, so this names the folder already being served and the running
  // server is kept.
  EXPECT_EQ(value_of(call("start_local_api", {{"notesDir", "  " + root.string() + " "}}))["ready"], true);
  EXPECT_EQ(server(), first);

  // A child, the parent and a missing folder all get the same refusal, because the folder has to
  // be the root itself. None of these failed starts disturbs the running server.
  EXPECT_EQ(error_of(start(root / "sub")), path_policy::kOutsideRoot);
  EXPECT_EQ(error_of(start(base)), path_policy::kOutsideRoot);
  EXPECT_EQ(error_of(start(base / "missing")), path_policy::kOutsideRoot);
  EXPECT_EQ(server(), first);
  EXPECT_TRUE(ready());

  // Another trusted root restarts the server for it.
  const fs::path other = base / "other";
  fs::create_directories(other);
  policy->set_trusted_root(other);
  EXPECT_EQ(value_of(start(other))["ready"], true);
  EXPECT_EQ(server()->notes_dir(), other.string());

  EXPECT_EQ(value_of(call("stop_local_api")), Json(nullptr));
  // Stopping again with no server left is not an error and gives the same null reply.
  EXPECT_EQ(value_of(call("stop_local_api")), Json(nullptr));
  EXPECT_FALSE(ready());
  EXPECT_EQ(health_status(token), 0);
}

TEST_F(LocalApiControl, RotationRestartsOnlyARunningServerWithTheNewToken) {
  const std::string before = secret::local_api_token();
  // With no server running, rotation replaces the stored token but starts nothing.
  const std::string idle = value_of(rotate(root.string())).get<std::string>();
  EXPECT_NE(idle, before);
  EXPECT_FALSE(ready());

  value_of(start(root));
  const std::string rotated = value_of(rotate(root.string())).get<std::string>();
  EXPECT_TRUE(ready());
  // The server was started with the idle token, so 401 for that one and 200 for the new one show
  // that rotation restarted it.
  EXPECT_EQ(health_status(idle), 401);
  EXPECT_EQ(health_status(rotated), 200);
  // A refused folder must leave the stored token as it was, or clients paired with the running
  // server would be cut off by a failed command.
  EXPECT_EQ(error_of(rotate(base.string())), path_policy::kOutsideRoot);
  EXPECT_EQ(secret::local_api_token(), rotated);

  // Unlike start, rotation accepts a blank folder: the running server is stopped and none takes
  // its place.
  value_of(rotate(" "));
  EXPECT_FALSE(ready());
}

TEST_F(LocalApiControl, AServerKeepsItsStartingToken) {
  value_of(start(root));
  const std::string started = secret::local_api_token();
  // Rotating directly in the store bypasses the command's restart. The next start finds the same
  // folder already served and keeps the server, so the old token still works and the new one does
  // not.
  const std::string replaced = secret::rotate_local_api_token();  // as the command line would
  value_of(start(root));
  EXPECT_EQ(health_status(started), 200);
  EXPECT_EQ(health_status(replaced), 401);
}

TEST_F(LocalApiControl, LockingStopsTheServerAndRefusesStarts) {
  auto lock = std::make_shared<lock::AppLock>(base / "data" / "lock.json");
  lock->data.storage_error = true;  // locks like a lock whose settings cannot be read
  lock::LockHooks hooks;
  // The lock reaches the server only through this hook, which must be set before lock_now runs for
  // the server to go down.
  hooks.stop_local_api = [this] { stop_local_api_server(*app.local_api); };
  lock->set_hooks(std::move(hooks));
  app.app_lock.store(lock);
  value_of(start(root));
  EXPECT_TRUE(ready());
  app_lock::lock_now(*lock);
  EXPECT_FALSE(ready());
  // While locked, both commands that could bring a server up are refused, even for the correct
  // root.
  EXPECT_EQ(error_of(start(root)), app_lock::kLockedMessage);
  EXPECT_EQ(error_of(rotate(root.string())), app_lock::kLockedMessage);
}

TEST_F(LocalApiControl, ATakenPortFailsTheStartAndLeavesTheStateEmpty) {
  // The holder has to live until the end of the test; releasing it earlier would free the port and
  // let the start succeed.
  auto holder = local_api::bind_loopback(app.local_api->port);
  ASSERT_TRUE(holder);
  const std::string message = error_of(start(root));
  EXPECT_TRUE(message.starts_with(std::string(local_api::kStartFailed) + "Address already in use")) << message;
  EXPECT_FALSE(ready());
  EXPECT_EQ(server(), nullptr);
}

// The page drains what verbs, links and the local API queued: all of it
// once, in order, through the command table.
TEST_F(LocalApiControl, ConsumeCliActionsHandsTheQueueOverOnce) {
  // Appending takes no directory argument, so the environment variable has to point at the app's
  // data folder before the queue is first touched.
  testing::ScopedEnv data(std::string(handover::kDataDirEnv), (base / "data").string());
  EXPECT_EQ(value_of(call("consume_cli_actions")), Json::array());
  handover::append_pending_action({"open", "/n/a.md", "A", std::nullopt, std::nullopt});
  handover::append_pending_action({"refresh", "/n/b.md", "B", std::nullopt, std::nullopt});
  const Json taken = value_of(call("consume_cli_actions"));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]["action"], "open");
  EXPECT_EQ(taken[0]["path"], "/n/a.md");
  EXPECT_EQ(taken[1]["action"], "refresh");
  EXPECT_EQ(value_of(call("consume_cli_actions")), Json::array());
}

}  // namespace
}  // namespace quillora::shell
