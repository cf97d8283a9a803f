// The web clip bound to the notes library: the clip routine with the
// library's resource folders, the note's row, and the settings in force.
//
// clip_web_page_core (this overload) is the clip for every caller: the
// clip_web_page command, the local API and the command line.
// record_clip_note writes the row, backlinks and metadata on a connection the
// caller holds alone.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "clip/pipeline.h"
#include "clip/settings.h"

namespace quillora::db {
class Connection;
}

namespace quillora::clip {

WebClipResult clip_web_page_core(const ClipInput& input, const ClipSettings& settings, std::stop_token stop);

// Indexes the clip's note (note_index::index_note, its "web_clip" metadata
// member in the same write); returns the note id. Throws the steps' texts
// ("索引网页采集失败: {}", "更新双链失败: {}", "保存网页采集元数据失败: {}").
std::string record_clip_note(db::Connection& conn, const WebClipResult& result);

// The settings the clips use; tests point them at loopback peers.
void set_web_clip_settings(std::shared_ptr<const ClipSettings> settings);
// The settings now in force (the product defaults unless a test set others).
std::shared_ptr<const ClipSettings> web_clip_settings();

}  // namespace quillora::clip
