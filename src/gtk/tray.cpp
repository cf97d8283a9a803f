/*
 * Puts the application in the notification area and moves the main window in and out of it.
 * build_tray creates the menu, writes the icon to a file and hands both to an indicator, whose
 * connection signal keeps tray_ready current. Menu items pass their id to on_tray_menu.
 * hide_to_tray reads tray_ready, locks the application if so configured and hides the window,
 * doing its GTK work through call_on_main.
 */
#include "gtk/tray.h"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>


#include "core/error.h"
#include "gtk/main_window.h"
#include "lock/app_lock.h"

namespace quillora::gtk {
namespace {

constexpr std::string_view kIconName = "quillora-tray";

// Belongs to the signal connection, which deletes it when the menu item goes away. The shell is
// borrowed and must outlive the menu.
struct MenuAction {
  DesktopShell* shell;
  std::string id;
};

GtkWidget* menu_item(DesktopShell& shell, std::string_view id, std::string_view text) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  if (!item) throw Error("cannot create the tray menu item " + std::string(id));
  g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                          auto* action = static_cast<MenuAction*>(data);
                          on_tray_menu(*action->shell, action->id);
                        }),
                        new MenuAction{&shell, std::string(id)},
                        [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
  gtk_widget_show(item);
  return item;
}

// The icon is handed to the tray host as a file (its absolute path) in a private folder.
std::string write_icon(const app_context::WindowIcon& icon) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/quillora";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw Error("cannot create the tray icon folder " + dir);
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize size = 0;
  // Written whole and renamed into place: another instance's tray may be reading it.
  std::string file = dir + "/" + std::string(kIconName) + ".png";
  // The file is written only if the encoding succeeded, so png and size are valid there and error
  // holds the failure of one step at most.
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr) &&
                   g_file_set_contents(file.c_str(), png, static_cast<gssize>(size), &error);
  g_free(png);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
    throw Error(text);
  }
  return file;
}

}  // namespace

void build_tray(DesktopShell& shell) {
  GtkWidget* show = menu_item(shell, kShowItemId, kShowItemText);
  GtkWidget* quit = menu_item(shell, kQuitItemId, kQuitItemText);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);

  const auto& icon = shell.context->default_window_icon;
  if (icon.rgba.empty()) {
    // The new menu has a floating reference that nobody owns yet. Sinking and then dropping it
    // destroys the menu together with its two items before the throw.
    g_object_ref_sink(menu);
    g_object_unref(menu);
    throw Error("asset not found: tray icon");
  }
  std::string icon_file = write_icon(icon);
  AppIndicator* indicator = app_indicator_new(std::string(kTrayId).c_str(), icon_file.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) throw Error("cannot create the tray icon");
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A secondary activation, usually a middle click, acts like choosing this item; the item has to
  // be part of the menu set above.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<DesktopShell*>(data)->tray_ready.store(connected);
                   }),
                   &shell);
  // The signal reports changes only, so the present state is read once. Connecting first means
  // that a change from then on is not missed.
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  shell.tray_ready.store(connected);
  shell.tray = indicator;
}

void on_tray_menu(DesktopShell& shell, std::string_view item_id) {
  if (item_id == kShowItemId) {
    show_main_window(shell);
  } else if (item_id == kQuitItemId) {
    show_main_window(shell);
    if (shell.app) shell.app->emit(kTrayQuitEvent, nullptr, std::string(app_context::kMainWindowLabel));
  }
}

bool hide_to_tray(DesktopShell& shell) {
  // The tray is checked before the lock, so a refused call does not lock the application. An empty
  // result, when the main thread could not run the check, counts as not usable.
  bool usable = call_on_main<bool>([&shell] {
                  return shell.tray && shell.tray_ready.load() && shell.main_window;
                }).value_or(false);
  if (!usable) return false;
  if (shell.app) {
    // Locking comes before hiding and runs on the calling thread, between the two main-thread
    // steps. If it throws, the window is still visible.
    if (auto lock = shell.app->app_lock.load(); lock && lock->lock_on_leave.load()) app_lock::lock_now(*lock);
  }
  return call_on_main<bool>([&shell] {
           // Checked again because the window may have been destroyed while the lock was being
           // taken.
           if (!shell.main_window) return false;
           gtk_widget_hide(GTK_WIDGET(shell.main_window));
           if (shell.app) shell.app->tray.hidden_to_tray.store(true);
           return true;
         }).value_or(false);
}

std::vector<bridge::CommandEntry> tray_commands(DesktopShell& shell) {
  // The handler keeps a reference to the shell, so the shell must outlive the returned entries.
  return {{"hide_to_tray", bridge::CommandMode::Sync,
           [&shell](bridge::CommandContext&, const Json&) { return Json(hide_to_tray(shell)); }}};
}

}  // namespace quillora::gtk
