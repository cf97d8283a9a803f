/*
 * Walks a folder tree one entry per call, keeping a stack of open directory handles instead of
 * recursing. Each call to next() first hands out a waiting error, then the root, then reads on
 * from the folder on top of the stack. A folder that passes the filter is pushed as it is
 * reported, so its contents follow it and its siblings resume once it is popped. The file also
 * holds the name filters and the size and time stamp used to detect changed files.
 */
#include "index/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/error_text.h"
#include "core/text.h"
#include "library/own_names.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

struct OpenDir {
  DIR* dir = nullptr;
  fs::path path;
  int depth = 0;  // depth of the folder itself
};

}  // namespace

// The two component filters test every segment of the path, while internal_dirs looks at the last
// one only, so a parent's name does not count there.
bool component_rejected(std::string_view path_text, WalkFilter filter) {
  switch (filter) {
    case WalkFilter::trash_and_assets: return own_names::any_segment_is(path_text, own_names::kTrashAndAssets);
    case WalkFilter::trash_assets_and_backup:
      return own_names::any_segment_is(path_text, own_names::kTrashAssetsAndBackup);
    case WalkFilter::internal_dirs: return name_rejected(own_names::last_segment(path_text));
    case WalkFilter::none: return false;
  }
  return false;
}

std::optional<FileStamp> file_stamp(const char* path) { return file_stamp_at(AT_FDCWD, path); }

std::optional<FileStamp> file_stamp_at(int folder_fd, const char* name) {
  struct statx st {};
  if (::statx(folder_fd, name, 0, STATX_SIZE | STATX_MTIME, &st) != 0) return std::nullopt;
  // statx can succeed without filling every requested field; the mask tells which ones are valid.
  if ((st.stx_mask & (STATX_SIZE | STATX_MTIME)) != (STATX_SIZE | STATX_MTIME)) return std::nullopt;
  if (st.stx_mtime.tv_sec < 0) return std::nullopt;  // before 1970
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  FileStamp s;
  s.size = st.stx_size > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(st.stx_size);
  const auto secs = static_cast<std::int64_t>(st.stx_mtime.tv_sec);
  const auto nanos = static_cast<std::int64_t>(st.stx_mtime.tv_nsec);
  // Dividing the limit avoids overflow in the check itself. With nanos 0 the largest accepted secs
  // is 9223372036; one more gives kMax.
  s.modified_ns = secs > (kMax - nanos) / 1'000'000'000 ? kMax : secs * 1'000'000'000 + nanos;
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

bool name_rejected(std::string_view name) { return own_names::is(name, own_names::kInternalFolders); }

struct LibraryWalk::State {
  fs::path root;
  WalkFilter filter;
  int max_depth;
  bool root_reported = false;
  // Under the component filters every entry below a root whose own path
  // holds a listed name is rejected; below it only each entry's own name
  // remains to test, its ancestors having passed when they were reported.
  bool root_components_rejected = false;
  std::vector<OpenDir> stack;
  std::optional<WalkError> pending;  // an unreadable folder, reported after it

  // Closes the folders still open when a walk is dropped before its end.
  ~State() {
    for (auto& d : stack)
      if (d.dir) closedir(d.dir);
  }

  bool rejected(const std::string& name) const {
    switch (filter) {
      case WalkFilter::internal_dirs: return name_rejected(text::lossy_utf8(name));
      case WalkFilter::trash_and_assets:
        return root_components_rejected || own_names::any_segment_is(name, own_names::kTrashAndAssets);
      case WalkFilter::trash_assets_and_backup:
        return root_components_rejected || own_names::any_segment_is(name, own_names::kTrashAssetsAndBackup);
      case WalkFilter::none: return false;
    }
    return false;
  }

  // Pushes only on success, so the stack never holds a null handle. The push may move the stack's
  // elements and invalidate references into it.
  std::optional<WalkError> open(const fs::path& path, int depth) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return WalkError{error_text::io_errno(errno)};
    stack.push_back({dir, path, depth});
    return std::nullopt;
  }
};

LibraryWalk::LibraryWalk(const fs::path& root, WalkFilter filter, int max_depth)
    : state_(std::make_unique<State>()) {
  state_->root = root;
  state_->filter = filter;
  state_->max_depth = max_depth;
  // internal_dirs is left out because it judges an entry by its own name, whatever the root is
  // called.
  if (filter != WalkFilter::internal_dirs)
    state_->root_components_rejected = component_rejected(text::lossy_utf8(root.native()), filter);
}

LibraryWalk::~LibraryWalk() = default;

std::optional<WalkItem> LibraryWalk::next() {
  State& s = *state_;
  if (s.pending) {
    WalkError err = std::move(*s.pending);
    s.pending.reset();
    return err;
  }
  if (!s.root_reported) {
    s.root_reported = true;
    struct stat st {};
    // stat follows links, so a root that is a link to a folder is opened like a folder.
    if (::stat(s.root.c_str(), &st) != 0) return WalkError{error_text::io_errno(errno)};
    WalkEntry entry{s.root, 0, S_ISDIR(st.st_mode), false, S_ISREG(st.st_mode)};
    if (entry.is_dir && s.max_depth > 0) s.pending = s.open(s.root, 0);
    return entry;
  }
  while (!s.stack.empty()) {
    OpenDir& top = s.stack.back();
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    dirent* d = readdir(top.dir);
    if (!d) {
      // Saved first because closedir may change errno.
      const int err = errno;
      closedir(top.dir);
      s.stack.pop_back();
      if (err != 0) return WalkError{error_text::io_errno(err)};
      continue;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry entry{top.path / name, top.depth + 1, false, false};
    unsigned char type = d->d_type;
    // Some file systems leave the type unknown. lstat keeps a link a link, so it is not entered.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(entry.path.c_str(), &st) != 0) return WalkError{error_text::io_errno(errno)};
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    entry.is_dir = type == DT_DIR;
    entry.is_link = type == DT_LNK;
    entry.is_regular = type == DT_REG;
    if (s.rejected(name)) continue;  // a rejected folder is never opened
    // top must not be used after this open, which may reallocate the stack.
    if (entry.is_dir && entry.depth < s.max_depth) {
      // The folder is still reported; its unreadable contents come next.
      s.pending = s.open(entry.path, entry.depth);
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace quillora::index
