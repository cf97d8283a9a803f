/*
 * Decides which files of the notes folder take part in sync and computes their content hashes.
 * scan_local_files first has Walk list the whole tree in one thread, then hashes the found files
 * in parallel and joins both into a snapshot keyed by relative path. Walk and
 * is_internal_sync_path apply the same name rules, so a path refused by one is not offered by the
 * other. A folder that cannot be listed fails the scan instead of giving a shorter snapshot.
 */
#include "sync/engine/sync_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/text.h"
#include "library/own_names.h"
#include "platform/fd.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;

// Turns backslashes into slashes first, so leading ones are stripped as well: "\a\b" becomes
// "/a/b" and then "a/b". A text of slashes alone becomes empty; doubled slashes further in are
// kept.
std::string normalize_sync_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
  return out;
}

namespace {

using own_names::Kind;

// Folders below which every file is internal, wherever they stand.
constexpr own_names::Kinds kInternalFolders{Kind::trash, Kind::sync_backup};
// Files that are internal in any folder.
constexpr own_names::Kinds kInternalFiles{Kind::legacy_index, Kind::write_side, Kind::download_side,
                                          Kind::append_side};

bool is_internal_folder(std::string_view segment) { return own_names::is(segment, kInternalFolders); }

// The protocol folders count at the top of the notes folder only.
bool is_protocol_folder(std::string_view segment) { return own_names::classify(segment) == Kind::sync_protocol; }

}  // namespace

bool is_internal_sync_path(std::string_view raw) {
  const std::string path = normalize_sync_path(raw);
  if (path.empty()) return false;
  const std::string_view view(path);
  if (own_names::classify(view) == Kind::vault_id) return true;  // at the top only
  // Without a slash, find gives npos and the whole path is the first segment, so a top-level file
  // bearing a protocol folder's name is internal too.
  if (is_protocol_folder(view.substr(0, view.find('/')))) return true;
  if (own_names::is(own_names::last_segment(view), kInternalFiles)) return true;
  return own_names::any_segment_is(view, kInternalFolders);
}

namespace {

using platform::Fd;

std::string read_error(const fs::path& path, int err) {
  return "读取 " + text::lossy_utf8(path.native()) + " 失败: " + error_text::io_errno(err);
}

// Hashes an open file; the error number of a failed read, else 0.
int hash_fd(int fd, std::string& out) {
  hash::Sha256 sha;
  std::unique_ptr<char[]> buffer(new char[hash::kFileBlockBytes]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), hash::kFileBlockBytes);
    if (n < 0) return errno;  // an interrupted read is not retried
    if (n == 0) break;
    sha.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  out = sha.finish_hex();
  return 0;
}

// The flags decide about links: hash_file passes 0 and follows one, while the scan passes
// O_NOFOLLOW, so a file replaced by a link after it was listed is not followed.
std::string hash_path(const fs::path& path, int open_flags) {
  const Fd file = platform::open_path(path, O_RDONLY | open_flags);
  if (!file.ok()) throw Error(read_error(path, errno));
  std::string digest;
  if (const int err = hash_fd(file.get(), digest)) throw Error(read_error(path, err));
  return digest;
}

struct FoundFile {
  std::string key;
  fs::path path;
};

class Walk {
 public:
  Walk(fs::path root, std::vector<LeftOutName>* left_out) : root_(std::move(root)), left_out_(left_out) {}

  std::vector<FoundFile> run() {
    Fd dir = platform::open_folder(root_);
    if (!dir.ok()) fail(root_, errno);
    list(std::move(dir), root_, "");
    return std::move(files_);
  }

 private:
  [[noreturn]] void fail(const fs::path& path, int err) {
    throw Error(std::string(kScanIncompletePrefix) + text::lossy_utf8(path.native()) + ": " +
                error_text::io_errno(err));
  }

  // A backslash would break the key: normalize_sync_path turns a file named "a\b" into "a/b", the
  // key of file b in folder a.
  static bool faithful_name(std::string_view name) {
    return text::is_valid_utf8(name) && name.find('\\') == std::string_view::npos;
  }

  // Adds the files below one open folder, calling itself for subfolders. prefix is the folder's
  // key, empty at the root. Each level keeps its folder open until its subfolders are done, so
  // deep nesting costs one descriptor per level.
  void list(Fd fd, const fs::path& dir_path, const std::string& prefix) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) fail(dir_path, errno);
    // Ownership passes to the DIR only once fdopendir has succeeded; before that, Fd still closes
    // the descriptor on failure.
    fd.release();  // closedir closes it
    std::unique_ptr<DIR, int (*)(DIR*)> hold(dir, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) fail(dir_path, errno);
        return;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const fs::path path = dir_path / entry->d_name;
      unsigned char type = entry->d_type;
      // Some file systems do not report a type. The entry itself is then examined, not a link's
      // target, and whatever is neither file nor folder is labelled DT_LNK so that the next test
      // skips it.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail(path, errno);
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type != DT_REG && type != DT_DIR) continue;  // links and special files
      if (!faithful_name(name)) {
        log::get("quillora_lib::sync::engine")
            ->warn("Left out of the sync snapshot (name is not UTF-8 or holds a backslash): {}",
                   text::lossy_utf8(path.native()));
        if (left_out_) {
          const std::string shown = text::lossy_utf8(name);
          // A name with both defects is reported as not UTF-8.
          left_out_->push_back({prefix.empty() ? shown : text::lossy_utf8(prefix) + "/" + shown,
                                text::is_valid_utf8(name) ? LeftOutName::kBackslash : LeftOutName::kNotUtf8});
        }
        continue;
      }
      std::string key = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (type == DT_DIR) {
        // Skipped before it is opened, so unreadable content inside an internal folder cannot fail
        // the scan.
        if (is_internal_folder(name) || (prefix.empty() && is_protocol_folder(name))) continue;
        // Opened relative to the folder being listed, so renaming a parent meanwhile does not lead
        // the walk elsewhere.
        Fd child = platform::open_folder_at(::dirfd(dir), entry->d_name, O_NOFOLLOW);
        if (!child.ok()) {
          if (errno == ELOOP) continue;  // replaced by a link since it was listed
          fail(path, errno);
        }
        list(std::move(child), path, key);
        continue;
      }
      if (is_internal_sync_path(key)) continue;
      files_.push_back({std::move(key), path});
    }
  }

  fs::path root_;
  std::vector<LeftOutName>* left_out_;
  std::vector<FoundFile> files_;
};

constexpr std::size_t kMaxHashThreads = 4;
constexpr std::size_t kFilesPerThread = 64;

}  // namespace

std::string hash_file(const fs::path& path) { return hash_path(path, 0); }

std::string_view left_out_reason(LeftOutName::Reason reason) {
  return reason == LeftOutName::kNotUtf8 ? "名称不是 UTF-8" : "名称含有反斜杠";
}

LocalSnapshot scan_local_files(const fs::path& root, std::vector<LeftOutName>* left_out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec) || ec) throw Error(std::string(kRootUnavailable));
  std::vector<FoundFile> files = Walk(root, left_out).run();

  // Sized in advance so that each task writes its own slot and the vector never grows while
  // threads use it.
  std::vector<std::string> digests(files.size());
  // One thread per started block of 64 files, up to four: 63 files give 1, 64 give 2, and 192 or
  // more give 4.
  parallel::for_each_index(files.size(), std::min(kMaxHashThreads, files.size() / kFilesPerThread + 1),
                           [&](std::size_t i) { digests[i] = hash_path(files[i].path, O_NOFOLLOW); });

  LocalSnapshot snapshot;
  snapshot.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) snapshot[std::move(files[i].key)] = std::move(digests[i]);
  return snapshot;
}

}  // namespace quillora::sync::engine
