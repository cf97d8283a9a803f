// The web clip commands: clip_web_page (async) turns a page into a clip note
// and records it; list_web_clips (sync) lists the clip notes of a folder.
//
// clip_web_page takes its notes folder only when it is the notes root or a
// folder inside it; the clip itself is clip/library_clip.h, the listing
// clip/clip_listing.h.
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

std::vector<bridge::CommandEntry> web_clip_commands();

}  // namespace quillora::commands
