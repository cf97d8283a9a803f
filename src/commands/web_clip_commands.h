// The web clip commands: clip_web_page (async) turns a page into a clip note
// and records it; list_web_clips (sync) lists the clip notes of a folder.
//
// clip_web_page_core is the clip routine bound to the notes library's
// resource folders, for every caller (this command, the local API, the
// command line); record_clip_note writes the row, backlinks and metadata on
// a connection the caller holds alone. clip_web_page takes its notes folder
// only when it is the notes root or a folder inside it.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "clip/pipeline.h"
#include "shell/command_table.h"

namespace quillora::db {
class Connection;
}

namespace quillora::commands {

clip::WebClipResult clip_web_page_core(const clip::ClipInput& input, const clip::ClipSettings& settings,
                                       std::stop_token stop);

// Upsert, id lookup, backlinks, metadata; returns the note id. Throws the
// steps' texts ("索引网页采集失败: {}", the bare id-lookup text,
// "更新双链失败: {}", "保存网页采集元数据失败: {}").
std::string record_clip_note(db::Connection& conn, const clip::WebClipResult& result);

// The comparison form of a folder or note path for the clip list: trimmed,
// "\\?\" prefixes removed, "/" separators, no trailing "/". Case is kept.
std::string clip_compare_path(std::string_view path);
// The value of the first "> key:" header line that has one (cut to 500).
std::optional<std::string> clip_header_value(std::string_view note_text, std::string_view key);

// The settings clip_web_page uses; tests point them at loopback peers.
void set_web_clip_settings(std::shared_ptr<const clip::ClipSettings> settings);
// The settings now in force (the product defaults unless a test set others).
std::shared_ptr<const clip::ClipSettings> web_clip_settings();

std::vector<shell::CommandEntry> web_clip_commands();

}  // namespace quillora::commands
