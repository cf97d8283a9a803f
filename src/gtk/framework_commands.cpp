/*
 * Answers the page's framework commands from a fixed table of handlers that act on the main
 * window, its web view and the application. run_framework_command finds the handler, gives it an
 * object as arguments and turns a thrown exception into the error text, so handlers can simply
 * throw. They call GTK directly and therefore must run on the main thread. Commands with no result
 * answer with JSON null.
 */
#include "gtk/framework_commands.h"

#include <functional>
#include <map>

#include "gtk/bridge.h"

namespace quillora::gtk {
namespace {

using Handler = std::function<Json(DesktopShell&, const Json&)>;

// Handlers go through this instead of testing the pointer themselves; the exception reaches the
// page as the error "window not found".
GtkWindow* window_of(DesktopShell& shell) {
  if (!shell.main_window) throw std::runtime_error("window not found");
  return shell.main_window;
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  // A window that is not yet realised has no GdkWindow, and each state then reads as false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state);
}

void toggle_maximise(DesktopShell& shell) {
  GtkWindow* w = window_of(shell);
  // The state is read from GTK each time, so a change made through the window manager is
  // respected.
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

void start_dragging(DesktopShell& shell) {
  GtkWindow* w = window_of(shell);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // The command comes from the page with no GDK event to take coordinates from, so the pointer is
  // asked directly. It reports root coordinates, which the move drag expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// Built on the first call and then shared. Handlers receive the shell as an argument and capture
// nothing, so the table is not tied to one shell.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"app.name", [](DesktopShell& s, const Json&) { return Json(s.context->config.product_name); }},
      {"app.version", [](DesktopShell& s, const Json&) { return Json(s.context->config.version); }},
      {"app.identifier", [](DesktopShell& s, const Json&) { return Json(s.context->config.identifier); }},
      {"app.shell_version",
       [](DesktopShell&, const Json&) {
         // These functions report the WebKit library loaded at run time, not the headers compiled
         // against.
         return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                     "." + std::to_string(webkit_get_micro_version()));
       }},
      {"app.supports_multiple_windows", [](DesktopShell&, const Json&) { return Json(false); }},
      {"event.emit",
       [](DesktopShell& s, const Json& a) {
         // No label means every view gets the event. A missing name becomes an empty string and a
         // missing payload null.
         make_event_sink(s)(a.value("event", ""), a.value("payload", Json()), std::nullopt);
         return Json();
       }},
      {"event.emit_to",
       [](DesktopShell& s, const Json& a) {
         make_event_sink(s)(a.value("event", ""), a.value("payload", Json()), a.value("target", "main"));
         return Json();
       }},
      {"window.title", [](DesktopShell& s, const Json&) { return Json(gtk_window_get_title(window_of(s))); }},
      {"window.is_maximised",
       [](DesktopShell& s, const Json&) { return Json(static_cast<bool>(gtk_window_is_maximized(window_of(s)))); }},
      {"window.is_minimised",
       [](DesktopShell& s, const Json&) { return Json(has_state(window_of(s), GDK_WINDOW_STATE_ICONIFIED)); }},
      {"window.is_fullscreen",
       [](DesktopShell& s, const Json&) { return Json(has_state(window_of(s), GDK_WINDOW_STATE_FULLSCREEN)); }},
      {"window.is_focused",
       [](DesktopShell& s, const Json&) { return Json(static_cast<bool>(gtk_window_is_active(window_of(s)))); }},
      {"window.is_visible",
       [](DesktopShell& s, const Json&) {
         // gboolean is an int, so without the cast the page would receive 1 instead of true; the
         // other yes-or-no answers cast for the same reason.
         return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_of(s)))));
       }},
      {"window.is_decorated",
       [](DesktopShell& s, const Json&) { return Json(static_cast<bool>(gtk_window_get_decorated(window_of(s)))); }},
      {"window.is_resizable",
       [](DesktopShell& s, const Json&) { return Json(static_cast<bool>(gtk_window_get_resizable(window_of(s)))); }},
      {"window.scale_factor",
       [](DesktopShell& s, const Json&) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(window_of(s)))); }},
      {"window.inner_size",
       [](DesktopShell& s, const Json&) {
         int w = 0, h = 0;
         gtk_window_get_size(window_of(s), &w, &h);
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_of(s)));
         // GTK measures in logical pixels and the page is given device pixels: 1200 by 800 at
         // scale 2 is reported as 2400 by 1600.
         return Json{{"width", w * scale}, {"height", h * scale}};
       }},
      {"window.minimise",
       [](DesktopShell& s, const Json&) {
         gtk_window_iconify(window_of(s));
         return Json();
       }},
      {"window.toggle_maximise",
       [](DesktopShell& s, const Json&) {
         toggle_maximise(s);
         return Json();
       }},
      {"window.drag_region_toggle_maximise",
       [](DesktopShell& s, const Json&) {
         toggle_maximise(s);
         return Json();
       }},
      {"window.start_dragging",
       [](DesktopShell& s, const Json&) {
         start_dragging(s);
         return Json();
       }},
      {"window.close",
       [](DesktopShell& s, const Json&) {
         // Acts like the title bar's close button, so a delete-event handler can still keep the
         // window open.
         gtk_window_close(window_of(s));
         return Json();
       }},
      {"window.show",
       [](DesktopShell& s, const Json&) {
         gtk_widget_show(GTK_WIDGET(window_of(s)));
         return Json();
       }},
      {"window.set_focus",
       [](DesktopShell& s, const Json&) {
         // Also brings back a hidden or minimised window, not just the focus.
         gtk_window_present(window_of(s));
         return Json();
       }},
      {"webview.toggle_devtools", [](DesktopShell&, const Json&) { return Json(); }},  // developer tools are off
      {"webview.set_zoom",
       [](DesktopShell& s, const Json& a) {
         // 1.0 is the normal size and the default when "value" is absent. Without a view this does
         // nothing and still succeeds, unlike the window commands.
         if (s.main_view) webkit_web_view_set_zoom_level(s.main_view, a.value("value", 1.0));
         return Json();
       }},
      {"process.exit",
       [](DesktopShell& s, const Json&) {
         // Ends the main loop without asking the window to close, so g_application_run returns in
         // run_desktop. A shell with no application ignores the command.
         if (s.application) g_application_quit(G_APPLICATION(s.application));
         return Json();
       }},
  };
  return table;
}

}  // namespace

// The type of the returned value decides the outcome: Json is a success, a string is the error
// text.
bridge::Reply run_framework_command(DesktopShell& shell, const bridge::Invocation& invocation) {
  auto it = handlers().find(invocation.name);
  if (it == handlers().end()) return "Command " + invocation.name + " is not available";
  try {
    // Json's value() throws on anything but an object, so a null or array payload is replaced by
    // {} and the defaults apply.
    const Json args = invocation.payload.is_object() ? invocation.payload : Json::object();
    return it->second(shell, args);
  } catch (const std::exception& e) {
    // Also catches arguments of the wrong type: "value": "big" for webview.set_zoom makes the JSON
    // library throw, and its message becomes the reply.
    return std::string(e.what());
  }
}

}  // namespace quillora::gtk
