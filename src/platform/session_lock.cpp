/*
 * Turns lock signals from two D-Bus buses into one callback per change from unlocked to locked.
 * Setup connects and subscribes while a private main context is the thread default, then starts a
 * thread that runs a loop over that context, so the signal handlers run there. Each handler
 * reduces its signal to a boolean for Watcher::changed, which holds the one shared flag. Teardown
 * depends on its order: stop the loop, join, unsubscribe, close the connections, drain the
 * context, then free everything.
 */
#include "platform/session_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace quillora::platform::session_lock {
namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kScreenSaverInterfaces[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

// An id has meaning only together with the connection that issued it. The pointer is borrowed;
// Watcher::connections holds the reference.
struct Subscription {
  GDBusConnection* connection;
  guint id;
};

}  // namespace

// Signal handlers and the thread keep its raw address, so the object must stay in place until the
// deleter has joined and unsubscribed. The loop stays null until at least one subscription exists,
// which tells the deleter whether there is a thread to stop.
struct Watcher {
  std::function<void()> on_lock;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<GDBusConnection*> connections;
  std::vector<Subscription> subscriptions;
  std::thread thread;
  bool locked = false;  // only touched on the watcher's thread

  // All sources feed the same flag, so a Lock signal followed by LockedHint true and ActiveChanged
  // true calls back once. A false from any of them arms the next notice.
  void changed(bool now_locked) {
    const bool was = std::exchange(locked, now_locked);
    if (now_locked && !was && on_lock) {
      try {
        on_lock();
      } catch (...) {
        // A notice must never end the watcher.
      }
    }
  }
};

namespace {

// Opens a private connection instead of the process-wide shared one, so the deleter may close it
// without disturbing other users of the bus. Gives null on failure, with the error text dropped.
GDBusConnection* connect(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  // With this off, losing the bus does not end the process.
  if (c != nullptr) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// The object path of this process's login session, or empty.
std::string logind_session_path(GDBusConnection* system) {
  // Any failure, a timeout included, comes back as an empty string, so the caller can simply try
  // the next query. NO_AUTO_START keeps the question from launching a login manager that is not
  // running.
  auto ask = [&](const char* method, GVariant* args) -> std::string {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(system, kLogindName, kLogindPath, kLogindManager, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return {};
    const gchar* path = nullptr;
    // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    std::string out = path ? path : "";
    g_variant_unref(reply);
    return out;
  };
  std::string path = ask("GetSession", g_variant_new("(s)", "auto"));
  if (path.empty()) path = ask("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())));
  return path;
}

// Serves both Lock and Unlock; any signal name other than "Lock" counts as unlocked.
void on_logind_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
  static_cast<Watcher*>(data)->changed(g_strcmp0(signal, "Lock") == 0);
}

void on_logind_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
  // Checked first because taking a child or unpacking with the wrong type is an error in GLib. A
  // message about other properties carries no LockedHint and leaves the flag alone.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(params, 1);
  gboolean hint = FALSE;
  if (g_variant_lookup(changed, "LockedHint", "b", &hint)) static_cast<Watcher*>(data)->changed(hint != FALSE);
  g_variant_unref(changed);
}

void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(params, "(b)", &active);
  static_cast<Watcher*>(data)->changed(active != FALSE);
}

// A null sender, path or arg0 matches anything. The callback is delivered to the context that is
// thread-default at this moment, so call it only between the push and pop in watch().
void subscribe(Watcher& w, GDBusConnection* c, const char* sender, const char* interface, const char* member,
               const char* path, const char* arg0, GDBusSignalCallback callback) {
  const guint id = g_dbus_connection_signal_subscribe(c, sender, interface, member, path, arg0,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, callback, &w, nullptr);
  if (id != 0) w.subscriptions.push_back({c, id});
}

// A round trip to the bus after subscribing: the bus handles messages in
// order, so once it answers, the match rules are in place.
void settle(GDBusConnection* c) {
  // Only the fact of an answer matters, so its content is ignored. A failure is ignored too, after
  // at most kCallTimeoutMs.
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void subscribe_logind(Watcher& w, GDBusConnection* system) {
  const std::string path = logind_session_path(system);
  if (path.empty()) return;
  subscribe(w, system, kLogindName, kLogindSession, "Lock", path.c_str(), nullptr, on_logind_lock);
  subscribe(w, system, kLogindName, kLogindSession, "Unlock", path.c_str(), nullptr, on_logind_lock);
  // The first argument of PropertiesChanged is the interface name, so the arg0 filter drops
  // changes to the object's other interfaces.
  subscribe(w, system, kLogindName, "org.freedesktop.DBus.Properties", "PropertiesChanged", path.c_str(),
            kLogindSession, on_logind_properties);
}

void subscribe_screensaver(Watcher& w, GDBusConnection* session) {
  for (const char* interface : kScreenSaverInterfaces) {
    // No sender or path is given, so the signal is accepted from whichever program and object on
    // the session bus emits it.
    subscribe(w, session, nullptr, interface, "ActiveChanged", nullptr, nullptr, on_screensaver);
  }
}

}  // namespace

void WatcherDeleter::operator()(Watcher* w) const {
  if (w == nullptr) return;
  // A null loop means watch() gave up before starting the thread, and there is nothing to stop.
  if (w->loop != nullptr) {
    // Quit from inside the loop: a source waits until the loop runs, so the
    // quit cannot be lost when the thread has not reached g_main_loop_run yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        w->loop, nullptr);
    g_source_attach(quit, w->context);
    g_source_unref(quit);
    // Waits for a callback in progress to return, so the Watcher must not be destroyed from inside
    // on_lock: the thread would be joining itself. From here on, this thread alone uses the
    // context.
    if (w->thread.joinable()) w->thread.join();
  }
  // Needs live connections, hence before they are closed and released.
  for (const Subscription& s : w->subscriptions) g_dbus_connection_signal_unsubscribe(s.connection, s.id);
  for (GDBusConnection* c : w->connections) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  // Let pending unsubscribe notifications drain before the context goes.
  if (w->context != nullptr) {
    // FALSE means do not block: the loop ends as soon as nothing is ready.
    while (g_main_context_iteration(w->context, FALSE)) {
    }
  }
  if (w->loop != nullptr) g_main_loop_unref(w->loop);
  if (w->context != nullptr) g_main_context_unref(w->context);
  delete w;
}

WatcherPtr watch(std::function<void()> on_lock) {
  WatcherPtr w(new Watcher);
  w->on_lock = std::move(on_lock);
  w->context = g_main_context_new();

  // Signals are delivered to the context that is thread-default while subscribing.
  g_main_context_push_thread_default(w->context);
  if (GDBusConnection* system = connect(G_BUS_TYPE_SYSTEM)) {
    w->connections.push_back(system);
    subscribe_logind(*w, system);
    settle(system);
  }
  if (GDBusConnection* session = connect(G_BUS_TYPE_SESSION)) {
    w->connections.push_back(session);
    subscribe_screensaver(*w, session);
    settle(session);
  }
  g_main_context_pop_thread_default(w->context);

  // Returning here destroys the Watcher through its deleter, which still closes any connection
  // that was opened.
  if (w->subscriptions.empty()) return nullptr;

  w->loop = g_main_loop_new(w->context, FALSE);
  // The unique_ptr is moved out to the caller while the thread runs, so the thread captures the
  // object's address, which does not change. Signals that arrived since subscribing wait in the
  // context until the loop starts.
  Watcher* raw = w.get();
  w->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return w;
}

}  // namespace quillora::platform::session_lock
