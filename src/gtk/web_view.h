// The web views of the desktop program and the custom scheme that serves
// them the embedded front end.
//
// register_asset_scheme answers every request for kAppOrigin from the asset
// table under the configured policy (pages get the Content-Security-Policy
// header with fresh nonces); another host of the scheme gets "asset not
// found". create_web_view makes a view with the bridge attached under the
// given label, script execution on, developer tools off, and navigation held
// to the embedded front end (a dropped file or a link elsewhere never
// replaces the page). Main thread only.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>

#include "gtk/desktop_shell.h"

namespace quillora::gtk {

// Whether a view whose web process ended is loaded again: not once it has
// ended kMaxEnds times within kWindow, as when the process cannot start at
// all (a broken graphics stack), which would otherwise restart it forever.
class ReloadBudget {
 public:
  static constexpr int kMaxEnds = 3;
  static constexpr std::chrono::seconds kWindow{60};

  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

void register_asset_scheme(WebKitWebContext* web_context, const app_context::ApplicationContext& context);

// WebKit's own data folder, the user's data folder joined with the program
// name ($XDG_DATA_HOME/Quillora), made owner-only (its missing parents too)
// before the default context is first used. A failure is logged; WebKit then
// makes the folder itself.
std::filesystem::path web_data_folder();
void make_web_data_folder_private();

// The new view is floating (a GtkWidget not yet placed in a container).
WebKitWebView* create_web_view(DesktopShell& shell, const app_context::WindowSettings& settings);

}  // namespace quillora::gtk
