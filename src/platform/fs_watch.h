// Recursive change notifications for a folder tree, over inotify.
//
// A Watcher watches its root and every folder below it (links are not
// followed); folders created or moved in later are added as they appear, and
// the entries already inside them are reported as created. Each change is
// delivered to the handler as an Event on the watcher's own thread: creation,
// modification (content or metadata; both names of a rename are reported as
// modifications), removal, or access (a file closed after writing). When the
// kernel's queue overflows, the lost changes become one kAny event for the
// root. The constructor throws quillora::Error with the system's text when the
// root cannot be watched. After the destructor returns the handler is never
// called again. A handler's exception is logged and dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace quillora::platform::fs_watch {

enum class EventKind { kAny, kAccess, kCreate, kModify, kRemove, kOther };

struct Event {
  EventKind kind = EventKind::kAny;
  std::vector<std::filesystem::path> paths{};
};

using Handler = std::function<void(const Event&)>;

class Watcher {
 public:
  Watcher(const std::filesystem::path& root, Handler handler);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillora::platform::fs_watch
