/*
 * Runs the credential and app lock commands by name with JSON arguments, so argument parsing, the
 * lock gate and the command bodies are tested together. The fixture loads the lock state from the
 * data folder and registers it with the app, keeping its own pointer to look at the state
 * directly. Steps inside a test build on each other: a password has to be enabled before locking,
 * and unlocked before options can change. The last test leaves the registration out on purpose.
 */
#include "commands/app_lock_commands.h"

#include <gtest/gtest.h>

#include "lock/secret.h"
#include "bridge/app_state.h"
#include "support/credential_dir.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::commands {
namespace {

using testing::error_of;
using testing::invoke;
using testing::value_of;

// Members are built in declaration order, and app takes its paths from dir, so dir must stay
// first.
struct AppLockCommandsTest : testing::CredentialDirTest {
  testing::TempDir dir;
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  std::shared_ptr<lock::AppLock> state;

  void SetUp() override {
    // This override replaces the base SetUp, which therefore has to be called by hand.
    CredentialDirTest::SetUp();
    state = app_lock::load_app_lock(app.data_dir);
    bridge::register_app_lock(app, state, state->locked);
  }
};

TEST_F(AppLockCommandsTest, CredentialCommands) {
  EXPECT_EQ(value_of(invoke(app, "get_api_key_status")), false);
  EXPECT_EQ(value_of(invoke(app, "set_api_key", {{"key", ""}})), nullptr);
  EXPECT_EQ(value_of(invoke(app, "get_api_key_status")), true) << "an empty key is a stored key";
  // Overwrites the stored key with text that has the sealed prefix but can't be read back.
  testing::write_file(file(".quillora-secret"), "quillora-sealed-v1:!!");
  EXPECT_EQ(value_of(invoke(app, "get_api_key_status")), false) << "a read error answers false";

  // A secret that was not set reads as an empty string, and so does one stored empty; callers
  // can't tell the two apart here, unlike the API key status above.
  EXPECT_EQ(value_of(invoke(app, "get_sync_client_secret", {{"provider", "webdav"}})), "");
  invoke(app, "set_sync_client_secret", {{"provider", "webdav"}, {"secretValue", ""}});
  EXPECT_EQ(value_of(invoke(app, "get_sync_client_secret", {{"provider", "webdav"}})), "");
  invoke(app, "set_sync_client_secret", {{"provider", "baidu"}, {"secretValue", "s3cret"}});
  EXPECT_EQ(value_of(invoke(app, "get_sync_client_secret", {{"provider", "baidu"}})), "s3cret");
  // Provider names are matched with their case: "baidu" was accepted just before.
  EXPECT_EQ(error_of(invoke(app, "set_sync_client_secret", {{"provider", "Baidu"}, {"secretValue", "x"}})),
            "unsupported sync provider: Baidu");
  EXPECT_EQ(error_of(invoke(app, "get_sync_client_secret", {{"provider", "ftp"}})), "unsupported sync provider: ftp");
  EXPECT_EQ(error_of(invoke(app, "set_api_key")),
            "invalid args `key` for command `set_api_key`: command set_api_key missing required key key");
}

TEST_F(AppLockCommandsTest, LockCommandsThroughTheGate) {
  const Json status = value_of(invoke(app, "app_lock_status"));
  EXPECT_EQ(status, Json::parse(R"({"enabled":false,"locked":false,"storageError":false,
                                    "options":{"idleMinutes":5,"lockOnLeave":true},"retryAfter":0})"));

  // Enabling hands out the recovery code in its answer; the unlock below answers null in that
  // place.
  const Json enabled =
      value_of(invoke(app, "app_lock_auth", {{"action", {{"kind", "enable"}, {"password", "correct horse"}}}}));
  EXPECT_EQ(enabled["status"]["enabled"], true);
  EXPECT_EQ(enabled["recoveryCode"].get<std::string>().size(), 35u);

  EXPECT_EQ(value_of(invoke(app, "app_lock_now"))["locked"], true);
  // The arguments are valid, and idleMinutes 0 is accepted after unlocking, so this refusal comes
  // from the lock alone.
  EXPECT_EQ(error_of(invoke(app, "app_lock_options", Json::parse(R"({"options":{"idleMinutes":0,"lockOnLeave":false}})"))),
            "Quillora 已锁定，请先解锁");
  const Json unlocked =
      value_of(invoke(app, "app_lock_auth", {{"action", {{"kind", "unlock"}, {"password", "correct horse"}}}}));
  EXPECT_EQ(unlocked["status"]["locked"], false);
  EXPECT_TRUE(unlocked["recoveryCode"].is_null());

  // Options may also come as an array in field order, idleMinutes then lockOnLeave; the answer
  // uses the object form.
  EXPECT_EQ(value_of(invoke(app, "app_lock_options", Json::parse(R"({"options":[0,false]})")))["options"],
            Json::parse(R"({"idleMinutes":0,"lockOnLeave":false})"));
  // Ten minutes parses correctly but is not an accepted interval, so the command itself refuses
  // it.
  EXPECT_EQ(error_of(invoke(app, "app_lock_options", Json::parse(R"({"options":{"idleMinutes":10,"lockOnLeave":true}})"))),
            "不支持的自动锁定时间");
}

TEST_F(AppLockCommandsTest, MalformedArgumentsChangeNothing) {
  struct Case {
    const char* command;
    Json args;
    std::string error_start;
  };
  const Case cases[] = {
      {"app_lock_auth", Json::object(),
       "invalid args `action` for command `app_lock_auth`: command app_lock_auth missing required key action"},
      {"app_lock_auth", {{"action", {{"kind", "Enable"}, {"password", "correct horse"}}}},
       "invalid args `action` for command `app_lock_auth`: unknown variant `Enable`"},
      {"app_lock_auth", {{"action", {{"kind", "enable"}}}},
       "invalid args `action` for command `app_lock_auth`: missing field `password`"},
      {"app_lock_options", Json::parse(R"({"options":{"idleMinutes":5}})"),
       "invalid args `options` for command `app_lock_options`: missing field `lockOnLeave`"},
  };
  for (const Case& c : cases) {
    // Compares the start only, because a message may go on after the quoted part, for example
    // after an unknown variant.
    EXPECT_TRUE(error_of(invoke(app, c.command, c.args)).starts_with(c.error_start))
        << c.command << " " << c.args.dump() << ": " << error_of(invoke(app, c.command, c.args));
  }
  // Neither the settings file nor the lock flag in memory may show a trace of the refused calls.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir / "app-lock-v1.json"));
  EXPECT_FALSE(state->locked.load());
}

TEST(AppLockCommandsWithoutState, AuthIsAStorageFailure) {
  testing::TempDir dir;
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  // Without registered state, auth reports its own storage error, while status passes on the
  // bridge's message about the unregistered state.
  EXPECT_EQ(error_of(invoke(app, "app_lock_auth", {{"action", {{"kind", "unlock"}, {"password", "x"}}}})),
            "无法读取或保存本机应用锁设置");
  EXPECT_EQ(error_of(invoke(app, "app_lock_status")),
            "state `state` needed by command `app_lock_status` was never registered");
}

}  // namespace
}  // namespace quillora::commands
