/*
 * Points both D-Bus addresses at sockets that do not exist and expects watch to answer null
 * without having called the callback it was given.
 */
#include "platform/session_lock.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

namespace session_lock = quillora::platform::session_lock;

TEST(SessionLock, WithoutAnyBusThereIsNoWatcher) {
  quillora::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-system-bus");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-session-bus");
  bool called = false;
  EXPECT_EQ(session_lock::watch([&] { called = true; }), nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
