// Where a clip note lies, how it is named and written, and its "web_clip"
// metadata.
//
// The clip folder never leaves the notes folder, not through a link either.
// Names are cut so that a name plus " (999).md" fits 200 bytes (ext4 holds
// 255, and side files add their own part), at a character boundary; U+0000
// becomes "_". A note is written as a side file first and then renamed to
// its name without replacing (the pipeline's step). save_web_clip_metadata merges "web_clip" into the
// note's metadata column; a row it cannot read fails it, nothing written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::clip {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultClipFolder = "网页采集";
inline constexpr std::string_view kFallbackName = "网页摘录";
inline constexpr std::string_view kParentFolderRefused = "采集目录不能包含上级路径";
inline constexpr std::size_t kNameChars = 120;
inline constexpr std::size_t kNameBytes = 200 - 9;  // room for " (999).md"
inline constexpr int kMaxClipNumber = 999;
inline constexpr std::string_view kAllNamesTaken = "文件名 (2) 到 (999) 均已被占用";

struct WebClipMetadata {
  std::string kind = "web_clip";
  std::string source_url;
  std::string clipped_at;
  std::string capture_mode;
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
};
void to_json(Json& j, const WebClipMetadata& m);

struct WebClipResult {
  std::string id;
  std::string title;
  std::string file_path;
  std::string source_url;
  std::string clipped_at;
  std::uint64_t word_count = 0;
  std::string content;
  WebClipMetadata metadata;
};
void to_json(Json& j, const WebClipResult& r);

std::string sanitize_file_stem(std::string_view text);
std::string clip_name_segment(std::string_view text);
// Error text "采集目录不能包含上级路径" for a ".." level.
std::expected<fs::path, std::string> resolve_clip_folder(const fs::path& notes_dir,
                                                         const std::optional<std::string>& folder);

// The real path `p` stands for, whether it exists or not: its nearest
// existing ancestor with every link followed, then the names still missing.
// None when that ancestor cannot be resolved (a link that leads nowhere).
std::optional<fs::path> real_path_of(const fs::path& p);
// `dir` lies at or below `root` once every link on the way is followed.
bool lies_within(const fs::path& dir, const fs::path& root);

// Creates the clip folder with its missing parents, only when it lies within
// the notes folder: a level that is a link to elsewhere is refused before
// anything is created, and looked at again once the folder exists. Throws
// quillora::Error: path_policy::kOutsideRoot, or "创建网页采集目录失败: {}".
void create_clip_folder(const fs::path& notes_dir, const fs::path& folder);
// The wanted path, else "<stem> (n).md" for the first free n from 2 to 999;
// none when all are taken.
std::optional<fs::path> unique_clip_path(const fs::path& wanted);

// A hidden side file beside `target` ("." + name + "." + uuid +
// ".quillora-tmp", the form start-up clears) holding `content`, fsynced. Throws
// quillora::Error("保存网页摘录失败: ...") after removing what it wrote.
fs::path write_side_file(const fs::path& target, std::string_view content);

// Throws quillora::Error: "保存网页采集元数据失败: {}" for a failed read or
// update; a missing row changes nothing.
void save_web_clip_metadata(db::Connection& conn, const std::string& note_id, const WebClipMetadata& metadata);

}  // namespace quillora::clip
