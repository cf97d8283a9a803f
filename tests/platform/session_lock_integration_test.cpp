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
#include <mutex>
#include <string>

#include "support/scoped_env.h"

extern char** environ;

namespace {

namespace session_lock = quillora::platform::session_lock;
using namespace std::chrono_literals;

class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=1"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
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
  quillora::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-system-bus");
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  Counter locks;
  auto watcher = session_lock::watch([&] { locks.bump(); });
  ASSERT_NE(watcher, nullptr);

  GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(peer, nullptr);
  auto active = [&](bool on) {
    g_dbus_connection_emit_signal(peer, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "ActiveChanged", g_variant_new("(b)", on), nullptr);
    g_dbus_connection_flush_sync(peer, nullptr, nullptr);
  };

  active(true);
  ASSERT_TRUE(locks.wait_for(1));
  active(true);  // still locked: no second notice
  active(false);
  active(true);
  ASSERT_TRUE(locks.wait_for(2));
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

}  // namespace
