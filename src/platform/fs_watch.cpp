/*
 * Turns inotify events for a folder tree into handler calls on one background thread. The
 * constructor sets up the descriptors and the first watches, then starts the thread; from then on
 * the folders map belongs to that thread alone, so it needs no lock. Each event's watch descriptor
 * is looked up in the map to rebuild the full path. The destructor signals an eventfd and joins
 * before the state is freed.
 */
#include "platform/fs_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

#include "core/error.h"
#include "core/error_text.h"
#include "core/log.h"

namespace quillora::platform::fs_watch {
namespace fs = std::filesystem;
namespace {

// The last three flags shape the watch and are not events: a path that is not a folder or is a
// link is refused, and entries already unlinked but still open stop reporting.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

auto logger() { return log::get("quillora_lib::platform::fs_watch"); }

}  // namespace

struct Watcher::State {
  fs::path root;
  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder
  std::thread thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // An exception that left the watcher thread would end the whole program, so it stops here.
  void deliver(EventKind kind, std::vector<fs::path> paths) {
    try {
      handler(Event{kind, std::move(paths)});
    } catch (const std::exception& e) {
      logger()->error("change handler failed: {}", e.what());
    } catch (...) {
      logger()->error("change handler failed");
    }
  }

  // Watches `folder` and the folders below it; reports existing entries as
  // created when `report` is set (a folder that arrived after the watch began).
  void add_tree(const fs::path& folder, bool report) {
    const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask);
    if (wd < 0) {
      logger()->warn("cannot watch {}: {}", folder.string(), error_text::io_errno(errno));
      return;
    }
    // The watch comes before the listing, so an entry made in between is not missed, though it may
    // be reported twice. inotify returns the same descriptor for a folder it already watches, so
    // after a rename inside the tree this replaces the old path.
    folders[wd] = folder;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (report) deliver(EventKind::kCreate, {it->path()});
      if (is_dir) add_tree(it->path(), report);
    }
  }

  void handle(const inotify_event& e) {
    // An overflow event carries descriptor -1, which is not in the map, so it must be tested
    // before the lookup.
    if (e.mask & IN_Q_OVERFLOW) {
      deliver(EventKind::kAny, {root});
      return;
    }
    const auto found = folders.find(e.wd);
    if (found == folders.end()) return;
    if (e.mask & IN_IGNORED) {
      folders.erase(found);
      return;
    }
    // A copy, because add_tree may insert into the map and a rehash would invalidate `found`.
    const fs::path folder = found->second;
    const fs::path path = e.len > 0 ? folder / e.name : folder;
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    if (e.mask & IN_CREATE) {
      deliver(EventKind::kCreate, {path});
      if (is_dir) add_tree(path, true);
    } else if (e.mask & IN_MOVED_TO) {
      deliver(EventKind::kModify, {path});
      if (is_dir) add_tree(path, true);
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM)) {
      deliver(EventKind::kModify, {path});
    } else if (e.mask & IN_CLOSE_WRITE) {
      deliver(EventKind::kAccess, {path});
    } else if (e.mask & IN_DELETE) {
      deliver(EventKind::kRemove, {path});
    } else if (e.mask & IN_DELETE_SELF) {
      // For a folder below the root, the watch on its parent already reports the removal.
      if (folder == root) deliver(EventKind::kRemove, {root});
    } else if (e.mask & IN_MOVE_SELF) {
      if (folder == root) deliver(EventKind::kModify, {root});
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested before reading, so waiting events do not delay it; a batch already read is
      // still handled to its end.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t offset = 0; offset < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*e);
        // Events vary in length: a 16-byte header with a 16-byte padded name puts the next one 32
        // bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

Watcher::Watcher(const fs::path& root, Handler handler) : state_(std::make_unique<State>()) {
  state_->root = root;
  state_->handler = std::move(handler);
  state_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->inotify_fd < 0) throw Error(error_text::io_errno(errno));
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->stop_fd < 0) throw Error(error_text::io_errno(errno));
  const int wd = ::inotify_add_watch(state_->inotify_fd, root.c_str(), kMask);
  if (wd < 0) throw Error(error_text::io_errno(errno));
  state_->folders[wd] = root;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) state_->add_tree(it->path(), false);
  }
  // Started last: earlier changes wait in the kernel's queue, and a throw above leaves no thread
  // to join.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Watcher::~Watcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->stop_fd, &one, sizeof one);
  // The handler runs on this thread, so it must not destroy the Watcher itself.
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace quillora::platform::fs_watch
