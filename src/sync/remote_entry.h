// RemoteEntry: one file or folder that a remote store reports.
//
// In a walk's result `path` is "/" and the item's path relative to the sync
// root ("/notes/a.md"); in a WebDAV folder listing it is the member's name
// alone. `modified` and `content_tag` are the store's texts, not parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillora::sync::remote {

struct RemoteEntry {
  std::string path{};
  std::optional<std::string> modified{};
  std::optional<std::string> content_tag{};
  std::uint64_t size = 0;
  bool is_dir = false;

  bool operator==(const RemoteEntry&) const = default;
};

}  // namespace quillora::sync::remote
