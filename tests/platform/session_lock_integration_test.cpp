// Runs a private message bus and plays the screen saver on it.
#include "platform/session_lock.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include "support/scoped_env.h"

// POSIX leaves this declaration to the program. The bus daemon is started with it and so gets the
// test's environment.
extern char** environ;

namespace {

namespace session_lock = quillora::platform::session_lock;
using namespace std::chrono_literals;

// Runs a dbus-daemon for the lifetime of the object and learns its address from the first line it
// prints. The address stays empty if the pipe or the start fails, so tests check it before
// connecting. The destructor ends the daemon and reaps it.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe becomes descriptor 1 in the daemon, which is where --print-address=1 writes.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=1"), nullptr};
    // After a failure the pid is set back to -1, which keeps the read loop and the destructor from
    // using it.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a daemon that exits without printing gives end
    // of file instead of blocking the read.
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Opens a separate connection on each call, so every caller is a peer of its own on the bus. The
// message bus flag makes GDBus say Hello, without which the bus would not accept other messages.
// Returns null on failure; otherwise the caller owns the reference.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// GetSession answers with this path and the signals are sent from it, so both speak of the same
// session.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// Plays the login manager on a bus: owns its name and answers GetSession on
// a thread of its own.
class FakeLoginManager {
 public:
  // Returns only once the thread has connected, requested the name and registered the object, or
  // has failed at one of these. A watcher created afterwards thus meets a login manager that is
  // already set up.
  explicit FakeLoginManager(const std::string& address) {
    std::promise<bool> ready;
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      // GDBus delivers method calls to the context that was the thread default when the object was
      // registered. This must come before export_manager, or GetSession calls would go to the
      // global context, which nothing runs here.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = connect_to(address);
      bool ok = connection_ != nullptr && own_name() && export_manager();
      ready.set_value(ok);
      // After a failed step the loop is not entered and the thread ends, so the destructor's join
      // still returns.
      if (ok) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ok_ = ready.get_future().get();
  }
  ~FakeLoginManager() {
    if (loop_ != nullptr) {
      // The constructor may return before the loop is running, and a direct quit at that moment
      // would be lost. As a source on the loop's own context it is handled once the loop runs.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
    }
    // From here on no other thread of this class uses the members, so they can be released without
    // a lock.
    thread_.join();
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    // Handles what is still queued on the context, including the quit source if the loop was never
    // entered. That source uses the loop, so the loop is released only afterwards.
    while (context_ != nullptr && g_main_context_iteration(context_, FALSE)) {
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }

  // Sent without a destination, so the bus passes it to every peer that subscribed. Null params
  // mean a signal without arguments. The flush makes sure it has left before the next one is sent.
  void session_signal(const char* member, GVariant* params = nullptr) {
    g_dbus_connection_emit_signal(connection_, nullptr, kSessionPath, "org.freedesktop.login1.Session", member,
                                  params, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  void locked_hint(bool on) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(on));
    g_dbus_connection_emit_signal(connection_, nullptr, kSessionPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  bool own_name() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  bool export_manager() {
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          // Gives the same path for any session id asked for, so the test does not depend on the
          // session it runs in.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", info_->interfaces[0],
                                                      &vtable, nullptr, nullptr, nullptr);
    return registration_ != 0;
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool ok_ = false;
};

// Counts notices that may arrive on another thread. wait_for accepts n or more, so tests compare
// the exact count separately after a pause.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  void bump() {
    std::lock_guard g(m);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock g(m);
    return cv.wait_for(g, 5s, [&] { return count >= n; });
  }
};

TEST(SessionLockBus, ScreenSaverActivationNotifiesOncePerLock) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Points at a socket that does not exist, so only the private session bus can deliver a notice.
  // Both addresses are set before the watcher starts.
  quillora::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-system-bus");
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  Counter locks;
  auto watcher = session_lock::watch([&] { locks.bump(); });
  ASSERT_NE(watcher, nullptr);

  GDBusConnection* peer = connect_to(bus.address());
  ASSERT_NE(peer, nullptr);
  auto active = [&](bool on) {
    g_dbus_connection_emit_signal(peer, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "ActiveChanged", g_variant_new("(b)", on), nullptr);
    g_dbus_connection_flush_sync(peer, nullptr, nullptr);
  };

  // Expected count: 1 after the first activation, still 1 after the repeat and the release, then 2
  // after the next activation.
  active(true);
  ASSERT_TRUE(locks.wait_for(1));
  active(true);  // still locked: no second notice
  active(false);
  active(true);
  ASSERT_TRUE(locks.wait_for(2));
  // Leaves time for a surplus notice to arrive, which the wait for two would not have noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(locks.count, 2);

  watcher.reset();
  active(false);
  active(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(locks.count, 2) << "no notice after the watcher is gone";
  g_dbus_connection_close_sync(peer, nullptr, nullptr);
  g_object_unref(peer);
}

TEST(SessionLockBus, LoginManagerLockSignalsOfOurSessionOnly) {
  PrivateBus system;
  ASSERT_FALSE(system.address().empty()) << "dbus-daemon did not start";
  quillora::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", system.address());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-session-bus");
  FakeLoginManager logind(system.address());
  ASSERT_TRUE(logind.ok());

  Counter locks;
  auto watcher = session_lock::watch([&] { locks.bump(); });
  ASSERT_NE(watcher, nullptr);

  // A process that merely claims to be the login manager is not listened to.
  GDBusConnection* impostor = connect_to(system.address());
  ASSERT_NE(impostor, nullptr);
  // Path, interface and member equal those of the real signal below; only the sender differs, so
  // only the sender can be the reason to ignore it.
  g_dbus_connection_emit_signal(impostor, nullptr, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr,
                                nullptr);
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(locks.count, 0);

  logind.session_signal("Lock");
  ASSERT_TRUE(locks.wait_for(1));
  // Lock signal and LockedHint feed one state: Lock gives 1 and the hint adds nothing. After
  // Unlock the hint alone gives 2, and once the hint is false, Lock gives 3.
  logind.locked_hint(true);  // the same lock seen twice
  logind.session_signal("Unlock");
  logind.locked_hint(true);
  ASSERT_TRUE(locks.wait_for(2));
  logind.locked_hint(false);
  logind.session_signal("Lock");
  ASSERT_TRUE(locks.wait_for(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(locks.count, 3);

  watcher.reset();
  g_dbus_connection_close_sync(impostor, nullptr, nullptr);
  g_object_unref(impostor);
}

}  // namespace
