// Checking and saving a clip that the browser extension posts to the local
// HTTP API.
//
// validate_clip_request normalises the address, title, tags and folder and
// refuses a request outside the fixed limits with one short English message;
// it writes nothing. A destination folder may not name ".." or one of the
// program's internal folders (trash, note resources, library and sync
// folders) at any level, since a clip filed there would never show in the
// library. save_api_clip runs the clip routine into the notes folder, indexes
// the note and stores its "web_clip" metadata on connections of its own, and
// queues "refresh" for the desktop front end; a failure after the note file
// is written leaves the file (and what was indexed) in place, and a queue
// that cannot be written does not fail the save. No lock of the desktop
// program is taken.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "clip/requests.h"
#include "clip/settings.h"
#include "core/json.h"

namespace quillora::local_api {

inline constexpr std::size_t kMaxClipUrlChars = 8192;
inline constexpr std::size_t kMaxClipTitleChars = 200;
inline constexpr std::size_t kMaxClipTags = 20;
inline constexpr std::size_t kMaxClipTagChars = 50;
inline constexpr std::size_t kMaxClipFolderChars = 500;

// True as soon as one tag has more than 50 characters or holds CR or LF.
bool has_invalid_tag(const std::vector<std::string>& tags);

std::expected<clip::ApiClipRequest, std::string> validate_clip_request(clip::ApiClipRequest request);

// The answer object: clipped_at, file_path, folder, id, source_url, title,
// word_count. Throws quillora::Error with the failing step's message.
Json save_api_clip(const std::filesystem::path& notes_dir, const clip::ApiClipRequest& request,
                   const clip::ClipSettings& settings, std::stop_token stop = {});

}  // namespace quillora::local_api
