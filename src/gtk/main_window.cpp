/*
 * Builds the application's main window from its settings and later brings it back to the front.
 * create_main_window sets the window's properties, adds the web view, stores both pointers in the
 * shell and then loads the page and shows the window. The "destroy" handler clears those pointers,
 * which show_main_window tests before it touches the window.
 */
#include "gtk/main_window.h"

#include "gtk/web_view.h"

namespace quillora::gtk {

GdkPixbuf* icon_pixbuf(const app_context::WindowIcon& icon) {
  // gdk_pixbuf_new_from_data does not copy the pixels, so the pixbuf gets a heap copy that its
  // destroy callback deletes with the last reference. Rows are width * 4 bytes without padding: a
  // 32 by 32 icon has 128-byte rows and needs 4096 bytes in rgba.
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

namespace {

// The work area of the primary monitor (the first when none is primary): the
// screen less the desktop's panels; none when there is no display.
app_context::Size work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {static_cast<double>(area.width), static_cast<double>(area.height)};
}

}  // namespace

void create_main_window(DesktopShell& shell) {
  const auto& settings = app_context::main_window(*shell.context);
  GtkWidget* window =
      shell.application ? gtk_application_window_new(shell.application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* w = GTK_WINDOW(window);
  gtk_window_set_title(w, settings.title.c_str());
  const app_context::Size size = app_context::fitted_window_size(settings, work_area());
  gtk_window_set_default_size(w, static_cast<int>(size.width), static_cast<int>(size.height));
  if (settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_inner_size->width);
    hints.min_height = static_cast<int>(settings.min_inner_size->height);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, settings.resizable);
  gtk_window_set_decorated(w, settings.decorations);
  gtk_window_set_skip_taskbar_hint(w, settings.skip_taskbar);
  gtk_window_set_keep_above(w, settings.always_on_top);
  gtk_window_set_accept_focus(w, settings.focusable);
  gtk_window_set_focus_on_map(w, settings.focus);
  GdkPixbuf* icon = icon_pixbuf(shell.context->default_window_icon);
  gtk_window_set_icon(w, icon);
  // The window holds its own reference to the icon, so the one from icon_pixbuf is given back
  // here.
  g_object_unref(icon);

  WebKitWebView* view = create_web_view(shell, settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  shell.main_window = w;
  shell.main_view = view;
  // After a destroy both pointers would dangle; null is what other code tests to learn that the
  // window is gone.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<DesktopShell*>(data);
                     s->main_window = nullptr;
                     s->main_view = nullptr;
                   }),
                   &shell);
  webkit_web_view_load_uri(view, page_url(settings.url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  // The view is shown in either case, so a window that starts hidden needs no more than a show of
  // the window itself to appear complete.
  if (settings.visible) gtk_widget_show(window);
}

void show_main_window(DesktopShell& shell) {
  if (!shell.main_window) return;
  if (shell.app) shell.app->tray.hidden_to_tray.store(false);
  gtk_window_deiconify(shell.main_window);
  gtk_widget_show(GTK_WIDGET(shell.main_window));
  gtk_window_present(shell.main_window);
}

}  // namespace quillora::gtk
