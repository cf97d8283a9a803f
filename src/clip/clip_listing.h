// The clip notes of a folder, as the clip list shows them.
//
// A note is a clip when its metadata has a "web_clip" member, its path has a
// "网页采集" folder (letter case ignored) or its text holds kClipMarker. The
// fields come from the "web_clip" member, else from the note's "> key:"
// header lines; author, published date, description and site name are cut
// to kListFieldChars characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace quillora::clip {

inline constexpr std::size_t kListFieldChars = 500;

struct ClipListing {
  std::string id;
  std::string title;
  std::string file_path;
  std::string created_at;
  std::string updated_at;
  std::string source_url;    // "" when none is known
  std::string clipped_at;    // updated_at when none is known
  std::string capture_mode;  // "article" when none is known
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
};

// The clips among the notes not in the trash, most recently changed first,
// within `notes_dir` (every note when it is empty). Throws Error: when the
// query cannot be prepared "读取网页采集记录失败: <text>", when a row cannot
// be read the database's text.
std::vector<ClipListing> list_clip_notes(db::Connection& conn, std::string_view notes_dir);

// The comparison form of a folder or note path for the clip list: trimmed,
// "\\?\" prefixes removed, "/" separators, no trailing "/". Case is kept.
std::string clip_compare_path(std::string_view path);
// The value of the first "> key:" header line that has one (cut to
// kListFieldChars).
std::optional<std::string> clip_header_value(std::string_view note_text, std::string_view key);

}  // namespace quillora::clip
