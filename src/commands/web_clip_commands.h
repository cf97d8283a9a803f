// The web clip commands: clip_web_page (async) turns a page into a clip note
// and records it; list_web_clips (sync) lists the clip notes of a folder.
//
// clip_web_page takes its notes folder only when it is the notes root or a
// folder inside it; the clip itself is clip/library_clip.h.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "clip/pipeline.h"
#include "bridge/command.h"

namespace quillora::db {
class Connection;
}

namespace quillora::commands {

// The comparison form of a folder or note path for the clip list: trimmed,
// "\\?\" prefixes removed, "/" separators, no trailing "/". Case is kept.
std::string clip_compare_path(std::string_view path);
// The value of the first "> key:" header line that has one (cut to 500).
std::optional<std::string> clip_header_value(std::string_view note_text, std::string_view key);

std::vector<bridge::CommandEntry> web_clip_commands();

}  // namespace quillora::commands
