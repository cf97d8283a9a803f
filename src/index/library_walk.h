// Walks of the notes folder that leave the program's internal folders out.
//
// A walk is depth-first from one root (depth 0), each folder reported before
// its contents, in the order the file system lists them; links are reported
// as links and never entered (a root that is itself a link is followed);
// entries down to kMaxWalkDepth are reported and folders at that depth are
// not entered. An unreadable folder or a vanished entry comes back as a walk
// error instead of an entry. The filters decide on each entry; a rejected
// folder is never opened. Nothing here writes anything or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::index {

inline constexpr int kMaxWalkDepth = 16;
// For walks that must see every file sync carries, at any depth.
inline constexpr int kUnlimitedWalkDepth = std::numeric_limits<int>::max();

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the entry's components
  int depth = 0;
  bool is_dir = false;      // a folder that is not a link
  bool is_link = false;     // a symbolic link (never entered)
  bool is_regular = false;  // a regular file that is not a link
};

struct WalkError {
  std::string text;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

enum class WalkFilter {
  trash_and_assets,             // any path component of own_names::kTrashAndAssets
  trash_assets_and_backup,      // any path component of own_names::kTrashAssetsAndBackup
  internal_dirs,                // the entry's own name of own_names::kInternalFolders
  none,                         // nothing rejected
};

// A filtered walk: next() hands out entries that pass the filter, walk errors
// unchanged, and nullopt at the end. The root always passes.
class LibraryWalk {
 public:
  LibraryWalk(const std::filesystem::path& root, WalkFilter filter, int max_depth = kMaxWalkDepth);
  ~LibraryWalk();
  LibraryWalk(const LibraryWalk&) = delete;
  LibraryWalk& operator=(const LibraryWalk&) = delete;

  std::optional<WalkItem> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Size and modification time of a file (links followed), the two facts its
// fingerprint compares: the size clamped to the largest signed 64-bit value,
// the time in nanoseconds since 1970 (clamped the same way). nullopt when
// the file cannot be read or its time lies before 1970. One statx that asks
// for these two fields only.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const char* path);
// The same for a name relative to an open folder.
std::optional<FileStamp> file_stamp_at(int folder_fd, const char* name);

// The filter rules over path text (separators "/" or "\"), pure.
bool component_rejected(std::string_view path_text, WalkFilter filter);
bool name_rejected(std::string_view file_name);
// Equal after folding ASCII capitals (other bytes compared exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace quillora::index
