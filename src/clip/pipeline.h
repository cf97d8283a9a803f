// The clip routine: one web page (or what the browser captured of it) into
// one clip note file with its images.
//
// clip_web_page_core blocks until done; every request honours `stop`. It
// writes files only (the clip folder, the images, the note) and no database
// row. The note appears under its final name in one rename that never
// replaces a file: a name taken meanwhile moves the note (and its images) to
// the next free number. A failed write removes only this clip's images.
// The clip folder is created only within the notes folder (links followed
// and compared, create_clip_folder). NUL bytes of the page, of the captured
// texts, the title, the tags and the page facts are dropped.
// Errors are quillora::Error with the user's message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clip/images.h"
#include "clip/requests.h"
#include "clip/settings.h"
#include "clip/storage.h"

namespace quillora::clip {

inline constexpr std::size_t kMinCapturedChars = 2;
inline constexpr std::size_t kMaxCapturedChars = 240000;
inline constexpr std::size_t kEnoughTextChars = 80;
inline constexpr std::string_view kClipMarker = "<!-- quillora:web-clip -->";
inline constexpr std::string_view kAddressHint = "请输入完整网页地址，例如 https://example.com/article";

struct ClipInput {
  std::filesystem::path dir_path;
  std::string url;
  std::optional<std::string> folder;
  std::optional<std::string> title;
  std::vector<std::string> tags;
  std::optional<std::string> selected_text;
  std::optional<std::string> content;
  std::optional<WebClipMetadataInput> metadata;
};

// The resource folder of a note path (none when it has none).
using ResourceFolderOf = std::function<std::optional<ResourceFolder>(const std::filesystem::path& note)>;

WebClipResult clip_web_page_core(const ClipInput& input, const ClipSettings& settings,
                                 const ResourceFolderOf& resource_folder_of, std::stop_token stop);

bool has_enough_text(std::string_view markdown, bool relaxed);
// "#a #b": trimmed, leading "#" removed, empty ones dropped.
std::string tag_line(const std::vector<std::string>& tags);

}  // namespace quillora::clip
