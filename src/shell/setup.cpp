/*
 * Brings the application up in a fixed order: tray, application lock, path policy, then background
 * jobs ending with database start-up. The parts of SetupPlatform are moved out one by one to the
 * steps that use them. The watchdog and database jobs hold AppState by reference, so it must
 * outlive them. The watchdog shows a main window that is still invisible after the delay.
 */
#include "shell/setup.h"

#include <condition_variable>
#include <mutex>

#include "access/path_policy.h"
#include "index/document_converter_run.h"
#include "wechat/share_target_status.h"
#include "core/log.h"
#include "lock/app_lock.h"
#include "shell/dispatch.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::register_app_lock;
using bridge::run_in_background;
namespace {

constexpr std::string_view kTrayLogTarget = "quillora_lib";

template <class F>
void ignoring_failure(const F& f) {
  try {
    if (f) f();
  } catch (...) {
  }
}

}  // namespace

void startup_window_watchdog(const AppState& app, const MainWindow& window,
                             std::chrono::steady_clock::duration delay, std::stop_token stop) {
  {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so spurious wake-ups do not end the wait. wait_for then returns
    // false after a stop as well as after the full delay, hence the separate stop check.
    if (wake.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) return;
  }
  if (!window.exists || !window.exists()) return;
  bool visible = false;
  try {
    visible = window.is_visible && window.is_visible();
  } catch (...) {
    visible = false;
  }
  if (visible) return;
  if (app.tray.hidden_to_tray.load()) return;
  ignoring_failure(window.show);
  ignoring_failure(window.focus);
}

void setup_app(AppState& app, SetupPlatform platform) {
  if (platform.build_tray) {
    try {
      platform.build_tray();
    } catch (const std::exception& e) {
      log::get(kTrayLogTarget)->warn("System tray unavailable: {}", e.what());
    }
  }

  std::shared_ptr<lock::AppLock> lock = app_lock::load_app_lock(app.data_dir);
  lock->set_hooks(std::move(platform.lock_hooks));
  const std::atomic<bool>& locked = lock->locked;
  register_app_lock(app, lock, locked);
  app_lock::register_session_lock_hook(*lock);

  // A policy that is already registered is kept.
  if (!app.policy.load()) app.policy.store(std::make_shared<path_policy::PathPolicy>(app.data_dir));

  if (platform.app_identifier == kRegistrationIdentifier && platform.register_url_scheme)
    run_in_background(app, [job = std::move(platform.register_url_scheme)](std::stop_token) {
      ignoring_failure(job);
    });
  if (platform.app_identifier == kRegistrationIdentifier)
    run_in_background(app, [](std::stop_token) {
      ignoring_failure([] { (void)wechat::register_installed_share_target(document_import::program_resource_dir()); });
    });
  run_in_background(app, [&app, window = std::move(platform.main_window),
                          delay = platform.watchdog_delay](std::stop_token stop) {
    startup_window_watchdog(app, window, delay, stop);
  });
  // Comes after the policy is stored, because database start-up skips the notes root and recovery
  // steps when it finds none.
  start_database_startup(app, std::move(platform.startup));
}

}  // namespace quillora::shell
