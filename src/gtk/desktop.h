// run_desktop: the window system's event loop for the desktop program.
//
// Registers the GtkApplication "com.quillora.desktop". A second launch
// (remote on the session bus) forwards an activation to the running instance,
// which shows, unminimises and focuses its window, and ends with 0; without a
// bus the instance lock file stands in (a second primary only exits). The
// first activation registers the asset scheme, creates the main window, puts
// the event sink, the native dialog and the tray's command into the AppState
// and then runs the setup callback once (the desktop program's calls setup_app
// with setup_platform). Returns when the last window closed.
#pragma once

#include <functional>
#include <memory>

#include "gtk/desktop_shell.h"
#include "shell/setup.h"

namespace quillora::gtk {

struct DesktopOptions {
  const app_context::ApplicationContext* context = nullptr;
  bridge::AppState* app = nullptr;
  // Runs once on the main thread after the main window exists.
  std::function<void(DesktopShell&)> setup;
};

// Puts the desktop side's pieces into the AppState: the event sink, the
// native dialog and the command table extended by the tray's command.
void connect_app_state(DesktopShell& shell);

// What the setup step needs of the window system: the tray, the lock's page
// hooks, the main window for the watchdog, the default notes folder.
shell::SetupPlatform setup_platform(DesktopShell& shell);

// The callback of a second launch: arguments are ignored; the window comes back.
void on_second_instance(DesktopShell& shell);

int run_desktop(const DesktopOptions& options, const char* program_name);

}  // namespace quillora::gtk
