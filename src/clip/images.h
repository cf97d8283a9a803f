// The images of a clip body, stored beside the note.
//
// localize_clip_images downloads the first max_image_links Markdown images
// with http(s) addresses into the note's resource folder and rewrites their
// links to "![alt](<assets/.../<sha256>.<ext>>)". Best effort: an image that
// fails, is too large, is no known image, would pass the clip's total or
// cannot be stored keeps its web link. Each request has image_timeout and
// all of them together images_budget; what the budget leaves undone keeps its
// web links. Files are written through a hidden side file without following
// links, only into a folder whose real path lies below the note's folder
// (checked before the folder is created); a stop request ends the request in
// flight and leaves the remaining links alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clip/settings.h"

namespace quillora::clip {

namespace fs = std::filesystem;

struct ResourceFolder {
  fs::path dir;     // on disk
  std::string rel;  // the link prefix, "assets/<name>"
};

struct LocalizedImages {
  std::string body;
  std::vector<std::pair<std::string, std::string>> pairs;  // (web link, stored link)
  std::vector<fs::path> created;  // files this call created (not replaced)
  bool created_folder = false;
};

std::optional<std::string> sniff_image_type(std::string_view content_type, std::string_view bytes);
std::string apply_link_replacements(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    std::string body);
// The Referer of the image requests: the page address trimmed, or its parsed
// form when a control character remains; none when neither is usable.
std::optional<std::string> image_referer(std::string_view page_url);

LocalizedImages localize_clip_images(std::string_view body, const fs::path& note_path,
                                     const std::optional<ResourceFolder>& folder, std::string_view page_url,
                                     const ClipSettings& settings, std::stop_token stop);

}  // namespace quillora::clip
