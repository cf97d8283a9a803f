// The main window "main": a frameless GtkWindow sized from the window
// settings (initial and minimum inner size in logical pixels), with the
// application icon, the configured background colour until the page paints,
// and the web view showing the entry page. Main thread only.
#pragma once

#include "gtk/desktop_shell.h"

namespace quillora::gtk {

GdkPixbuf* icon_pixbuf(const app_context::WindowIcon& icon);

// Creates the window and its view, fills shell.main_window/main_view and loads the page.
void create_main_window(DesktopShell& shell);

// Leaves the minimised state, shows the window and gives it the focus, in that
// order; clears the hidden-to-tray flag. Nothing when there is no window.
void show_main_window(DesktopShell& shell);

}  // namespace quillora::gtk
