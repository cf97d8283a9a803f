// The setup step and the start-up tasks: what runs once the desktop window
// exists. setup_app registers the AppLock (loaded from the data folder) and
// the PathPolicy, watches the desktop session for locks, and starts three background jobs in
// this order (after the tray): the URL-scheme registration (only for the identifier
// "com.quillora.desktop"), the window watchdog and database start-up, which
// therefore always finds PathPolicy and AppLock registered. It never fails: a
// tray that cannot be built is logged and left out.
//
// The desktop side supplies what needs GTK through SetupPlatform; every
// callable may be empty (that step is then skipped). Window calls are made
// from a worker thread; the desktop side marshals them to its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lock/app_lock.h"
#include "bridge/app_state.h"
#include "shell/startup.h"

namespace quillora::shell {

inline constexpr std::string_view kRegistrationIdentifier = "com.quillora.desktop";
inline constexpr std::chrono::seconds kWatchdogDelay{10};

// The main window "main" as the watchdog sees it.
struct MainWindow {
  std::function<bool()> exists;
  std::function<bool()> is_visible;  // may throw: counts as not visible
  std::function<void()> show;        // failures are ignored
  std::function<void()> focus;
};

struct SetupPlatform {
  std::string app_identifier;
  std::function<void()> build_tray;                  // throws the error text on failure
  lock::LockHooks lock_hooks;                        // installed on the AppLock
  std::function<void()> register_url_scheme;         // blocking; failures ignored
  MainWindow main_window;
  std::chrono::steady_clock::duration watchdog_delay = kWatchdogDelay;
  StartupOptions startup;
};

void setup_app(bridge::AppState& app, SetupPlatform platform);

// Waits `delay` (ending early when stopped), then shows and focuses the main
// window if it exists, is not visible and was not parked in the tray. Once.
void startup_window_watchdog(const bridge::AppState& app, const MainWindow& window,
                             std::chrono::steady_clock::duration delay, std::stop_token stop);

}  // namespace quillora::shell
