/*
 * Exercises application setup and the watchdog that reveals a main window left hidden at startup.
 * The first test runs setup_app with replaceable platform hooks, then waits on futures because the
 * startup event and the scheme registration may arrive after it returns. The second calls the
 * watchdog directly with a fake window whose answers come from flags and whose calls are counted.
 */
#include "shell/setup.h"

#include <future>

#include <gtest/gtest.h>

#include "access/path_policy.h"
#include "db/database.h"
#include "shell/command_gate.h"
#include "support/temp_dir.h"

namespace quillora::shell {

using bridge::AppState;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The callbacks from window() capture this object, so it must outlive the watchdog call. The show
// callback counts the attempt before it throws, so a failing show is still visible to the test.
struct FakeWindow {
  std::atomic<bool> exists{true};
  std::atomic<bool> visible{false};
  std::atomic<bool> visibility_fails{false};
  std::atomic<int> shown{0};
  std::atomic<int> focused{0};

  MainWindow window() {
    return MainWindow{[this] { return exists.load(); },
                      [this] {
                        if (visibility_fails) throw std::runtime_error("no answer");
                        return visible.load();
                      },
                      [this] { ++shown; throw std::runtime_error("show failed"); },
                      [this] { ++focused; }};
  }
};

TEST(SetupTest, RegistersStatesAndStartsTheJobs) {
  for (std::string identifier : {"com.quillora.desktop", "com.quillora.desktop.dev"}) {
    testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    AppState app(base / "data", base / "data" / "quillora.db");
    app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
    // A promise can be set only once, so the test counts on a single event being emitted for each
    // app.
    std::promise<Json> startup_event;
    app.events = [&](std::string_view, const Json& payload, std::optional<std::string>) {
      startup_event.set_value(payload);
    };
    std::promise<void> registered;
    bool registration_ran = false;
    SetupPlatform platform;
    platform.app_identifier = identifier;
    // A tray that cannot be built must not stop setup; everything checked below still has to
    // happen.
    platform.build_tray = [] { throw std::runtime_error("no tray here"); };
    platform.register_url_scheme = [&] {
      registration_ran = true;
      registered.set_value();
    };
    platform.startup.default_notes_root = base / "Documents" / "Quillora";

    // Until a lock object is registered the app counts as locked, so early commands are refused,
    // not let through.
    EXPECT_TRUE(app_is_locked(app));  // no AppLock yet
    setup_app(app, std::move(platform));
    EXPECT_FALSE(app_is_locked(app));  // no lock file: a disabled lock
    ASSERT_NE(app.policy.load(), nullptr);

    auto event = startup_event.get_future();
    ASSERT_EQ(event.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(event.get()["ready"], true);
    EXPECT_EQ(app.policy.load()->trusted_root(), base / "Documents" / "Quillora");
    // Only the identifier equal to kRegistrationIdentifier may register the URL scheme; the other
    // must leave the callback uncalled.
    if (identifier == kRegistrationIdentifier)
      EXPECT_EQ(registered.get_future().wait_for(10s), std::future_status::ready);
    else
      EXPECT_FALSE(registration_ran);
  }
}

TEST(SetupTest, WatchdogShowsOnlyAHiddenWindowNotParkedInTheTray) {
  struct Case {
    bool exists, visible, visibility_fails, in_tray;
    int expected_shows;
  };
  // The last case makes the visibility query throw: an unknown state is treated as hidden, so the
  // window is shown once. A window that is gone, already visible or parked in the tray is left
  // alone.
  const Case cases[] = {
      {true, false, false, false, 1}, {true, true, false, false, 0}, {true, false, false, true, 0},
      {false, false, false, false, 0}, {true, false, true, false, 1},
  };
  testing::TempDir dir;
  AppState app(dir.path(), dir / "quillora.db");
  for (const auto& c : cases) {
    FakeWindow fake;
    fake.exists = c.exists;
    fake.visible = c.visible;
    fake.visibility_fails = c.visibility_fails;
    app.tray.hidden_to_tray = c.in_tray;
    startup_window_watchdog(app, fake.window(), 1ms, {});
    EXPECT_EQ(fake.shown.load(), c.expected_shows);
    EXPECT_EQ(fake.focused.load(), c.expected_shows);  // focus is tried even when show failed
  }
  // Stopped before the delay ends: nothing happens.
  FakeWindow fake;
  app.tray.hidden_to_tray = false;
  std::stop_source stop;
  stop.request_stop();
  // With the stop already requested, the one-hour delay must end at once; a watchdog that ignored
  // the token would hang the test here.
  startup_window_watchdog(app, fake.window(), 1h, stop.get_token());
  EXPECT_EQ(fake.shown.load(), 0);
}

}  // namespace
}  // namespace quillora::shell
