#include "platform/session_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

namespace session_lock = quillora::platform::session_lock;

TEST(SessionLock, WithoutAnyBusThereIsNoWatcher) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-system-bus", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-session-bus", 1);
  bool called = false;
  EXPECT_EQ(session_lock::watch([&] { called = true; }), nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
