// The desktop program's window system side: one GtkApplication with the main
// window "main", its web view serving the embedded front end, the command
// bridge, the tray and the native dialogs.
//
// A DesktopShell is created once per process by run_desktop (or by a test)
// and lives until the event loop ends. Its GTK members belong to the GTK main
// thread; functions documented "any thread" marshal to it themselves with
// g_main_context_invoke on the default main context.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "bridge/app_state.h"

namespace quillora::gtk {

// The page's origin: the program's own scheme on one host.
inline constexpr std::string_view kAppScheme = "quillora-app";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "quillora-app://app";
// The script-message channel the page's client posts to.
inline constexpr std::string_view kBridgeChannel = "quillora";
// The DOM event through which the page receives the back end's events.
inline constexpr std::string_view kPageEvent = "quillora:event";

struct DesktopShell {
  const app_context::ApplicationContext* context = nullptr;
  bridge::AppState* app = nullptr;
  GtkApplication* application = nullptr;  // null when a test hosts the window itself
  GtkWindow* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  void* tray = nullptr;                   // the AppIndicator, when the tray exists
  std::atomic<bool> tray_ready{false};
};

// The URL of a page of the embedded front end, e.g. "index.html".
std::string page_url(std::string_view page);

// True for a URL served from the embedded front end.
bool is_local_url(std::string_view url);

// Runs fn on the GTK main thread (at once when called there). Any thread.
void run_on_main(std::function<void()> fn);

// Whether the GTK main loop is serving (set by whoever runs it).
void set_main_loop_alive(bool alive);
bool main_loop_alive();

// Waits for a result that the main thread will set; nothing when the main
// loop stops first. Any thread but the main thread.
template <class T>
std::optional<T> wait_for_main(std::future<T>& result) {
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!main_loop_alive()) return std::nullopt;
  }
  return result.get();
}

// Runs fn on the main thread and waits for its result (its exception is
// rethrown here); nothing when the main loop stops first. Not on the main thread.
template <class T>
std::optional<T> call_on_main(std::function<T()> fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  run_on_main([fn = std::move(fn), done] {
    try {
      done->set_value(fn());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return wait_for_main(result);
}

}  // namespace quillora::gtk
