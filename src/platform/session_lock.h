// Notice of the user's desktop session being locked.
//
// watch() listens on D-Bus for the session lock: on the system bus for the
// login manager's `Lock` signal and its `LockedHint` property of this
// process's session, and on the session bus for the screen saver's
// `ActiveChanged` signal. The callback runs once per change from unlocked to
// locked, on the watcher's own thread, never on the caller's. A source that
// cannot be reached is skipped; when none can, watch() returns nullptr and the
// caller carries on without notices. Destroying the Watcher unsubscribes and
// joins its thread, so the callback never runs after that.
#pragma once

#include <functional>
#include <memory>

namespace quillora::platform::session_lock {

struct Watcher;

struct WatcherDeleter {
  void operator()(Watcher* w) const;
};
using WatcherPtr = std::unique_ptr<Watcher, WatcherDeleter>;

WatcherPtr watch(std::function<void()> on_lock);

}  // namespace quillora::platform::session_lock
